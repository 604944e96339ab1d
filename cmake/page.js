// Makes the page, one self-contained file: web/page.html with its style,
// its script, the worker's (each after web/textes.js and the program's
// names and refusal, read from main.cpp), and the program (its loader, and
// its WebAssembly as base64). The Content-Security-Policy allows that script and style by
// their hashes, WebAssembly, a worker from the page's own blob, pictures
// from blobs, and nothing else: no request can leave the page.
//
// With SITE_FOLDER, also the site to put on a static host, one row of SITE
// below a file: the same page as index.html, which names its manifest and
// its icon, the manifest, the service worker that keeps the site's files
// for offline use, and the icons. Its policy allows those from the site
// itself ('self'), and nothing more.
// What the page ships from npm (cmake/page-npm, pinned by its lockfile) is
// read from NODE_MODULES, each file with its licence before it.
//   node cmake/page.js WEB_FOLDER LOADER.js PROGRAM.wasm OUTPUT.html VERSION NODE_MODULES [SITE_FOLDER]
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const [web, chargeur, wasm, sortie, version, bibliotheques, site] = process.argv.slice(2);
const lire = (nom) => fs.readFileSync(nom, 'utf8');
// web/'s files, each read through here, for the end's check that none is
// left out of the page and the site.
const luDeWeb = new Set();
const deWeb = (nom, codage = 'utf8') => {
  luDeWeb.add(nom);
  return fs.readFileSync(path.join(web, nom), codage);
};
// A file of an npm package, after its name, version and licence, as a
// comment that minifiers keep (/*!).
function deNpm(paquet, fichier) {
  const dossier = path.join(bibliotheques, paquet);
  const { version: sa } = JSON.parse(lire(path.join(dossier, 'package.json')));
  const licence = lire(path.join(dossier, 'LICENSE')).replace(/\*\//g, '* /');
  return '/*! ' + paquet + ' ' + sa + ', from npm\n' + licence + '*/\n' + lire(path.join(dossier, fichier)) + '\n';
}
const hache = (texte) => "'sha256-" + crypto.createHash('sha256').update(texte, 'utf8').digest('base64') + "'";

// The program's facts that the page and its worker match, from main.cpp
// itself, so that a changed name or line cannot leave the page behind.
function faitsDuProgramme(source) {
  // Each fact is read from one line of main.cpp: a row whose start is
  // there but not its text is said so, not merely "not found".
  const trouver = (motif, quoi, debut) => {
    const m = motif.exec(source);
    if (m) return m[1];
    const ligne = source.split('\n').findIndex((l) => l.includes(debut));
    const pourquoi = ligne < 0 ? ' not found'
      : ' not read at line ' + (ligne + 1) + ': it must stand whole on that line, as ' + motif.source;
    throw new Error('main.cpp: ' + quoi + pourquoi + '; cmake/page.js reads it for web/page.js and web/travail.js');
  };
  const entree = trouver(/static char infilename\[\d+\] = "([^"]+)";/, 'infilename', 'char infilename[');
  const sortie = trouver(/static char outfilename\[\d+\] = "([^"]+)";/, 'outfilename', 'char outfilename[');
  const ligne = trouver(/\{AUTRE_FORMAT, REFUS, true, 1, "(@[^"#]*)#/,
    'the AUTRE_FORMAT row of messages_verdicts (its @ and its #)', '{AUTRE_FORMAT,');
  return { entree, sortie, autreFormat: 'erreur : ' + entree + ligne.slice(1) };
}
const faits = faitsDuProgramme(lire(path.join(web, '..', 'main.cpp')));
const partage = "'use strict';\nconst PROGRAMME = " + JSON.stringify(faits) + ';\n' + deWeb('textes.js');

const style = deWeb('page.css');
// The photos' code, in the page and as its worker.
const photo = deWeb('photo.js');
// The page's own files, each a concern, in this order: each may use what
// those before it declare at their top, and page.js, last, starts it.
const PAGE = ['vue.js', 'conversion.js', 'lot.js', 'archive.js', 'dossier.js', 'page.js'];
const page = partage + photo + PAGE.map((nom) => deWeb(nom)).join('');
const travailPhotos = partage + photo;
const programme = lire(chargeur);
const travail = partage + deWeb('travail.js');
// The archive's worker: fflate's streaming zip, then ours.
const travailZip = deNpm('fflate', 'umd/index.js') + deWeb('zip.js');
const travailApercus = "'use strict';\n" + deWeb('apercu.js');
const programmeWasm = fs.readFileSync(wasm).toString('base64');
for (const [nom, texte] of [['the loader', programme], ['travail.js', travail], ['page.js', page],
  ['photo.js', travailPhotos], ['zip.js', travailZip], ['apercu.js', travailApercus]]) {
  if (/<\/script/i.test(texte)) throw new Error(nom + ' holds </script, which would end its element');
}
if (!/^[0-9A-Za-z.+-]+$/.test(version || '')) throw new Error('the version must be given, as plain text');

// What a search engine, or a link shared in a message, shows under the title.
const DESCRIPTION = 'Une copie de vos images BMP passée au filtre bleu, faite dans le navigateur : ' +
  'le bleu et le vert au maximum, le rouge tel qu\'il était. Aucune image n\'est envoyée.';

// The page opened from a file holds everything; the site's page names its
// files, each fetched once and then kept by the service worker: its script,
// the worker's (the program's loader and travail.js), and the program,
// compiled as it streams in.
function politique(duSite) {
  return [
    "default-src 'none'",
    'script-src ' + (duSite ? "'self'" : hache(page)) + " 'wasm-unsafe-eval'",
    'worker-src ' + (duSite ? "'self'" : 'blob:'),
    ...(duSite ? ["connect-src 'self'"] : []),
    'style-src ' + hache(style),
    'img-src blob:' + (duSite ? " 'self'" : ''),
    ...(duSite ? ["manifest-src 'self'"] : []),
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
}

const SCRIPTS_DU_FICHIER = '<script type="text/plain" id="programme">@PROGRAMME@</script>\n' +
  '<script type="text/plain" id="travailleur">@TRAVAIL@</script>\n' +
  '<script type="text/plain" id="photo">@PHOTO@</script>\n' +
  '<script type="text/plain" id="zip">@ZIP@</script>\n' +
  '<script type="text/plain" id="apercu">@APERCU@</script>\n' +
  '<script type="text/plain" id="wasm">@WASM@</script>\n' +
  '<script>@PAGE@</script>';
const SCRIPTS_DU_SITE = '<script src="page.js"></script>';

function faire(duSite) {
  const morceaux = {
    '@SCRIPTS@': duSite ? SCRIPTS_DU_SITE : SCRIPTS_DU_FICHIER,
    '@CSP@': politique(duSite),
    '@DESCRIPTION@': DESCRIPTION,
    '@TETE@': duSite ? '<link rel="manifest" href="manifest.webmanifest">\n' +
      '<link rel="icon" href="icone-192.png" sizes="192x192" type="image/png">\n' +
      '<meta name="theme-color" content="#0b4f9c" media="(prefers-color-scheme: light)">\n' +
      '<meta name="theme-color" content="#121212" media="(prefers-color-scheme: dark)">' : '',
    '@VERSION@': version,
    '@ENTREE@': faits.entree,
    '@STYLE@': style,
    ...(duSite ? {} : { '@PROGRAMME@': programme, '@TRAVAIL@': travail, '@PHOTO@': travailPhotos, '@ZIP@': travailZip, '@APERCU@': travailApercus,
      '@WASM@': programmeWasm, '@PAGE@': page }),
  };
  let html = deWeb('page.html');
  for (const [marque, texte] of Object.entries(morceaux)) {
    if (html.split(marque).length !== 2) throw new Error('page.html must hold ' + marque + ' once');
    html = html.replace(marque, () => texte);
  }
  return html;
}

// The site's manifest: what a phone shows once the site is installed.
const MANIFESTE = {
  name: 'filtre_bleu : le filtre bleu de vos images',
  short_name: 'filtre_bleu',
  description: 'Une copie de vos images passée au filtre bleu, faite dans le navigateur : rien n\'est envoyé.',
  lang: 'fr',
  dir: 'ltr',
  id: './',
  start_url: './',
  scope: './',
  display: 'standalone',
  background_color: '#ffffff',
  theme_color: '#0b4f9c',
  icons: [
    { src: 'icone-192.png', sizes: '192x192', type: 'image/png', purpose: 'any' },
    { src: 'icone-512.png', sizes: '512x512', type: 'image/png', purpose: 'any' },
    // Android cuts its own shape out of this one: its drawing within the
    // central safe circle, its sky full-bleed (script/make-sample).
    { src: 'icone-masquable-512.png', sizes: '512x512', type: 'image/png', purpose: 'maskable' },
  ],
  share_target: {
    action: './partage',
    method: 'POST',
    enctype: 'multipart/form-data',
    params: { files: [{ name: 'images', accept: ['image/*', '.bmp', '.BMP', '.dib'] }] },
  },
};

// The site, one row a file: its name, and what makes its bytes from that
// name. The service worker keeps every row in its cache (and './', which
// is index.html) and nothing else; service.js itself is the browser's to
// fetch. A page (.html) must carry the release's mark, <p
// class="version">filtre_bleu @VERSION@</p>: the build stops without it. The
// tests take the site's files from these rows, and check the documents'
// lists of them against them.
const SITE = [
  ['index.html', () => faire(true)],
  ['manifest.webmanifest', () => JSON.stringify(MANIFESTE, null, 2) + '\n'],
  ['page.js', () => page],
  ['travail.js', () => programme + '\n' + travail],
  ['photo.js', () => travailPhotos],
  ['zip.js', () => travailZip],
  ['apercu.js', () => travailApercus],
  ['filtre_bleu.wasm', () => fs.readFileSync(wasm)],
  ['icone-192.png', (nom) => deWeb(nom, null)],
  ['icone-512.png', (nom) => deWeb(nom, null)],
  ['icone-masquable-512.png', (nom) => deWeb(nom, null)],
];

fs.writeFileSync(sortie, faire(false));

if (site) {
  fs.rmSync(site, { recursive: true, force: true });
  fs.mkdirSync(site, { recursive: true });
  const fichiers = new Map(SITE.map(([nom, faire]) => [nom, faire(nom)]));
  for (const icone of MANIFESTE.icons) {
    if (!fichiers.has(icone.src)) throw new Error('cmake/page.js: the manifest\'s icon ' + icone.src + ' is no row of SITE');
  }
  // The service worker keeps of a page only this release's, by its mark.
  const marque = 'filtre_bleu ' + version + '<';
  for (const [nom, contenu] of fichiers) {
    if (nom.endsWith('.html') && !String(contenu).includes(marque)) {
      throw new Error('site/' + nom + ' lacks the release mark "' + marque + '" that web/service.js (MARQUE) ' +
        'demands of every page it keeps: put <p class="version">filtre_bleu @VERSION@</p> in web/' +
        (nom === 'index.html' ? 'page.html' : nom));
    }
    fs.writeFileSync(path.join(site, nom), contenu);
  }
  const service = deWeb('service.js')
    .replace('@VERSION@', () => version)
    .replace('@FICHIERS@', () => JSON.stringify(['./', ...fichiers.keys()]));
  if (/@[A-Z]+@/.test(service)) throw new Error('service.js holds a mark left unfilled');
  fs.writeFileSync(path.join(site, 'service.js'), service);
  // Every file of web/ goes into the page or the site: one that nothing
  // read is a row forgotten.
  const oublies = fs.readdirSync(web).filter((nom) => !luDeWeb.has(nom));
  if (oublies.length) {
    throw new Error('web/' + oublies.join(', web/') + ': in no row of SITE in cmake/page.js, and no part of the page; ' +
      'a file of the site is one row there');
  }
}
