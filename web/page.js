// The page: hands each chosen or dropped file to the worker, which runs the
// program on it, and shows what came back: the report as the console shows
// it, the exit status in words, the picture before and after, and the copy.
'use strict';

const ENTREE = PROGRAMME.entree;
const choix = document.getElementById('fichiers');
const texteEtat = document.getElementById('texte-etat');
const barre = document.getElementById('travail');
const resultats = document.getElementById('resultats');
const aucun = document.getElementById('aucun');

// What the page's own machinery may meet, which no file can get past: the
// words of each file's line and of the status line.
const PANNES = {
  webassembly: 'le navigateur refuse d\'exécuter le programme (WebAssembly est bloqué, par un réglage, une ' +
    'extension ou une règle de l\'établissement) ; l\'autoriser pour cette page, ou ouvrir la page dans un autre ' +
    'navigateur',
  travailleur: 'le navigateur n\'a pas pu lancer le programme ; recharger la page, ou l\'ouvrir dans un autre ' +
    'navigateur',
};

// The worker's code is the program's loader and travail.js. Opened from a
// file, the page holds both, and the program, which comes to the worker
// once, as bytes. On the site, they are files of its own: the worker
// compiles the program as it streams in, off the page's thread. A worker
// that fails before it has said it is ready could not start.
const DU_SITE = document.getElementById('wasm') === null;

// A worker: the site's file `fichier`, or, in the page opened from a file,
// the code of the page's elements `elements`, joined.
function travailleurDe(fichier, ...elements) {
  if (DU_SITE) return new Worker(fichier);
  const code = elements.map((id) => document.getElementById(id).textContent).join('\n');
  const url = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
  try {
    return new Worker(url);
  } finally {
    URL.revokeObjectURL(url);
  }
}

function lancerTravailleur() {
  const t = travailleurDe('travail.js', 'programme', 'travailleur');
  if (DU_SITE) {
    t.postMessage({ adresseWasm: new URL('filtre_bleu.wasm', location.href).href });
    return t;
  }
  const texte = atob(document.getElementById('wasm').textContent.trim());
  const octets = new Uint8Array(texte.length);
  for (let i = 0; i < texte.length; i++) octets[i] = texte.charCodeAt(i);
  t.postMessage({ wasm: octets.buffer }, [octets.buffer]);
  return t;
}

function creerTravailleur() {
  let t;
  try {
    t = lancerTravailleur();
  } catch (e) {
    return null;
  }
  t.onmessage = recevoir;
  t.onerror = (e) => {
    e.preventDefault();
    if (t.pret) perdu(e.message);
    else panne('travailleur');
  };
  return t;
}

let prochain = 1;
const enCours = new Map(); // id -> { fichier, article, rang, total, converti, lot }

// A name and its extension, the dot with it ("photo.v2", ".bmp"); a name
// with no dot, or only a leading one, has none.
function decouper(nom) {
  const point = nom.lastIndexOf('.');
  return point > 0 ? [nom.slice(0, point), nom.slice(point)] : [nom, ''];
}

// "photo.bmp" gives "photo_bleu.bmp": _bleu before the extension. The copy
// is a bitmap whatever the chosen file was called: any other extension
// becomes .bmp, so that no name can make it pass for a program or a
// document ("facture.exe" gives "facture_bleu.bmp").
const EXTENSIONS_BMP = ['.bmp', '.dib', '.rle'];
function nomCopie(nom) {
  const [radical, extension] = decouper(nom);
  return radical + '_bleu' + (EXTENSIONS_BMP.includes(extension.toLowerCase()) ? extension : '.bmp');
}

function element(nom, attributs, texte) {
  const e = document.createElement(nom);
  for (const [cle, valeur] of Object.entries(attributs || {})) e.setAttribute(cle, valeur);
  if (texte !== undefined) e.textContent = texte;
  return e;
}

function dire(texte) {
  texteEtat.textContent = texte;
  barre.hidden = enCours.size === 0;
}

function lancer(fichiers, converti = false) {
  const liste = Array.from(fichiers);
  if (liste.length === 0) return;
  aucun.hidden = true;
  const ids = liste.map(() => prochain++);
  // The files of one choice: once all have their result, its photos get
  // one button.
  const lot = { restants: liste.length, photos: [] };
  liste.forEach((fichier, i) => {
    const id = ids[i];
    const article = element('article', { class: 'resultat', 'aria-labelledby': 'titre-' + id, 'aria-busy': 'true' });
    article.append(element('h2', { id: 'titre-' + id }, fichier.name));
    if (fichier.name !== ENTREE) {
      article.append(element('p', { class: 'nom-lu' },
        'Le compte rendu nomme ' + ENTREE + ' : c\'est le nom sous lequel le programme a lu « ' +
        fichier.name + ' ».'));
    }
    // The live region is in the page before its text comes, so that a screen
    // reader reads the report when it is written.
    article.append(element('pre', { class: 'rapport', role: 'log', 'aria-live': 'polite',
      'aria-label': 'Compte rendu de ' + fichier.name }));
    article.append(element('p', { class: 'statut' }, 'En attente…'));
    resultats.append(article);
    enCours.set(id, { fichier, article, rang: i + 1, total: liste.length, converti, lot });
  });
  if (travailleur === null) travailleur = creerTravailleur();
  if (travailleur === null) {
    panne('travailleur');
    return;
  }
  liste.forEach((fichier, i) => travailleur.postMessage({ id: ids[i], fichier }));
  avancer();
}

function avancer() {
  const premier = enCours.values().next().value;
  if (premier === undefined) {
    dire('Terminé.');
    return;
  }
  dire('Traitement de « ' + premier.fichier.name + ' »' +
    (premier.total > 1 ? ' (' + premier.rang + ' sur ' + premier.total + ')' : '') + '…');
}

function figure(legende, url, classe) {
  const f = element('figure');
  const img = element('img', { src: url, alt: legende, class: classe || '' });
  f.append(img, element('figcaption', {}, legende));
  return f;
}

// Before and after side by side, or one over the other with a slider.
function comparer(article, avant, apres, nom) {
  const boite = element('div', { class: 'comparaison' });
  const coteACote = () => boite.append(figure('Avant : ' + nom, avant), figure('Après : ' + nomCopie(nom), apres));
  coteACote();
  const bouton = element('button', { type: 'button', 'aria-pressed': 'false' }, 'Superposer avant et après');
  const zone = element('div', { class: 'mode' });
  zone.append(bouton);
  bouton.addEventListener('click', () => {
    const superpose = bouton.getAttribute('aria-pressed') !== 'true';
    bouton.setAttribute('aria-pressed', String(superpose));
    boite.replaceChildren();
    if (!superpose) {
      coteACote();
      return;
    }
    const pile = element('div', { class: 'superposition' });
    const dessous = element('img', { src: avant, alt: 'Avant : ' + nom });
    const dessus = element('img', { src: apres, alt: 'Après : ' + nomCopie(nom), class: 'apres' });
    pile.append(dessous, dessus);
    const curseurId = 'curseur-' + article.id;
    const etiquette = element('label', { for: curseurId }, 'Part de l\'image filtrée, depuis la gauche');
    const curseur = element('input', { type: 'range', id: curseurId, min: '0', max: '100', value: '50' });
    const placer = () => { dessus.style.clipPath = 'inset(0 ' + (100 - curseur.value) + '% 0 0)'; };
    curseur.addEventListener('input', placer);
    placer();
    const f = element('figure');
    f.append(pile, etiquette, curseur);
    boite.append(f);
  });
  article.append(zone, boite);
}

// A browser decodes a picture into 4 bytes a pixel: a BMP of 256 MiB
// becomes 1 GiB, twice, which a phone does not have. Past GRANDE, the
// pictures wait until they are asked for.
const GRANDE = 32 << 20;
function montrerImages(article, avant, apres, nom, taille) {
  if (taille <= GRANDE) {
    comparer(article, avant, apres, nom);
    return;
  }
  const bouton = element('button', { type: 'button' }, 'Afficher avant et après (grande image, '
    + Math.round(taille / 1048576) + ' Mio)');
  const zone = element('div', { class: 'mode' });
  zone.append(bouton);
  article.append(zone);
  bouton.addEventListener('click', () => {
    zone.remove();
    const lien = article.querySelector('a[download]');
    comparer(article, avant, apres, nom);
    if (lien) article.append(lien.parentElement);
  });
}

function recevoir(evenement) {
  const r = evenement.data;
  if (r.pret) {
    evenement.target.pret = true;
    return;
  }
  if (r.panne) {
    panne(r.panne);
    return;
  }
  const suivi = enCours.get(r.id);
  if (!suivi) return;
  if (r.lire) {
    lirePourLeTravailleur(evenement.target, r.id, suivi.fichier);
    return;
  }
  enCours.delete(r.id);
  montrer(suivi, r);
  avancer();
}

// The worker may not read the file here: the page reads it, and its bytes
// pass to the worker, transferred rather than copied.
function lirePourLeTravailleur(t, id, fichier) {
  fichier.arrayBuffer().then((octets) => {
    if (t === travailleur) t.postMessage({ id, fichier, octets }, [octets]);
  }, (e) => {
    const suivi = enCours.get(id);
    if (!suivi || t !== travailleur) return;
    enCours.delete(id);
    montrer(suivi, { id, lignes: [], code: null, erreur: TEXTES.illisible(String(e && e.message || e)) });
    avancer();
  });
}

function montrer(suivi, r) {
  const { fichier, article } = suivi;
  article.id = 'resultat-' + r.id;
  article.querySelector('.rapport').textContent = r.lignes.join('\n');
  const statut = article.querySelector('.statut');
  if (r.code === 0) {
    statut.textContent = 'Code de retour 0 : la copie est faite.';
    statut.classList.add('reussite');
    const apres = URL.createObjectURL(r.blob);
    montrerImages(article, URL.createObjectURL(fichier), apres, fichier.name, fichier.size);
    const lien = element('a', { href: apres, download: nomCopie(fichier.name), class: 'telecharger' },
      'Télécharger ' + nomCopie(fichier.name));
    const p = element('p', { class: 'liens' });
    p.append(lien);
    // The photo's BMP itself, a link of its own.
    if (suivi.converti) {
      p.append(element('a', { href: URL.createObjectURL(fichier), download: fichier.name, class: 'converti' },
        'Télécharger ' + fichier.name));
    }
    article.append(p);
  } else {
    const photo = r.code === 1 && formatPhoto(r.lignes);
    if (photo) {
      statut.textContent = 'Photo ' + photo + ' : le programme ne lit que le BMP.';
      statut.classList.add('photo');
      suivi.format = photo;
      suivi.lot.photos.push(suivi);
    } else {
      statut.textContent = r.code === null
        ? 'Le programme n\'a pas pu finir : ' + r.erreur + '. Aucune copie n\'est faite.'
        : 'Code de retour ' + r.code + ' : échec, aucune copie n\'est faite.';
      statut.classList.add('echec');
    }
  }
  article.removeAttribute('aria-busy');
  suivi.lot.restants -= 1;
  if (suivi.lot.restants === 0 && suivi.lot.photos.length > 0) proposerConversion(suivi.lot.photos);
}

// ---------------------------------------------------------------- a photo made a BMP

// The program's refusal of another image format (its line up to the
// format's name, from main.cpp). A photo of a format that browsers decode
// is offered as a BMP (photo.js, in a worker where the engine can), which
// the program then runs on as on any chosen file; it is no failure.
const AUTRE_FORMAT = PROGRAMME.autreFormat;
const PHOTOS = ['PNG', 'JPEG', 'GIF', 'WebP', 'AVIF', 'HEIC', 'HEIF', 'ICO', 'CUR'];

// The photo's format, by the program's line, where a browser may decode it.
function formatPhoto(lignes) {
  for (const l of lignes) {
    if (!l.startsWith(AUTRE_FORMAT)) continue;
    const nom = l.slice(AUTRE_FORMAT.length).replace(/\)$/, '');
    if (PHOTOS.includes(nom)) return nom;
  }
  return null;
}

function nomBMP(nom) {
  return decouper(nom)[0] + '.bmp';
}

// The photos' worker, made at the first conversion; null where it cannot
// start, and the page converts then.
let photographe;
const enConversion = new Map(); // id -> { ok, echec }
function travailleurPhotos() {
  if (photographe !== undefined) return photographe;
  try {
    photographe = travailleurDe('photo.js', 'photo');
  } catch (e) {
    photographe = null;
    return null;
  }
  photographe.onmessage = (e) => {
    const attente = enConversion.get(e.data.id);
    if (!attente) return;
    enConversion.delete(e.data.id);
    // The page tries where the worker could not (no canvas there, or a
    // decode that failed: WebKit's cannot read a Blob in a page opened
    // from a file); a picture too wide is so for both.
    if (e.data.bmp) attente.ok(e.data.bmp);
    else if (e.data.tropGrande) attente.echec(e.data.tropGrande);
    else attente.ok(null);
  };
  photographe.onerror = (e) => {
    e.preventDefault();
    for (const attente of enConversion.values()) attente.ok(null);
    enConversion.clear();
    photographe = null;
  };
  return photographe;
}

// The photo's BMP: from the worker, or made here where it cannot. The
// worker goes once it has answered: its decoded picture and its buffer go
// with it at once, before the program needs the memory.
let prochaineConversion = 1;
function convertir(fichier, format) {
  const nom = nomBMP(fichier.name);
  const opaque = format === 'JPEG';
  const ici = () => photoEnBMP(fichier, nom, opaque).catch((e) => {
    throw (e instanceof TropGrande ? e.message : 'le navigateur n\'a pas pu lire cette image (' +
      String(e && e.message || e) + ')');
  });
  const t = travailleurPhotos();
  if (t === null) return ici();
  const id = prochaineConversion++;
  const fin = () => {
    if (photographe === t) {
      t.terminate();
      photographe = undefined;
    }
  };
  return new Promise((ok, echec) => {
    enConversion.set(id, { ok, echec });
    t.postMessage({ id, fichier, nom, opaque });
  }).then((bmp) => {
    fin();
    return bmp || ici();
  }, (e) => {
    fin();
    throw e;
  });
}

// One button for the photos of one choice: each made a BMP in turn, its
// result saying so meanwhile, then filtered.
function proposerConversion(photos) {
  const n = photos.length;
  const bouton = element('button', { type: 'button', class: 'convertir', 'data-photos': String(n) },
    n === 1 ? 'Convertir en BMP puis filtrer' : 'Convertir les ' + n + ' photos en BMP puis filtrer');
  const zone = element('p', { class: 'mode' });
  zone.append(bouton);
  photos[n - 1].article.append(zone);
  bouton.addEventListener('click', async () => {
    bouton.disabled = true;
    bouton.setAttribute('aria-busy', 'true');
    for (const { fichier, article, format } of photos) {
      const ligne = element('p', { class: 'conversion', role: 'status' }, 'Conversion de ' + fichier.name +
        ' en BMP…');
      article.setAttribute('aria-busy', 'true');
      article.append(ligne);
      try {
        lancer([await convertir(fichier, format)], true);
        ligne.textContent = fichier.name + ' est converti en ' + nomBMP(fichier.name) + '.';
      } catch (raison) {
        ligne.textContent = String(raison).replace(/^./, (c) => c.toUpperCase()) + '.';
        ligne.classList.add('echec');
      }
      article.removeAttribute('aria-busy');
    }
    bouton.removeAttribute('aria-busy');
    zone.remove();
  });
}

// The runs the worker held end in a line, and a new worker takes the next
// files chosen.
function arreter(erreur) {
  const restants = Array.from(enCours.entries());
  enCours.clear();
  if (travailleur !== null) travailleur.terminate();
  travailleur = null;
  for (const [id, suivi] of restants) montrer(suivi, { id, lignes: [], code: null, erreur });
}

// The worker itself stopped (out of memory in the browser).
function perdu(message) {
  arreter(TEXTES.arrete(message));
  avancer();
}

// The browser will not run the program at all: every waiting file, and the
// status line, say so; the next file chosen tries again.
function panne(sorte) {
  arreter(PANNES[sorte]);
  dire('Arrêt : ' + PANNES[sorte] + '. Choisir à nouveau les images pour réessayer.');
}

// Made at once, so that the program is compiled before the first file; after
// a failure, made again for the next files chosen.
let travailleur = creerTravailleur();
if (travailleur === null) panne('travailleur');

choix.addEventListener('change', () => {
  lancer(choix.files);
  choix.value = '';
});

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
  if (e.dataTransfer && e.dataTransfer.files.length > 0) lancer(e.dataTransfer.files);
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
  bouton.addEventListener('click', () => {
    zone.remove();
    lancer(fichiers);
  });
  const ligne = element('p');
  ligne.append(bouton);
  zone.append(liste, ligne);
  document.getElementById('choix').after(zone);
}
servirLeSite();
