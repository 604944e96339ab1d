// Makes the page, one self-contained file: web/page.html with its style,
// its script, the worker's, and the program (its loader, and its WebAssembly
// as base64). The Content-Security-Policy allows that script and style by
// their hashes, WebAssembly, a worker from the page's own blob, pictures
// from blobs, and nothing else: no request can leave the page.
//   node cmake/page.js WEB_FOLDER LOADER.js PROGRAM.wasm OUTPUT.html
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const [web, chargeur, wasm, sortie] = process.argv.slice(2);
const lire = (nom) => fs.readFileSync(nom, 'utf8');
const hache = (texte) => "'sha256-" + crypto.createHash('sha256').update(texte, 'utf8').digest('base64') + "'";

const style = lire(path.join(web, 'page.css'));
const page = lire(path.join(web, 'page.js'));
const programme = lire(chargeur);
const travail = lire(path.join(web, 'travail.js'));
for (const [nom, texte] of [['the loader', programme], ['travail.js', travail], ['page.js', page]]) {
  if (/<\/script/i.test(texte)) throw new Error(nom + ' holds </script, which would end its element');
}
const csp = [
  "default-src 'none'",
  'script-src ' + hache(page) + " 'wasm-unsafe-eval'",
  'worker-src blob:',
  'style-src ' + hache(style),
  'img-src blob:',
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');
const morceaux = {
  '@CSP@': csp,
  '@STYLE@': style,
  '@PROGRAMME@': programme,
  '@TRAVAIL@': travail,
  '@WASM@': fs.readFileSync(wasm).toString('base64'),
  '@PAGE@': page,
};
let html = lire(path.join(web, 'page.html'));
for (const [marque, texte] of Object.entries(morceaux)) {
  if (html.split(marque).length !== 2) throw new Error('page.html must hold ' + marque + ' once');
  html = html.replace(marque, () => texte);
}
fs.writeFileSync(sortie, html);
