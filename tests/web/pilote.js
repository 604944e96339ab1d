// Drives the page in Chromium for tests/test_web.py and script/bench: reads
// a scenario (JSON) on standard input, plays it, and writes what the page
// showed (JSON) on standard output. Every wait is bounded.
//
// The scenario: { page, largeur, hauteur, envois: [[paths...], ...],
//   clavier: bool, capture: path, attente: ms, sansCopies: bool }
// Each list of `envois` is chosen at once, by the file input (or, with
// `clavier`, by the keyboard alone), after the results of the one before.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const puppeteer = require(process.env.FILTRE_BLEU_PUPPETEER || 'puppeteer-core');

function chromium() {
  if (process.env.FILTRE_BLEU_CHROMIUM) return process.env.FILTRE_BLEU_CHROMIUM;
  for (const dossier of (process.env.PATH || '').split(path.delimiter)) {
    for (const nom of ['chromium', 'chromium-browser', 'google-chrome']) {
      const chemin = path.join(dossier, nom);
      if (fs.existsSync(chemin)) return chemin;
    }
  }
  throw new Error('no Chromium on PATH: set FILTRE_BLEU_CHROMIUM');
}

function borne(promesse, attente, raison) {
  let limite;
  return Promise.race([promesse, new Promise((ok, echec) => {
    limite = setTimeout(() => echec(new Error(raison)), attente);
  })]).finally(() => clearTimeout(limite));
}

// What each result shows; its copy as the browser downloads it, by a click
// on its link, into `dossier` (CDP names each file by its download's guid).
async function resultats(page, session, dossier, attente) {
  const liste = await page.evaluate(() => Array.from(document.querySelectorAll('.resultat'), (a) => {
    const lien = a.querySelector('a[download]');
    return {
      nom: a.querySelector('h2').textContent,
      rapport: a.querySelector('.rapport').textContent,
      rapportVivant: a.querySelector('.rapport').getAttribute('aria-live'),
      statut: a.querySelector('.statut').textContent,
      nomLu: a.querySelector('.nom-lu') ? a.querySelector('.nom-lu').textContent : null,
      images: a.querySelectorAll('img').length,
      telechargement: lien ? lien.getAttribute('download') : null,
    };
  }));
  const liens = await page.$$('.resultat');
  for (let i = 0; i < liste.length; i++) {
    if (liste[i].telechargement === null) continue;
    const commence = borne(new Promise((ok) => session.once('Browser.downloadWillBegin', ok)), attente,
      'the download of ' + liste[i].telechargement + ' never began');
    // A real click, as a user's: the browser lets a page download one file after another only so.
    await (await liens[i].$('a[download]')).click();
    const debut = await commence;
    liste[i].nomPropose = debut.suggestedFilename;
    await new Promise((ok, echec) => {
      const limite = setTimeout(() => echec(new Error('download did not end')), attente);
      const suivre = (e) => {
        if (e.guid === debut.guid && e.state !== 'inProgress') {
          clearTimeout(limite);
          session.off('Browser.downloadProgress', suivre);
          ok();
        }
      };
      session.on('Browser.downloadProgress', suivre);
    });
    liste[i].copie = fs.readFileSync(path.join(dossier, debut.guid)).toString('base64');
  }
  return liste;
}

async function attendreFin(page, nombre, attente) {
  await page.waitForFunction((n) => document.querySelectorAll('.resultat').length === n &&
    document.querySelectorAll('.resultat[aria-busy]').length === 0, { timeout: attente, polling: 50 }, nombre);
}

// Tab until the element that `selecteur` names has the focus.
async function tabulerJusqua(page, selecteur, fois = 60) {
  for (let i = 0; i < fois; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate((s) => document.activeElement && document.activeElement.matches(s), selecteur)) return true;
  }
  return false;
}

// The peak resident memory (VmHWM, in KiB) of the largest of the browser's
// processes, where the page's worker runs: Linux's /proc only.
function pointeMemoire(racine) {
  if (!fs.existsSync('/proc/self/status')) return null;
  const parents = new Map();
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const champs = fs.readFileSync('/proc/' + pid + '/stat', 'utf8').split(') ')[1].split(' ');
      parents.set(Number(pid), Number(champs[1]));
    } catch (e) { /* gone meanwhile */ }
  }
  const descend = (pid) => pid === racine || (parents.has(pid) && pid > 1 && descend(parents.get(pid)));
  let pointe = 0;
  for (const pid of parents.keys()) {
    if (!descend(pid)) continue;
    try {
      const m = /VmHWM:\s+(\d+)/.exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'));
      if (m) pointe = Math.max(pointe, Number(m[1]));
    } catch (e) { /* gone meanwhile */ }
  }
  return pointe;
}

async function principal() {
  const scenario = JSON.parse(fs.readFileSync(0, 'utf8'));
  const attente = scenario.attente || 60000;
  const profil = fs.mkdtempSync(path.join(os.tmpdir(), 'filtre_bleu-chromium-'));
  const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--user-data-dir=' + profil];
  // Chromium will not start as root with its sandbox; the project's users are not root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const navigateur = await puppeteer.launch({ executablePath: chromium(), args, headless: true,
    timeout: 60000, protocolTimeout: attente * 2 });
  const sortie = { requetes: [], erreurs: [], envois: [] };
  try {
    const page = await navigateur.newPage();
    const telechargements = fs.mkdtempSync(path.join(os.tmpdir(), 'filtre_bleu-copies-'));
    const session = await navigateur.target().createCDPSession();
    await session.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: telechargements,
      eventsEnabled: true });
    await page.setViewport({ width: scenario.largeur || 1200, height: scenario.hauteur || 900 });
    page.on('request', (r) => sortie.requetes.push(r.url()));
    page.on('pageerror', (e) => sortie.erreurs.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') sortie.erreurs.push(m.text()); });
    const debut = Date.now();
    await page.goto('file://' + path.resolve(scenario.page), { waitUntil: 'load', timeout: attente });
    sortie.chargement = Date.now() - debut;
    let nombre = 0;
    for (const fichiers of scenario.envois || []) {
      const t0 = Date.now();
      if (scenario.clavier) {
        sortie.focusChoix = await tabulerJusqua(page, '#fichiers');
        const [choix] = await Promise.all([page.waitForFileChooser({ timeout: attente }), page.keyboard.press('Space')]);
        await choix.accept(fichiers);
      } else {
        const champ = await page.$('#fichiers');
        await champ.uploadFile(...fichiers);
      }
      nombre += fichiers.length;
      await attendreFin(page, nombre, attente);
      sortie.envois.push({ millisecondes: Date.now() - t0 });
    }
    if (scenario.clavier && nombre > 0) {
      // The last result's controls, by the keyboard: the overlay, its slider, the link.
      sortie.focusBouton = await tabulerJusqua(page, '.resultat:last-of-type .mode button');
      await page.keyboard.press('Enter');
      sortie.superpose = await page.evaluate(() =>
        document.querySelector('.resultat:last-of-type .mode button').getAttribute('aria-pressed'));
      sortie.focusCurseur = await tabulerJusqua(page, '.resultat:last-of-type input[type=range]', 5);
      await page.keyboard.press('ArrowRight');
      sortie.curseur = await page.evaluate(() => document.querySelector('.resultat:last-of-type input[type=range]').value);
      sortie.focusLien = await tabulerJusqua(page, '.resultat:last-of-type a[download]', 5);
    }
    sortie.resultats = scenario.sansCopies ? [] : await resultats(page, session, telechargements, attente);
    fs.rmSync(telechargements, { recursive: true, force: true });
    sortie.etat = await page.evaluate(() => document.getElementById('texte-etat').textContent);
    // Each kind of text's colour and the colour behind it, for the test to
    // judge their contrast.
    sortie.couleurs = await page.evaluate(() => {
      const fond = (e) => {
        for (; e; e = e.parentElement) {
          const c = getComputedStyle(e).backgroundColor;
          if (c !== 'rgba(0, 0, 0, 0)' && c !== 'transparent') return c;
        }
        return 'rgb(255, 255, 255)';
      };
      const vus = [];
      for (const s of ['h1', 'h2', 'p', 'label', '.aide', '#texte-etat', '.nom-lu', '.rapport', '.statut.reussite',
        '.statut.echec', 'button', '.telecharger', 'figcaption']) {
        const e = document.querySelector(s);
        if (e) vus.push({ selecteur: s, couleur: getComputedStyle(e).color, fond: fond(e) });
      }
      return vus;
    });
    sortie.largeurPage = await page.evaluate(() => document.documentElement.scrollWidth);
    sortie.etiquette = await page.evaluate(() => {
      const champ = document.getElementById('fichiers');
      return champ.labels && champ.labels.length ? champ.labels[0].textContent : null;
    });
    sortie.csp = await page.evaluate(() =>
      document.querySelector('meta[http-equiv="Content-Security-Policy"]').getAttribute('content'));
    sortie.stockage = await page.evaluate(() => ({ cookies: document.cookie, local: localStorage.length,
      session: sessionStorage.length }));
    sortie.pointeMemoire = pointeMemoire(navigateur.process().pid);
    if (scenario.capture) await page.screenshot({ path: scenario.capture, fullPage: true });
  } finally {
    await navigateur.close();
    fs.rmSync(profil, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(sortie));
}

principal().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
