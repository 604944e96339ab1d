// Drives the site (build/web/site/) for tests/test_web.py in Chromium or
// Firefox, each on a fresh profile, over a server on 127.0.0.1 of its own
// whose network it then spoils, as a phone's may be: after one visit, the
// server stalls (it takes the connection and never answers), answers every
// request with 403, 404 or 503, or with a page of its own and 200 (a
// school's filter, a hotel's portal); after each of two reloads in each
// mode, the page must show and filter the sample. A newer
// release's worker whose files the network spoils (an error, a portal's
// page, an error for one file alone) must keep none of them. Then a newer
// build at the same address must take over by the second load, its caches
// alone left, each file its own and not the first release's, which the
// server had said to keep for a year; and it opens at another address of
// the site too (a path it never had, a query string). Reads a scenario (JSON) on standard input and writes what it saw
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
    if (etat.mode === 'calage') { // the connection held, no answer while the network stalls
      etat.tenues.push(req.socket);
      return;
    }
    if (etat.mode === 'page.js en 503') { // a host's error page for one file
      if (new URL(req.url, 'http://x').pathname === '/page.js') {
        res.writeHead(503, { 'Content-Type': 'text/plain' }).end('Service Unavailable');
      } else {
        repondreFichier(etat.service, req, res, TYPES);
      }
      return;
    }
    if (/^\d+$/.test(etat.mode)) {
      res.writeHead(Number(etat.mode), { 'Content-Type': 'text/html' }).end('<h1>' + etat.mode + '</h1>');
      return;
    }
    if (etat.mode === 'autre') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-cache' }).end(AUTRE_PAGE);
      return;
    }
    repondreFichier(etat.dossier, req, res, TYPES, etat.garder ? 'max-age=31536000' : 'no-cache');
  });
  return new Promise((ok, echec) => {
    serveur.once('error', echec);
    serveur.listen(port, '127.0.0.1', () => ok(serveur));
  });
}

// What the page shows, and what the caches hold; with `fichiers`, each
// file's path and the SHA-256 of its bytes, read only once no worker is
// changing the caches.
const etatDeLaPage = (page, fichiers = false) => page.evaluate(async (lire) => {
  const noms = await caches.keys();
  let fichiers = null;
  if (lire && noms.length === 1) {
    const cache = await caches.open(noms[0]);
    fichiers = {};
    for (const requete of await cache.keys()) {
      const octets = await (await cache.match(requete)).arrayBuffer();
      fichiers[new URL(requete.url).pathname] = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', octets)),
        (o) => o.toString(16).padStart(2, '0')).join('');
    }
  }
  return {
    titre: document.querySelector('h1') ? document.querySelector('h1').textContent : null,
    version: document.querySelector('.version') ? document.querySelector('.version').textContent : null,
    caches: noms,
    fichiers,
    nouvelle: document.getElementById('nouvelle-version') !== null,
  };
}, fichiers);

// The sample chosen, and its result's status once it has come.
async function filtrer(page, image, attente) {
  const deja = await page.evaluate(() => document.querySelectorAll('.resultat').length);
  await (await page.$('#fichiers')).uploadFile(image);
  await page.waitForFunction((n) => document.querySelectorAll('.resultat').length === n &&
    document.querySelectorAll('.resultat[aria-busy]').length === 0, { timeout: attente, polling: 50 }, deja + 1);
  return page.evaluate(() => document.querySelector('.resultat:last-of-type .statut').textContent);
}

// The browsers check for a newer worker after a load only once it is idle,
// which a test's quick loads never let it be, and Firefox less often after
// many loads: the check asked for, and its install waited for to its end.
// Whether it ended.
const verifier = (page, attente) => page.evaluate(async (ms) => {
  const inscription = await navigator.serviceWorker.getRegistration();
  const fin = Date.now() + ms;
  await Promise.race([inscription.update().catch(() => {}), new Promise((ok) => setTimeout(ok, ms))]);
  while (inscription.installing && Date.now() < fin) await new Promise((ok) => setTimeout(ok, 50));
  return inscription.installing === null;
}, attente);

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
  // The first release said to be kept for a year: the worker of the next
  // must still take its own files from the site.
  const etat = { mode: 'site', dossier: path.resolve(scenario.site), garder: true, tenues: [] };
  const serveur = await servir(etat, 0);
  const base = 'http://127.0.0.1:' + serveur.address().port + '/';
  const sortie = { modes: [], adresses: [], erreurs: [] };
  let etape = 'the start'; // where a failure was, for its message
  try {
    etape = 'the first visit';
    const page = await navigateur.newPage();
    // Its copies, never downloaded here, make a reload ask first: the user leaves.
    page.on('dialog', (d) => d.accept());
    page.on('pageerror', (e) => sortie.erreurs.push(etape + ': ' + String(e)));
    await page.goto(base, { waitUntil: 'load', timeout: attente });
    await controlee(page, attente);
    sortie.premiere = await etatDeLaPage(page, true);
    for (const mode of MODES) {
      // A stalled network's connections end when it comes back, as a
      // phone's do: the browser's own checks held there fail then.
      for (const connexion of etat.tenues.splice(0)) connexion.destroy();
      etat.mode = mode;
      for (const fois of [1, 2]) {
        etape = mode + ', load ' + fois;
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
    for (const mode of ['503', 'autre', 'page.js en 503']) {
      etat.mode = mode;
      for (const fois of [1, 2]) {
        const vu = {};
        etape = 'a newer worker, ' + mode + ', load ' + fois;
        await page.reload({ waitUntil: 'load', timeout: attente });
        vu.verifiee = await verifier(page, attente);
        await page.reload({ waitUntil: 'load', timeout: attente });
        Object.assign(vu, await etatDeLaPage(page));
        vu.statut = await filtrer(page, scenario.image, attente);
        sortie.modes.push({ mode: 'nouvelle version, ' + mode, fois, ...vu });
      }
    }
    etat.service = null;
    // A newer release: the first load still the kept one, the newer taken
    // in the background; by the second load, the newer alone.
    etape = 'the newer release';
    etat.mode = 'site';
    etat.garder = false;
    etat.dossier = path.resolve(scenario.nouveau);
    await page.reload({ waitUntil: 'load', timeout: attente });
    sortie.nouvelle = { premiere: await etatDeLaPage(page) };
    sortie.nouvelle.verifiee = await verifier(page, attente);
    await page.waitForFunction(async () => (await caches.keys()).length === 1 &&
      !(await caches.keys())[0].endsWith(document.querySelector('.version').textContent.replace('filtre_bleu ', '')) &&
      document.getElementById('nouvelle-version') !== null, { timeout: attente, polling: 100 });
    sortie.nouvelle.prete = await etatDeLaPage(page);
    await page.reload({ waitUntil: 'load', timeout: attente });
    sortie.nouvelle.seconde = await etatDeLaPage(page, true);
    // Another address of the site, as a home screen's shortcut or an old
    // link may open, the network giving nothing or a page of its own: the
    // kept page all the same.
    for (const mode of ['404', 'autre']) {
      etat.mode = mode;
      for (const adresse of ['?source=pwa', 'accueil']) {
        etape = adresse + ', ' + mode;
        await page.goto(base + adresse, { waitUntil: 'load', timeout: attente });
        const vu = await etatDeLaPage(page);
        vu.statut = await filtrer(page, scenario.image, attente);
        sortie.adresses.push({ mode, adresse, ...vu });
      }
    }
  } catch (e) {
    throw new Error('at ' + etape + ': ' + (e && e.stack || e));
  } finally {
    await navigateur.close();
    serveur.closeAllConnections();
    await new Promise((ok) => serveur.close(ok));
    fs.rmSync(profil, { recursive: true, force: true, maxRetries: 10 });
  }
  process.stdout.write(JSON.stringify(sortie));
}

executer(principal);
