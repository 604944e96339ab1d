// Drives the page in a browser for tests/test_web.py and script/bench: reads
// a scenario (JSON) on standard input, plays it, and writes what the page
// showed (JSON) on standard output. Every wait is bounded, and ends on what
// it waits for.
//
// The scenario: { page, adresse, moteur, largeur, hauteur,
//   envois: [[paths...] or { deposer: [paths...] } or { dossier: path }, with attendus: n], ...],
//   clavier: bool, pouls: bool, cibles: bool, annonces: bool, sombre: bool, axe: path,
//   superposer: [value...], quitter: bool, capture: path, attente: ms, sansCopies: bool,
//   retires: [paths removed once chosen], arreter: bool, etats: [pattern...],
//   zip: bool, effacer: bool, serrees: n, pixels: bool, telechargements: folder }
// `moteur` is "chromium" (the default) or "firefox", both driven by
// puppeteer-core (Firefox over WebDriver BiDi), or "webkit", WebKitGTK's
// MiniBrowser under Xvfb, driven by selenium-webdriver through
// WebKitWebDriver. The page is opened from `adresse` if given, else from the
// file `page`; with `sombre`, in the system's dark mode (Chromium). Each
// list of `envois` is chosen at once, by the file input (or, with
// `clavier`, by the keyboard alone: Chromium only), after the results of
// the one before; an object drops its files and folders (Chromium), or
// chooses a folder by its picker, and awaits its `attendus` results; with `arreter`, the first choice is stopped by its
// button before any of its files has run; with `etats`, the page's status line is awaited until it
// matches each pattern in turn, and no result is awaited. With `pouls`, a
// heartbeat in the page from before the first choice gives its longest
// gap; with `annonces`, every text that comes into a live region is
// recorded, and Chromium's accessibility tree is read; with `cibles`, the
// overlay is turned on and every control's box measured; with
// `superposer`, the first result's overlay is turned on and its pictures
// photographed at each of the slider's values; with `quitter`, the page
// reloaded before and after its copies are downloaded; with `axe`, axe-core (its
// file) judges the page as it then is, a result's report open and the
// overlay on. Each copy (and each photo's BMP) is downloaded by a real
// click on its link: into `telechargements`, whose path each result then
// gives, or else as base64 in the result, once `serrees` of them are kept
// deflated by the page, and with `pixels`, each picture's pixels; with `zip`, then the zip of them
// all, by its button; with `effacer`, then the results cleared, and each
// process's memory after.
'use strict';
const childProcess = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

// A program on PATH, or the one a variable names.
function trouver(variable, noms) {
  if (process.env[variable]) return process.env[variable];
  for (const dossier of (process.env.PATH || '').split(path.delimiter)) {
    for (const nom of noms) {
      const chemin = path.join(dossier, nom);
      if (fs.existsSync(chemin)) return chemin;
    }
  }
  throw new Error('none of ' + noms.join(', ') + ' on PATH: set ' + variable);
}

function borne(promesse, attente, raison) {
  let limite;
  return Promise.race([promesse, new Promise((ok, echec) => {
    limite = setTimeout(() => echec(new Error(raison)), attente);
  })]).finally(() => clearTimeout(limite));
}

const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));

// Polls `essai` until it gives something true, for `attente` ms at most.
async function sonder(essai, attente, raison) {
  const fin = Date.now() + attente;
  for (;;) {
    const r = await essai();
    if (r) return r;
    if (Date.now() > fin) throw new Error(raison);
    await pause(50);
  }
}

// A download that lands in a folder (Firefox, WebKit): the new file, once
// no partial file is left beside it and its size has held for a moment.
async function fichierTelecharge(dossier, avant, attente, nom) {
  const partiel = /\.(part|download|wkdownload|crdownload)$/;
  let vu = null;
  return sonder(() => {
    const noms = fs.readdirSync(dossier);
    if (noms.some((n) => partiel.test(n))) return null;
    const neuf = noms.find((n) => !avant.has(n));
    if (neuf === undefined) return null;
    const taille = fs.statSync(path.join(dossier, neuf)).size;
    const stable = vu && vu.nom === neuf && vu.taille === taille && Date.now() - vu.depuis >= 300;
    if (!vu || vu.nom !== neuf || vu.taille !== taille) vu = { nom: neuf, taille, depuis: Date.now() };
    return stable ? neuf : null;
  }, attente, 'the download of ' + nom + ' never ended');
}

function portLibre() {
  return new Promise((ok, echec) => {
    const s = net.createServer();
    s.once('error', echec);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// A static server's answer to `req` from the folder `dossier` (also for
// tests/web/site.js and reseau.js): the file, its type by `types`, kept
// as `garde` says (Cache-Control), or 404.
const TYPES_DU_SITE = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.png': 'image/png',
  '.webmanifest': 'application/manifest+json', '.wasm': 'application/wasm' };
function repondreFichier(dossier, req, res, types = TYPES_DU_SITE, garde = 'no-cache') {
  const chemin = path.join(dossier, decodeURIComponent(new URL(req.url, 'http://x').pathname));
  const fichier = chemin.endsWith('/') ? path.join(chemin, 'index.html') : chemin;
  if (req.method !== 'GET' || !fichier.startsWith(dossier) || !fs.existsSync(fichier) ||
    !fs.statSync(fichier).isFile()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': types[path.extname(fichier)] || 'application/octet-stream',
    'Cache-Control': garde });
  res.end(fs.readFileSync(fichier));
}

// A browser, its driver or its display that did not start: the test that
// meets it is skipped with this reason, for it says nothing of the page.
class PasDemarre extends Error {}
const DEMARRAGE = 3; // the exit status that says so to tests/test_web.py

// `promesse`, whose failure is the engine's start failing: `quoi()` says
// which, with what it wrote.
const demarrer = (promesse, quoi) => promesse.catch((e) => {
  throw new PasDemarre(quoi() + ': ' + (e && e.message || e));
});
// The longest any start may take, on a loaded machine too.
const DEMARRAGE_MAX = 60000;

// ---------------------------------------------------------------- Chromium and Firefox, by puppeteer-core

function puppeteer() {
  return require(process.env.FILTRE_BLEU_PUPPETEER || 'puppeteer-core');
}

// Chromium, headless, with a profile of its own (also for tests/web/site.js).
function lancerChromium(profil, attente) {
  const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--user-data-dir=' + profil];
  // Chromium will not start as root with its sandbox; the project's users are not root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return demarrer(puppeteer().launch({ executablePath: trouver('FILTRE_BLEU_CHROMIUM',
    ['chromium', 'chromium-browser', 'google-chrome']), args, headless: true, timeout: DEMARRAGE_MAX,
  protocolTimeout: attente * 2 }), () => 'Chromium did not start');
}

// Firefox, headless, over WebDriver BiDi, with a profile of its own (also
// for tests/web/reseau.js), its downloads into `telechargements`.
function lancerFirefox(profil, attente, telechargements) {
  return demarrer(puppeteer().launch({ browser: 'firefox', executablePath: trouver('FILTRE_BLEU_FIREFOX',
    ['firefox-esr', 'firefox']), headless: true, timeout: DEMARRAGE_MAX, protocolTimeout: attente * 2,
  userDataDir: profil, extraPrefsFirefox: {
    'browser.download.dir': telechargements || profil,
    'browser.download.folderList': 2,
    'browser.download.useDownloadDir': true,
    'browser.download.always_ask_before_handling_new_types': false,
    'browser.download.start_downloads_in_tmp_dir': false,
    'browser.download.alwaysOpenPanel': false,
  } }), () => 'Firefox did not start');
}

async function parPuppeteer(moteur, scenario, profil, telechargements, attente) {
  let navigateur;
  if (moteur === 'firefox') {
    navigateur = await lancerFirefox(profil, attente, telechargements);
  } else {
    navigateur = await lancerChromium(profil, attente);
  }
  const page = await navigateur.newPage();
  const n = { requetes: [], erreurs: [], page, pid: navigateur.process() ? navigateur.process().pid : null };
  let session = null;
  if (moteur === 'chromium') {
    session = await navigateur.target().createCDPSession();
    await session.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: telechargements,
      eventsEnabled: true });
  }
  await page.setViewport({ width: scenario.largeur || 1200, height: scenario.hauteur || 900 });
  if (scenario.sombre) {
    if (moteur !== 'chromium') throw new Error('the dark mode is Chromium\'s here');
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  }
  page.on('request', (r) => n.requetes.push(r.url()));
  page.on('pageerror', (e) => n.erreurs.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') n.erreurs.push(m.text()); });
  n.aller = (url) => page.goto(url, { waitUntil: 'load', timeout: attente });
  n.evaluer = (fonction, ...args) => page.evaluate(fonction, ...args);
  n.choisir = async (chemins) => (await page.$('#fichiers')).uploadFile(...chemins);
  n.choisirDossier = async (chemin) => (await page.$('#dossier')).uploadFile(chemin);
  // Files and folders dropped on the page, as from a file manager (Chromium).
  n.deposer = async (chemins) => {
    if (moteur !== 'chromium') throw new Error('a drop is Chromium\'s here');
    const cdp = await page.createCDPSession();
    const data = { items: [], files: chemins, dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await cdp.send('Input.dispatchDragEvent', { type, x: 100, y: 100, data });
    }
  };
  // The i-th result's link, by a real click, as a user's: Chromium lets a
  // page download one file after another only so.
  n.cliquer = async (selecteur, i) => (await page.$$(selecteur))[i].click();
  n.telecharger = async (selecteur, nom) => {
    const lien = await page.$(selecteur);
    if (session === null) {
      const avant = new Set(fs.readdirSync(telechargements));
      await lien.click();
      const neuf = await fichierTelecharge(telechargements, avant, attente, nom);
      return { nomPropose: neuf, chemin: path.join(telechargements, neuf) };
    }
    // CDP names each file by its download's guid.
    const commence = borne(new Promise((ok) => session.once('Browser.downloadWillBegin', ok)), attente,
      'the download of ' + nom + ' never began');
    await lien.click();
    const debut = await commence;
    await borne(new Promise((ok) => {
      const suivre = (e) => {
        if (e.guid === debut.guid && e.state !== 'inProgress') {
          session.off('Browser.downloadProgress', suivre);
          ok();
        }
      };
      session.on('Browser.downloadProgress', suivre);
    }), attente, 'the download of ' + nom + ' did not end');
    return { nomPropose: debut.suggestedFilename, chemin: path.join(telechargements, debut.guid) };
  };
  n.capture = (chemin) => page.screenshot({ path: chemin, fullPage: true });
  n.photographier = () => page.screenshot({ encoding: 'base64' });
  n.evaluerTexte = (source) => page.evaluate(source);
  if (moteur === 'chromium') {
    // The headings and live regions as Chromium gives them to a screen reader.
    n.arbre = async () => {
      const cdp = await page.createCDPSession();
      const { nodes } = await cdp.send('Accessibility.getFullAXTree');
      const propriete = (x, nom) => ((x.properties || []).find((p) => p.name === nom) || { value: {} }).value.value;
      const nomDe = (x) => (x.name && x.name.value) || '';
      return {
        titres: nodes.filter((x) => x.role && x.role.value === 'heading')
          .map((x) => ({ nom: nomDe(x), niveau: propriete(x, 'level') })),
        vivants: nodes.filter((x) => propriete(x, 'live') && propriete(x, 'live') !== 'off' && x.role &&
          ['log', 'status', 'alert'].includes(x.role.value)).map((x) => ({ role: x.role.value, nom: nomDe(x),
          live: propriete(x, 'live') })),
      };
    };
  }
  n.fermer = () => navigateur.close();
  return n;
}

// ---------------------------------------------------------------- WebKit, by WebKitWebDriver

// A program started for the run, in a process group of its own, so that it
// ends with the run, and the processes it starts with it.
function lancer(programme, args, env) {
  const p = childProcess.spawn(programme, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let sortie = '';
  let tout = '';
  p.stdout.on('data', (d) => { sortie += d; tout += d; });
  p.stderr.on('data', (d) => { tout += d; });
  p.lu = () => tout; // both streams, for a message
  p.sortie = () => sortie; // standard output alone, for what the program answers there
  return p;
}


async function parWebKit(scenario, profil, telechargements, attente) {
  const { Builder, By } = require(process.env.FILTRE_BLEU_SELENIUM || 'selenium-webdriver');
  const enfants = [];
  const n = { requetes: [], erreurs: [], pid: null };
  const vivant = (p) => {
    try {
      process.kill(-p.pid, 0);
      return true;
    } catch (e) {
      return false;
    }
  };
  // Each group killed, and waited for: MiniBrowser's processes write in the
  // profile until they are gone.
  const arreter = async () => {
    for (const p of enfants.reverse()) {
      try {
        process.kill(-p.pid, 'SIGKILL');
      } catch (e) { /* gone already */ }
    }
    await sonder(() => !enfants.some(vivant), 30000, 'WebKit\'s processes outlived the run').catch(() => {});
  };
  try {
    // Xvfb takes the first free display and writes its number on its
    // standard output, once it is ready: only there, as it says on its
    // standard error why a display before it was taken.
    const xvfb = lancer(trouver('FILTRE_BLEU_XVFB', ['Xvfb']), ['-displayfd', '1', '-screen', '0', '1600x2400x24',
      '-nolisten', 'tcp'], process.env);
    enfants.push(xvfb);
    const ecran = await demarrer(sonder(() => (/^(\d+)\n/.exec(xvfb.sortie()) || [])[1] ||
      (xvfb.exitCode !== null && Promise.reject(new Error('it ended with ' + xvfb.exitCode))),
    DEMARRAGE_MAX, 'no display within ' + DEMARRAGE_MAX + ' ms'), () => 'Xvfb did not start (' + xvfb.lu().trim() + ')');
    // Downloads go to the folder that user-dirs.dirs names.
    const config = path.join(profil, 'config');
    fs.mkdirSync(config);
    fs.writeFileSync(path.join(config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="' + telechargements + '"\n');
    const env = { ...process.env, DISPLAY: ':' + ecran, HOME: profil, XDG_CONFIG_HOME: config,
      XDG_DATA_HOME: path.join(profil, 'data'), XDG_CACHE_HOME: path.join(profil, 'cache') };
    const port = await portLibre();
    const pilote = lancer(trouver('FILTRE_BLEU_WEBKITWEBDRIVER', ['WebKitWebDriver']), ['--port=' + port], env);
    enfants.push(pilote);
    n.pid = pilote.pid; // MiniBrowser and its web process are the driver's
    const serveur = 'http://127.0.0.1:' + port;
    await demarrer(sonder(() => fetch(serveur + '/status').then((r) => r.ok, () => pilote.exitCode !== null &&
      Promise.reject(new Error('it ended with ' + pilote.exitCode))), DEMARRAGE_MAX, 'no answer'),
    () => 'WebKitWebDriver did not start (' + pilote.lu().trim() + ')');
    const binaire = process.env.FILTRE_BLEU_MINIBROWSER ||
      ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib', '/usr/libexec']
        .map((d) => path.join(d, 'webkit2gtk-4.1', 'MiniBrowser')).find((c) => fs.existsSync(c));
    if (!binaire) throw new Error('no MiniBrowser: set FILTRE_BLEU_MINIBROWSER');
    const d = await demarrer(borne(new Builder().usingServer(serveur).withCapabilities({
      browserName: 'MiniBrowser',
      'webkitgtk:browserOptions': { binary: binaire, args: ['--automation'] },
    }).build(), DEMARRAGE_MAX, 'no session'), () => 'MiniBrowser did not start (' + pilote.lu().trim() + ')');
    await d.manage().setTimeouts({ script: attente, pageLoad: attente });
    const largeur = scenario.largeur || 1200;
    const hauteur = scenario.hauteur || 900;
    await d.manage().window().setRect({ width: largeur, height: hauteur + 100 });
    let dansUnCadre = false;
    n.aller = async (url) => {
      await d.get(url);
      // A window narrower than MiniBrowser's own least width: the page in a
      // frame of that width, as the page's layout sees a viewport.
      if (await d.executeScript('return window.innerWidth;') > largeur) {
        const cadre = path.join(profil, 'cadre.html');
        fs.writeFileSync(cadre, '<!DOCTYPE html><body style="margin:0"><iframe src="' + url + '" style="border:0;' +
          'width:' + largeur + 'px;height:' + hauteur + 'px"></iframe>');
        await d.get('file://' + cadre);
        await d.switchTo().frame(0);
        dansUnCadre = true;
        await sonder(() => d.executeScript('return document.readyState === "complete" && ' +
          '!!document.getElementById("fichiers");'), attente, 'the page in its frame never loaded');
      }
    };
    n.evaluer = (fonction, ...args) => d.executeScript('return (' + fonction + ').apply(null, arguments);', ...args);
    n.choisir = async (chemins) => (await d.findElement(By.id('fichiers'))).sendKeys(chemins.join('\n'));
    n.cliquer = async (selecteur, i) => (await d.findElements(By.css(selecteur)))[i].click();
    n.telecharger = async (selecteur, nom) => {
      const avant = new Set(fs.readdirSync(telechargements));
      await (await d.findElement(By.css(selecteur))).click();
      const neuf = await fichierTelecharge(telechargements, avant, attente, nom);
      return { nomPropose: neuf, chemin: path.join(telechargements, neuf) };
    };
    // In a frame, the frame alone: the page as a phone shows it.
    n.capture = async (chemin) => {
      let image;
      if (dansUnCadre) {
        await d.switchTo().defaultContent();
        image = await (await d.findElement(By.css('iframe'))).takeScreenshot();
        await d.switchTo().frame(0);
      } else {
        image = await d.takeScreenshot();
      }
      fs.writeFileSync(chemin, Buffer.from(image, 'base64'));
    };
    n.photographier = async () => {
      if (!dansUnCadre) return d.takeScreenshot();
      await d.switchTo().defaultContent();
      const image = await (await d.findElement(By.css('iframe'))).takeScreenshot();
      await d.switchTo().frame(0);
      return image;
    };
    n.fermer = async () => {
      try {
        await borne(d.quit(), 30000, 'MiniBrowser did not quit');
      } finally {
        await arreter();
      }
    };
    return n;
  } catch (e) {
    await arreter();
    throw e;
  }
}

// ---------------------------------------------------------------- the scenario

// The i-th result's element that `selecteur` names.
const dansResultat = (i, selecteur) => '#resultats > article:nth-of-type(' + (i + 1) + ') ' + selecteur;

// What each result shows, once its pictures are drawn or have failed; its
// copy as the browser downloads it.
async function resultats(n, scenario, telechargements, attente) {
  await sonder(() => n.evaluer(() => document.querySelector('.attente-images') === null &&
    Array.from(document.querySelectorAll('.resultat img')).every((i) => i.complete)),
  attente, 'the results\' pictures never came');
  const liste = await n.evaluer((scenario) => Array.from(document.querySelectorAll('.resultat'), (a) => {
    const lien = a.querySelector('a.telecharger');
    const converti = a.querySelector('a.converti');
    const images = Array.from(a.querySelectorAll('img'));
    return {
      nom: a.querySelector('h3').textContent,
      rapport: a.querySelector('.rapport').textContent,
      statut: a.querySelector('.statut').textContent,
      code: a.querySelector('.code') ? a.querySelector('.code').textContent : null,
      precisions: Array.from(a.querySelectorAll('.precision'), (p) => p.textContent),
      nomLu: a.querySelector('.nom-lu') ? a.querySelector('.nom-lu').textContent : null,
      images: images.length,
      brisees: images.filter((i) => i.naturalWidth === 0).length,
      tailles: images.map((i) => [i.naturalWidth, i.naturalHeight]),
      // Each picture as the page shows it, RGBA, as base64, where asked for.
      pixels: scenario.pixels ? images.map((i) => {
        const toile = document.createElement('canvas');
        toile.width = i.naturalWidth;
        toile.height = i.naturalHeight;
        const dessin = toile.getContext('2d');
        dessin.drawImage(i, 0, 0);
        const octets = dessin.getImageData(0, 0, toile.width, toile.height).data;
        let texte = '';
        for (let k = 0; k < octets.length; k += 32768) texte += String.fromCharCode(...octets.subarray(k, k + 32768));
        return btoa(texte);
      }) : null,
      sansImages: a.querySelector('.sans-images') ? a.querySelector('.sans-images').textContent : null,
      telechargement: lien ? lien.getAttribute('download') : null,
      converti: converti ? converti.getAttribute('download') : null,
    };
  }), { pixels: !!scenario.pixels });
  if (scenario.sansCopies) return liste;
  // Links that make their copy when pressed: a copy the page keeps
  // deflated once its previews are made, or one on its way to be.
  if (scenario.serrees) {
    await sonder(() => n.evaluer((k) => document.querySelectorAll('a.telecharger[href^="#"]').length >= k,
      scenario.serrees), attente, 'the copies were never kept deflated');
  }
  const garder = (chemin) => (scenario.telechargements ? { chemin } : { copie: fs.readFileSync(chemin).toString('base64') });
  for (let i = 0; i < liste.length; i++) {
    if (liste[i].telechargement !== null) {
      const { nomPropose, chemin } = await n.telecharger(dansResultat(i, 'a.telecharger'),
        liste[i].telechargement);
      Object.assign(liste[i], { nomPropose }, garder(chemin));
    }
    if (liste[i].converti !== null) {
      const { nomPropose, chemin } = await n.telecharger(dansResultat(i, 'a.converti'), liste[i].converti);
      liste[i].bmp = { nomPropose, ...garder(chemin) };
    }
  }
  return liste;
}

// The zip of every copy, by its button, downloaded as its copies were; and
// the line the page then shows.
async function zipper(n, scenario, telechargements, attente) {
  const t0 = Date.now();
  const { nomPropose, chemin } = await n.telecharger('#tout-telecharger', 'images_bleues.zip').catch(async (e) => {
    const ligne = await n.evaluer(() => document.getElementById('texte-archive').textContent);
    throw new Error(e.message + ', the page saying: ' + JSON.stringify(ligne));
  });
  await sonder(() => n.evaluer(() => !document.getElementById('tout-telecharger').disabled), attente,
    'the zip\'s button never came back');
  const texte = await n.evaluer(() => document.getElementById('texte-archive').textContent);
  const millisecondes = Date.now() - t0;
  const octets = fs.statSync(chemin).size;
  return { nomPropose, texte, millisecondes, octets, ...(scenario.telechargements ? { chemin } : { copie: fs.readFileSync(chemin).toString('base64') }) };
}

// "Effacer les résultats", its question answered yes where copies are not
// downloaded; then each process's memory, 30 s after: what the page let go
// is given back at the engines' next garbage collection, which an idle page
// has within that time (Chromium's browser process still held 1153 MiB of
// a class's photos 5 s after, 214 MiB 30 s after).
async function effacer(n, attente) {
  await n.evaluer(() => { window.confirm = () => true; });
  await n.cliquer('#effacer', 0);
  await sonder(() => n.evaluer(() => document.querySelectorAll('.resultat').length === 0), attente,
    'the results were never cleared');
  await pause(30000);
  return { etat: await n.evaluer(() => document.getElementById('texte-etat').textContent), pointes: pointesMemoire(n.pid) };
}

function attendreFin(n, nombre, attente) {
  return sonder(() => n.evaluer((k) => document.querySelectorAll('.resultat').length === k &&
    document.querySelectorAll('.resultat[aria-busy]').length === 0, nombre), attente,
  'the results of ' + nombre + ' files never all came');
}

// The moment (Date.now(), the clock this driver reads too) the page first
// shows `k` results, none still busy, as the page changes: what the driver
// then reads, polling every 50 ms, is up to that late.
function noterFin(k) {
  window.finResultats = null;
  const fini = () => document.querySelectorAll('.resultat').length === k &&
    document.querySelectorAll('.resultat[aria-busy]').length === 0;
  const observateur = new MutationObserver(() => {
    if (!fini()) return;
    window.finResultats = Date.now();
    observateur.disconnect();
  });
  observateur.observe(document.body, { subtree: true, childList: true, attributes: true });
}

// The time from `t0` to every result, by the page's own moment.
async function dureeJusquALaFin(n, t0) {
  const fin = await n.evaluer(() => window.finResultats);
  return (fin === null ? Date.now() : fin) - t0;
}

// Tab until the element that `selecteur` names has the focus.
async function tabulerJusqua(page, selecteur, fois = 60) {
  for (let i = 0; i < fois; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate((s) => document.activeElement && document.activeElement.matches(s), selecteur)) return true;
  }
  return false;
}

// The peak resident memory (VmHWM, in KiB) of each of the browser's
// processes, largest first, each named by its kind (Chromium's --type,
// Firefox's content process, WebKit's program), the page's own (where its
// workers run too) marked: Linux's /proc only.
function pointesMemoire(racine) {
  if (racine === null || !fs.existsSync('/proc/self/status')) return null;
  const parents = new Map();
  for (const pid of fs.readdirSync('/proc').filter((nom) => /^\d+$/.test(nom))) {
    try {
      const champs = fs.readFileSync('/proc/' + pid + '/stat', 'utf8').split(') ')[1].split(' ');
      parents.set(Number(pid), Number(champs[1]));
    } catch (e) { /* gone meanwhile */ }
  }
  const descend = (pid) => pid === racine || (parents.has(pid) && pid > 1 && descend(parents.get(pid)));
  const pointes = [];
  for (const pid of parents.keys()) {
    if (!descend(pid)) continue;
    try {
      const statut = fs.readFileSync('/proc/' + pid + '/status', 'utf8');
      const m = /VmHWM:\s+(\d+)/.exec(statut);
      const maintenant = /VmRSS:\s+(\d+)/.exec(statut);
      // Firefox rewrites its processes' command lines as one, spaced.
      const ligne = fs.readFileSync('/proc/' + pid + '/cmdline', 'utf8').split(/[\0 ]/).filter(Boolean);
      const sorte = (/^--type=(.*)/.exec(ligne.find((a) => a.startsWith('--type=')) || '') || [])[1] ||
        (ligne.includes('-contentproc') ? 'content ' + ligne[ligne.length - 1] : path.basename(ligne[0]));
      if (m) {
        pointes.push({ processus: sorte, kio: Number(m[1]), maintenant: maintenant ? Number(maintenant[1]) : null,
          page: /^(renderer|content tab|WebKitWebProcess)$/.test(sorte) });
      }
    } catch (e) { /* gone meanwhile */ }
  }
  return pointes.sort((a, b) => b.kio - a.kio);
}

async function clavier(page, fichiers, attente, sortie) {
  sortie.focusChoix = await tabulerJusqua(page, '#fichiers');
  const [choix] = await Promise.all([page.waitForFileChooser({ timeout: attente }), page.keyboard.press('Space')]);
  await choix.accept(fichiers);
}

// The last result's controls, by the keyboard, in their order: the link,
// the overlay, its slider.
async function controlesAuClavier(page, sortie) {
  sortie.focusLien = await tabulerJusqua(page, '.resultat:last-of-type a[download]');
  sortie.focusBouton = await tabulerJusqua(page, '.resultat:last-of-type .mode button', 5);
  await page.keyboard.press('Enter');
  sortie.superpose = await page.evaluate(() =>
    document.querySelector('.resultat:last-of-type .mode button').getAttribute('aria-pressed'));
  sortie.focusCurseur = await tabulerJusqua(page, '.resultat:last-of-type input[type=range]', 5);
  await page.keyboard.press('ArrowRight');
  sortie.curseur = await page.evaluate(() => document.querySelector('.resultat:last-of-type input[type=range]').value);
}

// Each kind of text's colour and the colour behind it, for the test to
// judge their contrast.
function couleurs() {
  const fond = (e) => {
    for (; e; e = e.parentElement) {
      const c = getComputedStyle(e).backgroundColor;
      if (c !== 'rgba(0, 0, 0, 0)' && c !== 'transparent') return c;
    }
    return 'rgb(255, 255, 255)';
  };
  const vus = [];
  for (const s of ['h1', 'h2', 'h3', 'p', 'label', 'summary', '.aide', '#texte-etat', '.nom-lu', '.code', '.rapport', '.statut.reussite',
    '.statut.echec', 'button', '.telecharger', 'figcaption']) {
    const e = document.querySelector(s);
    if (e) vus.push({ selecteur: s, couleur: getComputedStyle(e).color, fond: fond(e) });
  }
  return vus;
}

// Every control a finger takes, its box; and in overlay mode, the slider's
// label and the slider.
function cibles() {
  const boite = (e) => {
    const r = e.getBoundingClientRect();
    return { quoi: e.tagName.toLowerCase() + (e.type ? '[' + e.type + ']' : '') + ' ' + (e.textContent || e.id || '')
      .trim().slice(0, 40), x: r.left + scrollX, y: r.top + scrollY, largeur: r.width, hauteur: r.height };
  };
  const controles = Array.from(document.querySelectorAll('button, a[download], input[type=file], input[type=range], ' +
    'summary'))
    .filter((e) => e.getClientRects().length > 0).map(boite);
  const curseur = document.querySelector('input[type=range]');
  return { controles, etiquette: curseur ? boite(curseur.labels[0]) : null, curseur: curseur ? boite(curseur) : null };
}

// A heartbeat every 10 ms: its longest gap is the longest the page could
// not answer.
function battre() {
  const pouls = { dernier: performance.now(), plusLong: 0 };
  window.pouls = pouls;
  setInterval(() => {
    const t = performance.now();
    pouls.plusLong = Math.max(pouls.plusLong, t - pouls.dernier);
    pouls.dernier = t;
  }, 10);
}

// Every text that comes into a live region of the page, as a screen reader
// is told of it: a node added there, or a text changed there.
function ecouterAnnonces() {
  window.annoncesVues = [];
  const vivante = (noeud) => {
    for (let e = noeud.nodeType === 1 ? noeud : noeud.parentElement; e; e = e.parentElement) {
      const live = e.getAttribute('aria-live');
      if (live === 'off') return false;
      if (live || ['status', 'log', 'alert'].includes(e.getAttribute('role'))) return true;
    }
    return false;
  };
  new MutationObserver((changements) => {
    for (const m of changements) {
      if (m.type === 'characterData') {
        if (vivante(m.target) && m.target.data.trim()) window.annoncesVues.push(m.target.data);
        continue;
      }
      for (const a of m.addedNodes) {
        if (vivante(a) && a.textContent.trim()) window.annoncesVues.push(a.textContent);
      }
    }
  }).observe(document.body, { childList: true, subtree: true, characterData: true });
}

function decrireFocus() {
  const e = document.activeElement;
  return e ? e.tagName.toLowerCase() + (e.getAttribute('aria-pressed') !== null ? '[aria-pressed]' : '') + ' ' +
    e.textContent.trim().slice(0, 60) : null;
}

// The page's status line, until it matches each of `motifs` in turn.
async function etatsSuccessifs(n, motifs, attente) {
  const vus = [];
  for (const motif of motifs) {
    const re = new RegExp(motif);
    vus.push(await sonder(async () => {
      const t = await n.evaluer(() => document.getElementById('texte-etat').textContent);
      return re.test(t) && t;
    }, attente, 'the status line never matched ' + motif));
  }
  return vus;
}

// The first result's overlay, photographed at each of the slider's
// `valeurs` (the viewport, and the pictures' box in it); the backdrop's colour, and whether the pictures and the
// slider stand in the viewport together.
async function superposer(n, valeurs, attente) {
  await n.cliquer('.resultat .mode button[aria-pressed]', 0);
  await sonder(() => n.evaluer(() => {
    const i = document.querySelector('.superposition img.avant');
    return i && i.complete && document.querySelector('.superposition').style.width !== '';
  }), attente, 'the overlay\'s pictures never came');
  const vu = { photos: [] };
  for (const v of valeurs) {
    await n.evaluer((valeur) => {
      const c = document.querySelector('.resultat input[type=range]');
      c.value = String(valeur);
      c.dispatchEvent(new Event('input'));
      document.querySelector('.superposition').scrollIntoView({ block: 'start' });
      // drawn, scrolled, before it is photographed
      return new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok(true))));
    }, v);
    // The viewport, and where the pictures are in it, in CSS px.
    const boite = await n.evaluer(() => {
      const r = document.querySelector('.superposition').getBoundingClientRect();
      return { x: r.left, y: r.top, largeur: r.width, hauteur: r.height };
    });
    vu.photos.push({ png: await n.photographier(), ...boite });
  }
  Object.assign(vu, await n.evaluer(() => {
    const pile = document.querySelector('.superposition').getBoundingClientRect();
    const curseur = document.querySelector('.resultat input[type=range]').getBoundingClientRect();
    return { toile: getComputedStyle(document.querySelector('.superposition img')).backgroundColor,
      hauteur: curseur.bottom - pile.top, fenetre: innerHeight, largeur: pile.width,
      naturelle: document.querySelector('.superposition img').naturalWidth };
  }));
  return vu;
}

// The page reloaded with its copies not yet downloaded: whether the
// browser asked first (the question dismissed, the page stays); then,
// each copy downloaded by its link, reloaded again (Chromium).
async function quitter(n, attente) {
  const page = n.page;
  const vu = {};
  // A browser asks before leaving only a page that the user has touched.
  await page.click('h1');
  const question = () => new Promise((ok) => page.once('dialog', async (d) => {
    const sorte = d.type();
    await d.dismiss();
    ok(sorte);
  }));
  const recharger = () => page.evaluate(() => { setTimeout(() => location.reload(), 0); });
  let q = question();
  await recharger();
  vu.avant = await borne(q, 10000, 'no question').catch(() => null);
  vu.resultatsApresRefus = await page.evaluate(() => document.querySelectorAll('.resultat').length);
  const liens = await page.evaluate(() => Array.from(document.querySelectorAll('.resultat'),
    (a) => (a.querySelector('a.telecharger') || {}).download || null));
  for (let i = 0; i < liens.length; i++) if (liens[i]) await n.telecharger(dansResultat(i, 'a.telecharger'), liens[i]);
  q = question();
  await Promise.all([page.waitForNavigation({ timeout: Math.min(attente, 30000) }), recharger()]);
  vu.apres = await Promise.race([q, pause(1000).then(() => null)]);
  vu.resultatsApresTelechargement = await page.evaluate(() => document.querySelectorAll('.resultat').length);
  return vu;
}

// axe-core's violations of the page as it stands, with one result's
// report open and its overlay on.
async function juger(n, axe) {
  await n.evaluer(() => {
    const d = document.querySelector('.compte-rendu');
    if (d) d.open = true;
    const b = document.querySelector('.mode button[aria-pressed="false"]');
    if (b) b.click();
  });
  await n.evaluerTexte(fs.readFileSync(axe, 'utf8'));
  return n.evaluer(() => window.axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations.map(
    (v) => ({ id: v.id, noeuds: v.nodes.map((x) => x.target.join(' ') + ' ' + x.failureSummary) }))));
}

// In the page: every message to a worker held until lacherEnvois(), then
// sent in its order. No file is read before: a worker reads it, or asks the
// page to, only once it has its message.
function retenirEnvois() {
  const envoyer = Worker.prototype.postMessage;
  const retenus = [];
  Worker.prototype.postMessage = function retenir(...args) {
    retenus.push([this, args]);
  };
  window.lacherEnvois = () => {
    Worker.prototype.postMessage = envoyer;
    for (const [travailleur, args] of retenus) envoyer.apply(travailleur, args);
  };
}

function etatDeLaPage() {
  const champ = document.getElementById('fichiers');
  const politique = document.querySelector('meta[http-equiv="Content-Security-Policy"]');
  let stockage;
  try {
    stockage = { cookies: document.cookie, local: localStorage.length, session: sessionStorage.length };
  } catch (e) {
    stockage = { cookies: '', local: 0, session: 0, refuse: String(e) };
  }
  return {
    etat: document.getElementById('texte-etat').textContent,
    fond: getComputedStyle(document.body).backgroundColor,
    // Captions of one result that overlap: none at any width.
    chevauchements: Array.from(document.querySelectorAll('.comparaison'), (c) => {
      const r = Array.from(c.querySelectorAll('figcaption'), (f) => f.getBoundingClientRect());
      return r.length === 2 && r[0].right > r[1].left && r[1].right > r[0].left && r[0].bottom > r[1].top &&
        r[1].bottom > r[0].top;
    }).filter(Boolean).length,
    largeurPage: document.documentElement.scrollWidth,
    largeurFenetre: document.documentElement.clientWidth,
    etiquette: champ.labels && champ.labels.length ? champ.labels[0].textContent : null,
    csp: politique ? politique.getAttribute('content') : null,
    stockage,
  };
}

async function principal() {
  const scenario = JSON.parse(fs.readFileSync(0, 'utf8'));
  const attente = scenario.attente || 300000;
  const moteur = scenario.moteur || 'chromium';
  if (scenario.clavier && moteur !== 'chromium') throw new Error('the keyboard scenario is Chromium\'s');
  const profil = fs.mkdtempSync(path.join(os.tmpdir(), 'filtre_bleu-' + moteur + '-'));
  const telechargements = scenario.telechargements || fs.mkdtempSync(path.join(os.tmpdir(), 'filtre_bleu-copies-'));
  const n = moteur === 'webkit' ? await parWebKit(scenario, profil, telechargements, attente)
    : await parPuppeteer(moteur, scenario, profil, telechargements, attente);
  const sortie = { moteur, envois: [] };
  try {
    const debut = Date.now();
    await n.aller(scenario.adresse || 'file://' + path.resolve(scenario.page));
    sortie.chargement = Date.now() - debut;
    sortie.pointesChargement = pointesMemoire(n.pid);
    if (scenario.pouls) await n.evaluer(battre);
    if (scenario.annonces) await n.evaluer(ecouterAnnonces);
    let nombre = 0;
    for (const envoi of scenario.envois || []) {
      const attendus = nombre + (Array.isArray(envoi) ? envoi.length : envoi.attendus);
      await n.evaluer(noterFin, attendus);
      const t0 = Date.now();
      if (!Array.isArray(envoi)) {
        // A folder dropped or chosen: its results, as many as it says.
        if (envoi.deposer) await n.deposer(envoi.deposer);
        else await n.choisirDossier(envoi.dossier);
        nombre = attendus;
        await attendreFin(n, nombre, attente);
        sortie.ignores = await n.evaluer(() => document.getElementById('ignores').textContent);
        sortie.envois.push({ millisecondes: await dureeJusquALaFin(n, t0) });
        continue;
      }
      const fichiers = envoi;
      const retires = fichiers.filter((f) => (scenario.retires || []).includes(f));
      // The batch stopped before its first file has run.
      const arret = scenario.arreter && nombre === 0;
      // Files gone from the disk once chosen, before the page has read any,
      // or a batch stopped: its messages to its workers held until then.
      if (retires.length || arret) await n.evaluer(retenirEnvois);
      if (scenario.clavier) await clavier(n.page, fichiers, attente, sortie);
      else await n.choisir(fichiers);
      for (const chemin of retires) fs.unlinkSync(chemin);
      if (arret) {
        await n.cliquer('#arreter', 0);
        sortie.focusApresArret = await n.evaluer(decrireFocus);
      }
      if (retires.length || arret) await n.evaluer(() => window.lacherEnvois());
      nombre += fichiers.length;
      if (scenario.etats) {
        sortie.etats = await etatsSuccessifs(n, scenario.etats, attente);
        continue;
      }
      await attendreFin(n, nombre, attente);
      sortie.envois.push({ millisecondes: await dureeJusquALaFin(n, t0) });
    }
    if (scenario.clavier && nombre > 0) await controlesAuClavier(n.page, sortie);
    if (scenario.annonces) {
      sortie.annonces = await n.evaluer(() => window.annoncesVues);
      if (n.arbre) sortie.arbre = await n.arbre();
    }
    if (scenario.cibles) {
      await n.cliquer('.resultat .mode button[aria-pressed]', 0); // the overlay, its slider
      sortie.cibles = await n.evaluer(cibles);
    }
    if (scenario.superposer) sortie.superposition = await superposer(n, scenario.superposer, attente);
    if (scenario.quitter) sortie.quitter = await quitter(n, attente);
    if (scenario.axe) sortie.axe = await juger(n, scenario.axe);
    sortie.resultats = await resultats(n, scenario, telechargements, attente);
    // The longest gap until every result has its pictures too.
    if (scenario.pouls) sortie.pouls = await n.evaluer(() => Math.round(window.pouls.plusLong));
    if (scenario.zip) sortie.zip = await zipper(n, scenario, telechargements, attente);
    sortie.couleurs = await n.evaluer(couleurs);
    Object.assign(sortie, await n.evaluer(etatDeLaPage));
    sortie.pointesMemoire = pointesMemoire(n.pid);
    sortie.pointeMemoire = sortie.pointesMemoire && sortie.pointesMemoire.length ? sortie.pointesMemoire[0].kio : null;
    if (scenario.capture) await n.capture(scenario.capture);
    if (scenario.effacer) sortie.apresEffacement = await effacer(n, attente);
  } finally {
    await n.fermer();
    fs.rmSync(profil, { recursive: true, force: true, maxRetries: 10 });
    if (!scenario.telechargements) fs.rmSync(telechargements, { recursive: true, force: true, maxRetries: 10 });
  }
  sortie.requetes = n.requetes;
  sortie.erreurs = n.erreurs;
  process.stdout.write(JSON.stringify(sortie));
}

// A driver's run (also tests/web/site.js's and reseau.js's): its failure on
// standard error, and an exit status that tells a start that failed.
function executer(principal) {
  principal().catch((e) => {
    process.stderr.write(String(e && e.stack || e) + '\n');
    process.exit(e instanceof PasDemarre ? DEMARRAGE : 1);
  });
}

if (require.main === module) executer(principal);
module.exports = { lancerChromium, lancerFirefox, repondreFichier, TYPES_DU_SITE, executer };
