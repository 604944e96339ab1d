// The site's service worker: keeps the site's own files, and nothing else,
// in a cache named by the version, and answers from it first, so that
// after one visit the page opens at once whatever the network does: none,
// one that stalls, or one that answers with an error or a page of its own
// (a school's filter, a hotel's portal). A newer release is fetched in the
// background by the browser's own check of this file: it takes over at the
// next load, and the older caches go. Images shared to the site (its
// manifest's share target) are handed to the page that the share opens,
// from this worker's memory: none is written anywhere, and the page runs
// none until the user asks.
'use strict';

const VERSION = '@VERSION@';
const CACHE = 'filtre_bleu-' + VERSION;
const FICHIERS = @FICHIERS@;
// What the page of this very release says of itself: another page with a
// 200 (a portal's) is never kept in its place.
const MARQUE = 'filtre_bleu ' + VERSION + '<';

// One of the site's files as this release has it: a good answer from the
// site itself, never a redirect elsewhere, and for a page, this release's.
async function verifier(requete, reponse) {
  const url = new URL(reponse.url || requete.url);
  if (!reponse.ok || reponse.type !== 'basic' || url.origin !== self.location.origin) {
    throw new Error('not the site\'s own answer for ' + requete.url);
  }
  const type = reponse.headers.get('Content-Type') || '';
  if (type.startsWith('text/html') && !(await reponse.clone().text()).includes(MARQUE)) {
    throw new Error('not this release\'s page: ' + requete.url);
  }
  return reponse;
}

// All of this release's files, or none: a failed install leaves no cache
// half filled, and the release before stays in place.
self.addEventListener('install', (e) => {
  e.waitUntil(caches.open(CACHE).then((c) => Promise.all(FICHIERS.map(async (f) => {
    const requete = new Request(f, { cache: 'reload' });
    await c.put(requete, await verifier(requete, await fetch(requete)));
  }))).then(() => self.skipWaiting(), (erreur) => caches.delete(CACHE).then(() => { throw erreur; })));
});

self.addEventListener('activate', (e) => {
  e.waitUntil(caches.keys()
    .then((noms) => Promise.all(noms.filter((n) => n.startsWith('filtre_bleu-') && n !== CACHE)
      .map((n) => caches.delete(n))))
    .then(() => self.clients.claim()));
});

// Files shared, waiting for the page that the share opens to ask for them.
const partages = new Map(); // number -> [File]
let prochainPartage = 1;

async function recevoirPartage(requete) {
  const numero = prochainPartage++;
  try {
    const formulaire = await requete.formData();
    // A form sent with no file chosen still holds one part, nameless and empty.
    partages.set(numero, formulaire.getAll('images').filter((f) => f instanceof File && (f.name !== '' || f.size > 0)));
  } catch (e) {
    partages.set(numero, []);
  }
  return Response.redirect('./?partage=' + numero, 303);
}

self.addEventListener('message', (e) => {
  const numero = e.data && e.data.partage;
  if (!numero || !e.source) return;
  const fichiers = partages.get(numero) || [];
  partages.delete(numero);
  e.source.postMessage({ partage: numero, fichiers });
});

// The site's own files from this release's cache; a page of the site (a
// navigation, whatever its query) is its index.html. Anything else of the
// site goes to the network as it would without this worker, and is kept
// nowhere.
self.addEventListener('fetch', (e) => {
  const url = new URL(e.request.url);
  if (url.origin !== self.location.origin) return;
  if (e.request.method === 'POST' && url.pathname === new URL('./partage', self.registration.scope).pathname) {
    e.respondWith(recevoirPartage(e.request));
    return;
  }
  if (e.request.method !== 'GET') return;
  e.respondWith(caches.open(CACHE).then(async (c) => {
    const gardee = await c.match(e.request, { ignoreSearch: true }) ||
      (e.request.mode === 'navigate' ? await c.match('./') : undefined);
    return gardee || fetch(e.request);
  }));
});
