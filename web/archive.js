// The copies the page holds: each one's link, one .zip of them all (made
// by the archive's worker, zip.js), the copies not yet saved, which make
// leaving the page ask first, and the clearing of every result, which
// gives their memory back.

const zoneCopies = document.getElementById('copies');
const boutonZip = document.getElementById('tout-telecharger');
const boutonEffacer = document.getElementById('effacer');
const texteArchive = document.getElementById('texte-archive');

// { nom, chemin, copie, lien }: the copy's download name, the folder it
// came from ("classe/sortie/", or ""), its bytes and its link.
const copies = [];
// The links of copies not yet downloaded, by the link or by a zip.
const aTelecharger = new Set();
// Every blob: address the results made, given back when they are cleared.
const adresses = [];

function adresse(blob) {
  const url = URL.createObjectURL(blob);
  adresses.push(url);
  return url;
}

function garderCopie(copie) {
  copies.push(copie);
  aTelecharger.add(copie.lien);
  copie.lien.addEventListener('click', () => aTelecharger.delete(copie.lien));
  montrerCopies();
}

// The zip, once two copies or more are ready; the clearing, once there is a
// result and no file is waiting.
function montrerCopies() {
  const resultatsVus = resultats.querySelector('article') !== null;
  zoneCopies.hidden = !resultatsVus;
  boutonZip.hidden = copies.length < 2;
  boutonEffacer.hidden = enCours.size > 0;
}

addEventListener('beforeunload', (e) => {
  if (aTelecharger.size === 0) return;
  e.preventDefault();
  e.returnValue = '';
});

// ---------------------------------------------------------------- one zip of every copy

const NOM_ZIP = 'images_bleues.zip';
const MIO = 1048576;
let archiviste = null;
let prochainZip = 1;
let lienZip = null;

function dirArchive(texte) {
  texteArchive.textContent = texte;
}

// The zip of the copies there are now: its link replaces the one before,
// and its download starts at once.
boutonZip.addEventListener('click', () => {
  if (archiviste !== null) return;
  const entrees = copies.map(({ nom, chemin, copie }) => ({ nom: chemin + nom, copie }));
  const pour = copies.slice();
  try {
    archiviste = travailleurDe('zip.js', 'zip');
  } catch (e) {
    archiviste = null;
  }
  if (archiviste === null) {
    dirArchive(RATE_ZIP);
    annoncer(RATE_ZIP);
    return;
  }
  const id = prochainZip++;
  const t = archiviste;
  boutonZip.disabled = true;
  dirArchive('Préparation du zip : 0 copie sur ' + entrees.length + '…');
  const fin = (ligne) => {
    t.terminate();
    archiviste = null;
    boutonZip.disabled = false;
    dirArchive(ligne);
    annoncer(ligne);
  };
  t.onerror = (e) => {
    e.preventDefault();
    fin(RATE_ZIP);
  };
  t.onmessage = (e) => {
    const r = e.data;
    if (r.id !== id) return;
    if (r.lire !== undefined) {
      entrees[r.lire].copie.slice(r.debut, r.fin).arrayBuffer().then((octets) => {
        if (archiviste === t) t.postMessage({ id, octets }, [octets]);
      }, () => fin(RATE_ZIP));
      return;
    }
    if (r.faites !== undefined) {
      dirArchive('Préparation du zip : ' + r.faites + (r.faites > 1 ? ' copies' : ' copie') + ' sur ' +
        entrees.length + '…');
      return;
    }
    if (!r.archive) {
      fin(r.echec === 'trop' ? TROP_POUR_ZIP : RATE_ZIP);
      return;
    }
    if (lienZip !== null) {
      URL.revokeObjectURL(lienZip.href);
      lienZip.remove();
    }
    const nom = nomLibre([NOM_ZIP]);
    lienZip = element('a', { href: adresse(r.archive), download: nom, class: 'archive' },
      'Télécharger ' + nom + ' à nouveau');
    boutonZip.after(lienZip);
    for (const c of pour) aTelecharger.delete(c.lien);
    lienZip.click();
    fin('Le zip « ' + nom + ' » est prêt : ' + pour.length + ' copies, ' + enMio(r.archive.size) +
      ' ; son téléchargement commence.');
  };
  t.postMessage({ id, entrees });
});

const RATE_ZIP = 'Le navigateur n\'a pas pu faire le zip : télécharger chaque copie par son lien, ou ' +
  'réessayer dans un autre navigateur.';
const TROP_POUR_ZIP = 'Les copies passent ensemble 4 Gio, la limite d\'un zip : les télécharger chacune par son ' +
  'lien, ou en effacer une partie.';

function enMio(octets) {
  return (octets / MIO).toLocaleString('fr-FR', { maximumFractionDigits: 1 }) + ' Mio';
}

// ---------------------------------------------------------------- clearing the results

// Every result goes, and with it what the page held for it: its copy, its
// pictures, its addresses. Copies not yet saved are asked about first.
boutonEffacer.addEventListener('click', () => {
  if (enCours.size > 0) return;
  const n = aTelecharger.size;
  if (n > 0 && !confirm(n === 1 ? 'Une copie n\'est pas encore téléchargée. Effacer quand même ?'
    : n + ' copies ne sont pas encore téléchargées. Les effacer quand même ?')) return;
  if (archiviste !== null) archiviste.terminate();
  archiviste = null;
  boutonZip.disabled = false;
  for (const a of resultats.querySelectorAll('article')) a.remove();
  adresses.splice(0).forEach((url) => URL.revokeObjectURL(url));
  copies.length = 0;
  aTelecharger.clear();
  nomsDonnes.clear();
  lienZip = null;
  dirArchive('');
  aucun.hidden = false;
  effacerApercus();
  montrerCopies();
  etat.focus();
  const ligne = 'Résultats effacés.';
  dire(ligne);
  annoncer(ligne);
});
