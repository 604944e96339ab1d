// Drives the site (build/web/site/) for tests/test_web.py in Chromium or
// Firefox, each on a fresh profile, over a server on 127.0.0.1 of its own
// whose network it then spoils, as a phone's may be: after one visit, the
// server stalls (it takes the connection and never answers), answers every
// request with 403, 404 or 503, or with a page of its own and 200 (a
// school's filter, a hotel's portal); after each of two reloads in each
// mode, the page must show and filter the sample. A newer release's
// worker whose files the network spoils (an error, a portal's page) must
// keep none of them. Then a newer build at the same address must take over
// by the second load, its caches alone left. Reads a scenario (JSON) on standard input and writes what it saw
// (JSON) on standard output. Every wait is bounded, and ends on what it
// waits for.
//
// The scenario: { site, nouveau, moteur, image, attente: ms }
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const { executer, lancerChromium, lancerFirefox, repondreFichier, TYPES_DU_SITE } = require('./pilote.js');

// No type for the program: a host that serves it as application/octet-stream,
// as many do, which the page must take all the same.
const TYPES = { ...TYPES_DU_SITE, '.wasm': undefined };
const AUTRE_PAGE = '<!DOCTYPE html><html lang="fr"><head><title>Accès bloqué</title></head>' +
  '<body><h1>Ce site est bloqué par le filtre de l\'établissement</h1></body></html>';
const MODES = ['calage', '403', '404', '503', 'autre'];

// The site of `etat.dossier`, or the network's answer of `etat.mode`.
function servir(etat, port) {
  const serveur = http.createServer((req, res) => {
    // A newer release's worker, whose files the network then spoils.
    if (etat.service && new URL(req.url, 'http://x').pathname === '/service.js') {
      repondreFichier(etat.service, req, res);
      return;
    }
    if (etat.mode === 'calage') return; // the connection held, no answer ever
    if (/^\d+$/.test(etat.mode)) {
      res.writeHead(Number(etat.mode), { 'Content-Type': 'text/html' }).end('<h1>' + etat.mode + '</h1>');
      return;
    }
    if (etat.mode === 'autre') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-cache' }).end(AUTRE_PAGE);
      return;
    }
    repondreFichier(etat.dossier, req, res, TYPES);
  });
  return new Promise((ok, echec) => {
    serveur.once('error', echec);
    serveur.listen(port, '127.0.0.1', () => ok(serveur));
  });
}

const etatDeLaPage = (page) => page.evaluate(async () => ({
  titre: document.querySelector('h1') ? document.querySelector('h1').textContent : null,
  version: document.querySelector('.version') ? document.querySelector('.version').textContent : null,
  caches: await caches.keys(),
  nouvelle: document.getElementById('nouvelle-version') !== null,
}));

// The sample chosen, and its result's status once it has come.
async function filtrer(page, image, attente) {
  const deja = await page.evaluate(() => document.querySelectorAll('.resultat').length);
  await (await page.$('#fichiers')).uploadFile(image);
  await page.waitForFunction((n) => document.querySelectorAll('.resultat').length === n &&
    document.querySelectorAll('.resultat[aria-busy]').length === 0, { timeout: attente, polling: 50 }, deja + 1);
  return page.evaluate(() => document.querySelector('.resultat:last-of-type .statut').textContent);
}

function controlee(page, attente) {
  return page.waitForFunction(() => navigator.serviceWorker.controller !== null &&
    navigator.serviceWorker.controller.state === 'activated', { timeout: attente, polling: 50 });
}

async function principal() {
  const scenario = JSON.parse(fs.readFileSync(0, 'utf8'));
  const attente = scenario.attente || 60000;
  const profil = fs.mkdtempSync(path.join(os.tmpdir(), 'filtre_bleu-reseau-'));
  const navigateur = scenario.moteur === 'firefox' ? await lancerFirefox(profil, attente)
    : await lancerChromium(profil, attente);
  const etat = { mode: 'site', dossier: path.resolve(scenario.site) };
  const serveur = await servir(etat, 0);
  const base = 'http://127.0.0.1:' + serveur.address().port + '/';
  const sortie = { modes: [], erreurs: [] };
  try {
    const page = await navigateur.newPage();
    page.on('pageerror', (e) => sortie.erreurs.push(String(e)));
    await page.goto(base, { waitUntil: 'load', timeout: attente });
    await controlee(page, attente);
    sortie.premiere = await etatDeLaPage(page);
    for (const mode of MODES) {
      etat.mode = mode;
      for (const fois of [1, 2]) {
        const debut = Date.now();
        await page.reload({ waitUntil: 'load', timeout: attente });
        const vu = await etatDeLaPage(page);
        vu.millisecondes = Date.now() - debut;
        vu.statut = await filtrer(page, scenario.image, attente);
        sortie.modes.push({ mode, fois, ...vu });
      }
    }
    // A newer release's worker comes, but the network spoils its files: an
    // error, or a portal's page with 200. Neither is kept: the site stays
    // the release it was, whole.
    etat.service = path.resolve(scenario.nouveau);
    for (const mode of ['503', 'autre']) {
      etat.mode = mode;
      for (const fois of [1, 2]) {
        await page.reload({ waitUntil: 'load', timeout: attente });
        // The worker's check and its failed install, given time to end.
        await new Promise((ok) => setTimeout(ok, 1000));
        await page.reload({ waitUntil: 'load', timeout: attente });
        const vu = await etatDeLaPage(page);
        vu.statut = await filtrer(page, scenario.image, attente);
        sortie.modes.push({ mode: 'nouvelle version, ' + mode, fois, ...vu });
      }
    }
    etat.service = null;
    // A newer release: the first load still the kept one, the newer taken
    // in the background; by the second load, the newer alone.
    etat.mode = 'site';
    etat.dossier = path.resolve(scenario.nouveau);
    await page.reload({ waitUntil: 'load', timeout: attente });
    sortie.nouvelle = { premiere: await etatDeLaPage(page) };
    await page.waitForFunction(async () => (await caches.keys()).length === 1 &&
      !(await caches.keys())[0].endsWith(document.querySelector('.version').textContent.replace('filtre_bleu ', '')) &&
      document.getElementById('nouvelle-version') !== null, { timeout: attente, polling: 100 });
    sortie.nouvelle.prete = await etatDeLaPage(page);
    await page.reload({ waitUntil: 'load', timeout: attente });
    sortie.nouvelle.seconde = await etatDeLaPage(page);
  } finally {
    await navigateur.close();
    serveur.closeAllConnections();
    await new Promise((ok) => serveur.close(ok));
    fs.rmSync(profil, { recursive: true, force: true, maxRetries: 10 });
  }
  process.stdout.write(JSON.stringify(sortie));
}

executer(principal);
