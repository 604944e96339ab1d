// Makes the page, one self-contained file: web/page.html with its style,
// its script, the worker's, and the program (its loader, and its WebAssembly
// as base64). The Content-Security-Policy allows that script and style by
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

const style = lire(path.join(web, 'page.css'));
const page = lire(path.join(web, 'page.js'));
const programme = lire(chargeur);
const travail = lire(path.join(web, 'travail.js'));
const programmeWasm = fs.readFileSync(wasm).toString('base64');
for (const [nom, texte] of [['the loader', programme], ['travail.js', travail], ['page.js', page]]) {
  if (/<\/script/i.test(texte)) throw new Error(nom + ' holds </script, which would end its element');
}
if (!/^[0-9A-Za-z.+-]+$/.test(version || '')) throw new Error('the version must be given, as plain text');

const ICONES = [192, 512];

function politique(duSite) {
  const soi = duSite ? " 'self'" : '';
  return [
    "default-src 'none'",
    'script-src ' + hache(page) + " 'wasm-unsafe-eval'",
    'worker-src blob:' + soi,
    'style-src ' + hache(style),
    'img-src blob:' + soi,
    ...(duSite ? ["manifest-src 'self'"] : []),
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
}

function faire(duSite) {
  const morceaux = {
    '@CSP@': politique(duSite),
    '@TETE@': duSite ? '<link rel="manifest" href="manifest.webmanifest">\n' +
      '<link rel="icon" href="icone-192.png" sizes="192x192" type="image/png">\n' +
      '<meta name="theme-color" content="#0b4f9c">' : '',
    '@VERSION@': version,
    '@STYLE@': style,
    '@PROGRAMME@': programme,
    '@TRAVAIL@': travail,
    '@WASM@': programmeWasm,
    '@PAGE@': page,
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
  const icones = ICONES.map((t) => 'icone-' + t + '.png');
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
    icons: ICONES.map((t) => ({ src: 'icone-' + t + '.png', sizes: t + 'x' + t, type: 'image/png', purpose: 'any' })),
    share_target: {
      action: './partage',
      method: 'POST',
      enctype: 'multipart/form-data',
      params: { files: [{ name: 'images', accept: ['image/*', '.bmp', '.BMP', '.dib'] }] },
    },
  };
  fs.writeFileSync(path.join(site, 'manifest.webmanifest'), JSON.stringify(manifeste, null, 2) + '\n');
  const fichiers = ['./', 'index.html', 'manifest.webmanifest', ...icones];
  const service = lire(path.join(web, 'service.js'))
    .replace('@VERSION@', () => version)
    .replace('@FICHIERS@', () => JSON.stringify(fichiers));
  if (/@[A-Z]+@/.test(service)) throw new Error('service.js holds a mark left unfilled');
  fs.writeFileSync(path.join(site, 'service.js'), service);
}
