// The copies the page holds, and their memory: each one's link; a copy
// whose pictures no longer need it kept deflated by the copies' worker
// (zip.js), and inflated again when its link is pressed; one .zip of them
// all; the copies not yet saved, which make leaving the page ask first;
// and the clearing of every result, which gives their memory back.

const zoneCopies = document.getElementById('copies');
const boutonZip = document.getElementById('tout-telecharger');
const boutonEffacer = document.getElementById('effacer');
const texteArchive = document.getElementById('texte-archive');

// { nom, chemin, lien, brute, serree, pret }: the copy's download name, the
// folder it came from ("classe/sortie/", or ""), its link, and its bytes:
// the copy itself (`brute`), or once kept deflated, { serree, crc, taille };
// `pret` resolves once it is one or the other: a copy that came as bytes
// is neither while its previews are made and it is deflated.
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

// `copie`, a Blob already at the link's address, or null for one that
// came as bytes: its link then waits for it.
function garderCopie(nom, chemin, copie, lien) {
  const c = { nom, chemin, lien, brute: copie, serree: null, pret: Promise.resolve() };
  if (copie === null) {
    c.pret = new Promise((ok, perdre) => Object.assign(c, { tenir: ok, perdre }));
    c.pret.catch(() => {});
    aLaDemande(lien, () => ouverte(c));
  }
  copies.push(c);
  aTelecharger.add(lien);
  lien.addEventListener('click', () => aTelecharger.delete(lien));
  montrerCopies();
  return c;
}

// The zip, once two copies or more are ready; the clearing, once there is a
// result and no file is waiting.
function montrerCopies() {
  zoneCopies.hidden = resultats.querySelector('article') === null;
  boutonZip.hidden = copies.length < 2;
  boutonEffacer.hidden = enCours.size > 0;
}

addEventListener('beforeunload', (e) => {
  if (aTelecharger.size === 0) return;
  e.preventDefault();
  e.returnValue = '';
});

// ---------------------------------------------------------------- the copies' worker

// Where its worker may not read a blob, the page reads the piece for it;
// the zip's progress is said as it goes.
const gardien = travailleurADemandes('zip.js', 'zip', {
  entendre: (r, attente, t) => {
    if (r.lire !== undefined) {
      attente.blobs[r.lire].slice(r.debut, r.fin).arrayBuffer().then((octets) => {
        if (gardien.actuel() === t) t.postMessage({ id: r.id, octets }, [octets]);
      }, () => gardien.arreter());
      return true;
    }
    if (r.faites === undefined) return false;
    if (attente.avancer) attente.avancer(r.faites);
    return true;
  },
});

function travailler(travail, blobs, { plus = {}, avancer = null, transferts = [], rendre = null } = {}) {
  return gardien.demander({ travail, blobs, ...plus }, transferts, { blobs, avancer, rendre });
}

// ---------------------------------------------------------------- a copy kept deflated

// Once a large picture's previews are made, its copy is kept deflated: its
// link then inflates it when pressed, and lets it go a while after the
// download has started.
const GARDE = 60000;
let enSerrage = 0;
const apresSerrage = [];
// `octets`, the bytes of a copy that came so, which go to the worker
// (transferred); else the copy's Blob.
function serrer(c, octets = null) {
  const copie = octets || c.brute;
  if (copie === null || (octets === null && copie.size < SERRER)) return;
  enSerrage += 1;
  const transferts = octets ? [octets] : [];
  travailler('serrer', [copie], { transferts, rendre: octets && (([o]) => entiere(c, o)) }).finally(() => {
    enSerrage -= 1;
    reveillerSerrage();
  }).then((r) => {
    if (!copies.includes(c)) return;
    if (c.brute !== null) {
      URL.revokeObjectURL(c.lien.href);
      aLaDemande(c.lien, () => ouverte(c));
    }
    c.serree = r;
    c.brute = null;
    if (c.tenir) c.tenir();
  }, () => {
    if (octets !== null && c.brute === null) perdue(c);
  });
}

// The copy's Blob, for its link: itself, or inflated again.
function ouverte(c) {
  return c.pret.then(() => (c.serree ? travailler('ouvrir', [c.serree.serree], { plus: { type: 'image/bmp' } })
    .then((o) => o.copie) : c.brute));
}

// A copy that came as bytes, kept whole where it could not be kept
// deflated: its Blob.
function entiere(c, octets) {
  if (c.brute === null) c.brute = new Blob([octets], { type: 'image/bmp' });
  if (c.tenir) c.tenir();
  return c.brute;
}

// A copy whose only bytes went with a worker the browser stopped: its link
// says so when pressed, and the zip goes without it.
function perdue(c) {
  if (c.perdre) c.perdre(new Error('perdue'));
  const k = copies.indexOf(c);
  if (k >= 0) copies.splice(k, 1);
  aTelecharger.delete(c.lien);
  montrerCopies();
}
// Smaller copies stay as they are: their pictures show them.
const SERRER = 4 << 20;

// Resolves once the copies and previews still to make are few: the next
// photo waits for them, so that a class's copies are not all held whole
// at once, faster than they can be kept deflated.
const EN_ATTENTE = 2;
async function serrage() {
  while (enSerrage + apercevoir.enCours() > EN_ATTENTE) await new Promise((ok) => apresSerrage.push(ok));
}

function reveillerSerrage() {
  apresSerrage.splice(0).forEach((ok) => ok());
}

// A link whose file is made when it is pressed (`fabriquer`, a Promise of
// a Blob), its download started then, and its address given back later.
function aLaDemande(lien, fabriquer) {
  lien.href = '#' + encodeURIComponent(lien.download);
  let pret = false;
  lien.addEventListener('click', (e) => {
    if (pret) return;
    e.preventDefault();
    if (lien.getAttribute('aria-busy')) return;
    lien.setAttribute('aria-busy', 'true');
    fabriquer().then((blob) => {
      const url = URL.createObjectURL(blob);
      lien.href = url;
      pret = true;
      lien.click();
      setTimeout(() => {
        URL.revokeObjectURL(url);
        lien.href = '#' + encodeURIComponent(lien.download);
        pret = false;
      }, GARDE);
    }, () => annoncer(RATE_COPIE)).finally(() => lien.removeAttribute('aria-busy'));
  });
}

const RATE_COPIE = 'Le navigateur n\'a pas pu refaire cette copie : filtrer l\'image à nouveau.';

// ---------------------------------------------------------------- one zip of every copy

const NOM_ZIP = 'images_bleues.zip';
const MIO = 1048576;
let lienZip = null;

function direArchive(texte) {
  texteArchive.textContent = texte;
}

// The zip of the copies there are now: its link replaces the one before,
// and its download starts at once.
boutonZip.addEventListener('click', () => {
  if (boutonZip.disabled) return;
  const pour = copies.slice();
  boutonZip.disabled = true;
  const avancer = (faites) => direArchive('Préparation du zip : ' + faites + (faites > 1 ? ' copies' : ' copie') +
    ' sur ' + pour.length + '…');
  avancer(0);
  const fin = (ligne) => {
    boutonZip.disabled = false;
    direArchive(ligne);
    annoncer(ligne);
  };
  // Copies still on their way to being kept are waited for.
  Promise.all(pour.map((c) => c.pret)).then(() => {
    const entrees = pour.map((c) => ({ nom: c.chemin + c.nom, serree: c.serree && { crc: c.serree.crc, taille: c.serree.taille } }));
    const blobs = pour.map((c) => (c.serree ? c.serree.serree : c.brute));
    return travailler('archiver', blobs, { plus: { entrees }, avancer });
  }).then(({ archive }) => {
    if (lienZip !== null) {
      URL.revokeObjectURL(lienZip.href);
      lienZip.remove();
    }
    const nom = nomLibre([NOM_ZIP]);
    lienZip = element('a', { href: adresse(archive), download: nom, class: 'archive' },
      'Télécharger ' + nom + ' à nouveau');
    boutonZip.after(lienZip);
    for (const c of pour) aTelecharger.delete(c.lien);
    lienZip.click();
    fin('Le zip « ' + nom + ' » est prêt : ' + pour.length + ' copies, ' + enMio(archive.size) +
      ' ; son téléchargement commence.');
  }, (raison) => fin(raison === 'trop' ? TROP_POUR_ZIP : RATE_ZIP));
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
// pictures, its addresses, its workers. Copies not yet saved are asked
// about first.
boutonEffacer.addEventListener('click', () => {
  if (enCours.size > 0) return;
  const n = aTelecharger.size;
  if (n > 0 && !confirm(n === 1 ? 'Une copie n\'est pas encore téléchargée. Effacer quand même ?'
    : n + ' copies ne sont pas encore téléchargées. Les effacer quand même ?')) return;
  gardien.arreter();
  apercevoir.arreter();
  // The program's worker too, with the memory its last run grew: a new one
  // takes the next files.
  if (travailleur !== null) travailleur.terminate();
  travailleur = creerTravailleur();
  boutonZip.disabled = false;
  for (const a of resultats.querySelectorAll('article')) a.remove();
  adresses.splice(0).forEach((url) => URL.revokeObjectURL(url));
  copies.length = 0;
  aTelecharger.clear();
  nomsDonnes.clear();
  lienZip = null;
  direArchive('');
  aucun.hidden = false;
  montrerCopies();
  etat.focus();
  const ligne = 'Résultats effacés.';
  dire(ligne);
  annoncer(ligne);
});
