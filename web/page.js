// The page: the files chosen, dropped or shared go to the queue (lot.js),
// each result shown by vue.js; the copies not yet saved make leaving ask
// first; served as the site, the service worker keeps it for offline use.
const choix = document.getElementById('fichiers');

// ---------------------------------------------------------------- the choice, the drop, the site

travailleur = creerTravailleur();
if (travailleur === null) panne('travailleur');

choix.addEventListener('change', () => {
  prendre({ images: Array.from(choix.files, (fichier) => ({ fichier, chemin: '' })), ignores: [], illisibles: [],
    dossier: false });
  choix.value = '';
});

// A whole folder, where the engine has a folder picker.
const choixDossier = document.getElementById('dossier');
if ('webkitdirectory' in choixDossier) document.getElementById('choix-dossier').hidden = false;
choixDossier.addEventListener('change', () => {
  prendre(duDossierChoisi(choixDossier.files));
  choixDossier.value = '';
});

// The files of a choice to the queue; what a folder held that is no image
// said in one line, and a folder with no image said so.
const ignores = document.getElementById('ignores');
function prendre({ images, ignores: laisses, illisibles, dossier }) {
  const lignes = (illisibles.length ? [ligneIllisibles(illisibles)] : [])
    .concat(laisses.length ? [ligneIgnores(laisses)] : []);
  ignores.hidden = lignes.length === 0;
  ignores.textContent = lignes.join(' ');
  lignes.forEach(annoncer);
  if (images.length === 0 && dossier && illisibles.length === 0) {
    const ligne = 'Aucune image dans ce dossier.';
    dire(ligne);
    annoncer(ligne);
    return;
  }
  lancer(images.map((i) => i.fichier), images.map((i) => i.chemin));
}

// Files dropped anywhere on the page.
document.addEventListener('dragover', (e) => {
  e.preventDefault();
  document.body.classList.add('survol');
});
document.addEventListener('dragleave', (e) => {
  if (e.relatedTarget === null) document.body.classList.remove('survol');
});
document.addEventListener('drop', (e) => {
  e.preventDefault();
  document.body.classList.remove('survol');
  if (!e.dataTransfer || e.dataTransfer.files.length === 0) return;
  duDepot(e.dataTransfer).then(prendre);
});

// Served as the site (the page then names its manifest): the service worker
// keeps the site for offline use, and hands over the images shared to it,
// each run as a chosen file. Opened from a file, the page registers nothing.
function servirLeSite() {
  if (!document.querySelector('link[rel="manifest"]') || !('serviceWorker' in navigator) ||
    !/^https?:$/.test(location.protocol)) return;
  navigator.serviceWorker.register('service.js').catch(() => {});
  // A page that a worker already served, taken over by a newer release's:
  // the newer page shows at the next load, and the user may load it now.
  if (navigator.serviceWorker.controller) {
    navigator.serviceWorker.addEventListener('controllerchange', nouvelleVersion, { once: true });
  }
  const numero = Number(new URLSearchParams(location.search).get('partage'));
  if (!numero) return;
  history.replaceState(null, '', location.pathname);
  // A worker that has lost the files (stopped since the share) never
  // answers: the page does not wait for it for ever.
  const perdu = setTimeout(() => attendrePartage([]), ATTENTE_PARTAGE);
  navigator.serviceWorker.addEventListener('message', (e) => {
    if (!e.data || e.data.partage !== numero) return;
    clearTimeout(perdu);
    attendrePartage(e.data.fichiers);
  });
  navigator.serviceWorker.ready.then(() => {
    if (navigator.serviceWorker.controller) navigator.serviceWorker.controller.postMessage({ partage: numero });
  });
}

function nouvelleVersion() {
  const ligne = element('p', { id: 'nouvelle-version', role: 'status' }, 'Une nouvelle version est prête. ');
  const bouton = element('button', { type: 'button' }, 'La charger');
  bouton.addEventListener('click', () => location.reload());
  ligne.append(bouton);
  document.querySelector('header').append(ligne);
}

// Any site can send files to the share target's address, not only the
// user's own share menu: they wait, named, until the user asks for them.
const ATTENTE_PARTAGE = 10000;
let partageVu = false;
function attendrePartage(fichiers) {
  if (partageVu) return;
  partageVu = true;
  const zone = element('section', { id: 'partage', 'aria-labelledby': 'titre-partage' });
  zone.append(element('h2', { id: 'titre-partage' }, 'Fichiers partagés'));
  if (fichiers.length === 0) {
    zone.append(element('p', {}, 'Le partage n\'a apporté aucun fichier. Choisir les images ci-dessus.'));
    document.getElementById('choix').after(zone);
    return;
  }
  const n = fichiers.length;
  zone.append(element('p', {}, n === 1 ? '1 fichier partagé attend :' : n + ' fichiers partagés attendent :'));
  const liste = element('ul');
  for (const f of fichiers) liste.append(element('li', {}, f.name));
  const bouton = element('button', { type: 'button', class: 'filtrer-partage' },
    n === 1 ? 'Filtrer l\'image partagée' : 'Filtrer les ' + n + ' images partagées');
  // The results take the focus that the button, gone with its zone, had.
  bouton.addEventListener('click', () => {
    zone.remove();
    const suivis = lancer(fichiers);
    if (suivis.length > 0) suivis[0].article.querySelector('h3').focus();
  });
  const ligne = element('p');
  ligne.append(bouton);
  zone.append(liste, ligne);
  document.getElementById('choix').after(zone);
}
servirLeSite();
