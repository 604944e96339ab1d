// Drives the site (build/web/site/) in Chromium for tests/test_web.py, over
// a static server on 127.0.0.1 of its own, which it starts, stops and
// starts again on the same port: one visit, the page then reloaded with the
// server stopped, a newer build served at the same address, and images
// shared to the site as a gallery's "Share" sends them (a multipart POST to
// the share target's address), from another site, and a share whose worker
// never answers. Reads a scenario (JSON) on standard input and
// writes what it saw (JSON) on standard output. Every wait is bounded, and
// ends on what it waits for.
//
// The scenario: { site, nouveau, ailleurs, image, partages: [paths...], attente: ms }
// `nouveau` is a newer build of the site, `ailleurs` another site's folder
// (its envoi.html sends the share), `image` a BMP to filter.
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const { executer, lancerChromium, repondreFichier } = require('./pilote.js');

// A static server of `dossier`.
function servir(dossier, port) {
  const serveur = http.createServer((req, res) => repondreFichier(dossier, req, res));
  return new Promise((ok, echec) => {
    serveur.once('error', echec);
    serveur.listen(port, '127.0.0.1', () => ok(serveur));
  });
}

function arreter(serveur) {
  serveur.closeAllConnections();
  return new Promise((ok) => serveur.close(ok));
}

async function attendreResultats(page, nombre, attente) {
  await page.waitForFunction((n) => document.querySelectorAll('.resultat').length === n &&
    document.querySelectorAll('.resultat[aria-busy]').length === 0, { timeout: attente, polling: 50 }, nombre);
  return page.evaluate(() => Array.from(document.querySelectorAll('.resultat'), (a) => ({
    nom: a.querySelector('h3').textContent,
    statut: a.querySelector('.statut').textContent,
    rapport: a.querySelector('.rapport').textContent,
  })));
}

// Waits until the page is controlled by an active service worker.
function controlee(page, attente) {
  return page.waitForFunction(() => navigator.serviceWorker.controller !== null &&
    navigator.serviceWorker.controller.state === 'activated', { timeout: attente, polling: 50 });
}

const etat = (page) => page.evaluate(async () => ({
  version: document.querySelector('.version').textContent,
  caches: await caches.keys(),
  titre: document.querySelector('h1').textContent,
}));

async function principal() {
  const scenario = JSON.parse(fs.readFileSync(0, 'utf8'));
  const attente = scenario.attente || 120000;
  const profil = fs.mkdtempSync(path.join(os.tmpdir(), 'filtre_bleu-site-'));
  const navigateur = await lancerChromium(profil, attente);
  let serveur = await servir(path.resolve(scenario.site), 0);
  const port = serveur.address().port;
  const base = 'http://127.0.0.1:' + port + '/';
  const sortie = { requetes: [], erreurs: [] };
  let ailleurs = null;
  try {
    const page = await navigateur.newPage();
    // Its copies, never downloaded here, make a reload ask first: the user leaves.
    page.on('dialog', (d) => d.accept());
    page.on('request', (r) => sortie.requetes.push(r.url()));
    page.on('pageerror', (e) => sortie.erreurs.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') sortie.erreurs.push(m.text()); });
    const cdp = await page.createCDPSession();

    // The first visit: installable, and the site kept once its worker is active.
    await page.goto(base, { waitUntil: 'load', timeout: attente });
    await controlee(page, attente);
    sortie.installabilite = (await cdp.send('Page.getInstallabilityErrors')).installabilityErrors;
    sortie.manifeste = (await cdp.send('Page.getAppManifest')).errors;
    sortie.premiere = await etat(page);

    // The server gone: a reload shows the page, which still filters a file.
    await arreter(serveur);
    await page.reload({ waitUntil: 'load', timeout: attente });
    sortie.horsLigne = await etat(page);
    await (await page.$('#fichiers')).uploadFile(scenario.image);
    sortie.horsLigne.resultats = await attendreResultats(page, 1, attente);

    // A newer build at the same address: the first load is still the kept
    // page, which the newer worker takes over once it has kept its own
    // files and the older cache is gone; the second load is the newer.
    serveur = await servir(path.resolve(scenario.nouveau), port);
    await page.reload({ waitUntil: 'load', timeout: attente });
    await page.waitForFunction(async () => {
      const version = document.querySelector('.version').textContent.replace('filtre_bleu ', '');
      const noms = await caches.keys();
      return noms.length === 1 && noms[0] !== 'filtre_bleu-' + version && navigator.serviceWorker.controller &&
        navigator.serviceWorker.controller.state === 'activated';
    }, { timeout: attente, polling: 100 });
    await page.reload({ waitUntil: 'load', timeout: attente });
    sortie.nouvelle = await etat(page);

    sortie.accepte = await page.evaluate(() => document.querySelector('#fichiers').accept);

    // Files sent to the share target's address as a gallery's "Share" does,
    // but by a page of another site (localhost is another origin than
    // 127.0.0.1): they wait, listed, until the button is pressed.
    const envoi = path.join(path.resolve(scenario.ailleurs), 'envoi.html');
    fs.writeFileSync(envoi, fs.readFileSync(envoi, 'utf8').replace('{port}', String(port)));
    ailleurs = await servir(path.resolve(scenario.ailleurs), 0);
    sortie.ailleurs = 'http://localhost:' + ailleurs.address().port + '/';
    const autreSite = sortie.ailleurs + 'envoi.html';
    const partager = async (fichiers, onglet = page) => {
      await onglet.goto(autreSite, { waitUntil: 'load', timeout: attente });
      if (fichiers.length > 0) await (await onglet.$('input[type=file]')).uploadFile(...fichiers);
      await Promise.all([onglet.waitForNavigation({ waitUntil: 'load', timeout: attente }),
        onglet.evaluate(() => document.querySelector('form').submit())]);
      await onglet.waitForSelector('#partage', { timeout: attente });
      return onglet.evaluate(() => ({
        texte: document.querySelector('#partage').textContent,
        noms: Array.from(document.querySelectorAll('#partage li'), (li) => li.textContent),
        bouton: (document.querySelector('#partage button') || {}).textContent || null,
        resultatsAvant: document.querySelectorAll('.resultat').length,
        liens: document.querySelectorAll('a[download]').length,
      }));
    };
    sortie.partage = await partager(scenario.partages);
    sortie.partage.adresse = page.url();
    // Nothing has run: the worker would have had the files at once.
    await new Promise((ok) => setTimeout(ok, 1000));
    sortie.partage.resultatsApres = await page.evaluate(() => document.querySelectorAll('.resultat').length);
    await page.click('#partage button');
    sortie.partage.focus = await page.evaluate(() => document.activeElement.tagName.toLowerCase() + ' ' +
      document.activeElement.textContent);
    sortie.partage.resultats = await attendreResultats(page, scenario.partages.length, attente);
    sortie.partageVide = await partager([]);
    // A worker that never answers the page's question (stopped since, and
    // its files gone with it): the page's message to it lost, the share is
    // still said, in the page's own time.
    const muet = await navigateur.newPage();
    // Its copies, never downloaded here, make a reload ask first: the user leaves.
    muet.on('dialog', (d) => d.accept());
    await muet.evaluateOnNewDocument(() => {
      ServiceWorker.prototype.postMessage = () => {};
    });
    sortie.partageSansReponse = await partager(scenario.partages.slice(0, 1), muet);
  } finally {
    await navigateur.close();
    await arreter(serveur);
    if (ailleurs) await arreter(ailleurs);
    fs.rmSync(profil, { recursive: true, force: true });
  }
  sortie.base = base;
  process.stdout.write(JSON.stringify(sortie));
}

executer(principal);
