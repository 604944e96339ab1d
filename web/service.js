// The site's service worker: keeps the site's own files, and nothing else,
// in a cache named by the version, so that the page opens and works with no
// network after one visit; a newer version at the same address takes over
// at the next visit or reload, and the older caches go. Images shared to the
// site (its manifest's share target) are handed to the page that the share
// opens, from this worker's memory: none is written anywhere, and the page
// runs none until the user asks.
'use strict';

const VERSION = '@VERSION@';
const CACHE = 'filtre_bleu-' + VERSION;
const FICHIERS = @FICHIERS@;

self.addEventListener('install', (e) => {
  e.waitUntil(caches.open(CACHE).then((c) => c.addAll(FICHIERS)).then(() => self.skipWaiting()));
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

// The site's own files: from the network while there is one, so that a new
// release shows at once; else from the cache. Nothing else passes here.
self.addEventListener('fetch', (e) => {
  const url = new URL(e.request.url);
  if (url.origin !== self.location.origin) return;
  if (e.request.method === 'POST' && url.pathname === new URL('./partage', self.registration.scope).pathname) {
    e.respondWith(recevoirPartage(e.request));
    return;
  }
  if (e.request.method !== 'GET') return;
  e.respondWith(fetch(e.request).catch(() => caches.open(CACHE)
    .then((c) => c.match(e.request, { ignoreSearch: true }))
    .then((r) => r || Response.error())));
});
