// Makes the page, one self-contained file: web/page.html with its style,
// its script, the worker's (each after web/textes.js and the program's
// names and refusal, read from main.cpp), and the program (its loader, and
// its WebAssembly as base64). The Content-Security-Policy allows that script and style by
// their hashes, WebAssembly, a worker from the page's own blob, pictures
// from blobs, and nothing else: no request can leave the page.
//
// With SITE, also the site to put on a static host: the same page as
// index.html, which names its manifest and its icon, the manifest, the
// service worker that keeps the site's files for offline use, and the
// icons. Its policy allows those from the site itself ('self'), and nothing
// more.
//   node cmake/page.js WEB_FOLDER LOADER.js PROGRAM.wasm OUTPUT.html VERSION [SITE_FOLDER]
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const [web, chargeur, wasm, sortie, version, site] = process.argv.slice(2);
const lire = (nom) => fs.readFileSync(nom, 'utf8');
const hache = (texte) => "'sha256-" + crypto.createHash('sha256').update(texte, 'utf8').digest('base64') + "'";

// The program's facts that the page and its worker match, from main.cpp
// itself, so that a changed name or line cannot leave the page behind.
function faitsDuProgramme(source) {
  const trouver = (motif, quoi) => {
    const m = motif.exec(source);
    if (!m) throw new Error('main.cpp: ' + quoi + ' not found; cmake/page.js reads it for web/page.js and web/travail.js');
    return m[1];
  };
  const entree = trouver(/static char infilename\[\d+\] = "([^"]+)";/, 'infilename');
  const sortie = trouver(/static char outfilename\[\d+\] = "([^"]+)";/, 'outfilename');
  const ligne = trouver(/\{AUTRE_FORMAT, REFUS, true, 1, "(@[^"#]*)#/, "the AUTRE_FORMAT row of messages_verdicts (its @ and its #)");
  return { entree, sortie, autreFormat: 'erreur : ' + entree + ligne.slice(1) };
}
const faits = faitsDuProgramme(lire(path.join(web, '..', 'main.cpp')));
const partage = "'use strict';\nconst PROGRAMME = " + JSON.stringify(faits) + ';\n' + lire(path.join(web, 'textes.js'));

const style = lire(path.join(web, 'page.css'));
// The photos' code, in the page and as its worker.
const photo = lire(path.join(web, 'photo.js'));
const page = partage + photo + lire(path.join(web, 'page.js'));
const travailPhotos = partage + photo;
const programme = lire(chargeur);
const travail = partage + lire(path.join(web, 'travail.js'));
const programmeWasm = fs.readFileSync(wasm).toString('base64');
for (const [nom, texte] of [['the loader', programme], ['travail.js', travail], ['page.js', page],
  ['photo.js', travailPhotos]]) {
  if (/<\/script/i.test(texte)) throw new Error(nom + ' holds </script, which would end its element');
}
if (!/^[0-9A-Za-z.+-]+$/.test(version || '')) throw new Error('the version must be given, as plain text');

const ICONES = [192, 512];
// Android's own shape is cut out of this one: its drawing within the
// central safe circle, its sky full-bleed (script/make-sample).
const MASQUABLE = 'icone-masquable-512.png';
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
      '<meta name="theme-color" content="#0b4f9c">' : '',
    '@VERSION@': version,
    '@ENTREE@': faits.entree,
    '@STYLE@': style,
    ...(duSite ? {} : { '@PROGRAMME@': programme, '@TRAVAIL@': travail, '@PHOTO@': travailPhotos,
      '@WASM@': programmeWasm, '@PAGE@': page }),
  };
  let html = lire(path.join(web, 'page.html'));
  for (const [marque, texte] of Object.entries(morceaux)) {
    if (html.split(marque).length !== 2) throw new Error('page.html must hold ' + marque + ' once');
    html = html.replace(marque, () => texte);
  }
  return html;
}

fs.writeFileSync(sortie, faire(false));

if (site) {
  fs.rmSync(site, { recursive: true, force: true });
  fs.mkdirSync(site, { recursive: true });
  fs.writeFileSync(path.join(site, 'index.html'), faire(true));
  const icones = [...ICONES.map((t) => 'icone-' + t + '.png'), MASQUABLE];
  for (const icone of icones) fs.copyFileSync(path.join(web, icone), path.join(site, icone));
  const manifeste = {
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
    icons: [...ICONES.map((t) => ({ src: 'icone-' + t + '.png', sizes: t + 'x' + t, type: 'image/png', purpose: 'any' })),
      { src: MASQUABLE, sizes: '512x512', type: 'image/png', purpose: 'maskable' }],
    share_target: {
      action: './partage',
      method: 'POST',
      enctype: 'multipart/form-data',
      params: { files: [{ name: 'images', accept: ['image/*', '.bmp', '.BMP', '.dib'] }] },
    },
  };
  fs.writeFileSync(path.join(site, 'manifest.webmanifest'), JSON.stringify(manifeste, null, 2) + '\n');
  fs.writeFileSync(path.join(site, 'page.js'), page);
  fs.writeFileSync(path.join(site, 'travail.js'), programme + '\n' + travail);
  fs.writeFileSync(path.join(site, 'photo.js'), travailPhotos);
  fs.writeFileSync(path.join(site, 'filtre_bleu.wasm'), fs.readFileSync(wasm));
  const fichiers = ['./', 'index.html', 'manifest.webmanifest', 'page.js', 'travail.js', 'photo.js', 'filtre_bleu.wasm',
    ...icones];
  const service = lire(path.join(web, 'service.js'))
    .replace('@VERSION@', () => version)
    .replace('@FICHIERS@', () => JSON.stringify(fichiers));
  if (/@[A-Z]+@/.test(service)) throw new Error('service.js holds a mark left unfilled');
  fs.writeFileSync(path.join(site, 'service.js'), service);
}
