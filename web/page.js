// The page: hands each chosen, dropped or shared file to the worker, which
// runs the program on it, and shows what came back. Each result leads with
// one line in the user's words, naming the file as chosen; then the copy,
// the pictures before and after, and, in a disclosure, the program's report
// as the console shows it. A photo is made a BMP first, in the same step.
// Each outcome is said once to a screen reader, in the words of its line.
'use strict';

const ENTREE = PROGRAMME.entree;
const choix = document.getElementById('fichiers');
const texteEtat = document.getElementById('texte-etat');
const barre = document.getElementById('travail');
const resultats = document.getElementById('resultats');
const aucun = document.getElementById('aucun');
const annonces = document.getElementById('annonces');
const etat = document.getElementById('etat');
const boutonArreter = document.getElementById('arreter');

// What the page's own machinery may meet, which no file can get past: the
// words of each file's line and of the status line.
const PANNES = {
  webassembly: 'le navigateur refuse d\'exécuter le programme (WebAssembly est bloqué, par un réglage, une ' +
    'extension ou une règle de l\'établissement) ; l\'autoriser pour cette page, ou ouvrir la page dans un autre ' +
    'navigateur',
  travailleur: 'le navigateur n\'a pas pu lancer le programme ; recharger la page, ou l\'ouvrir dans un autre ' +
    'navigateur',
};

// ---------------------------------------------------------------- the program's worker

// The program, on the site, comes over the network at the first visit: on
// a network that stalls, the page says so after LENT ms, and what to try
// after ABSENT ms. The files chosen meanwhile wait for it.
const LENT = 8000;
const ABSENT = 30000;
const RETARDS = {
  lent: 'Le programme arrive encore par le réseau ; les images choisies attendent.',
  absent: 'Le programme n\'arrive pas : vérifier la connexion à Internet, puis recharger la page. ' +
    'Les images choisies attendent.',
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
  if (DU_SITE) {
    const retard = (sorte) => () => {
      if (t.pret || t !== travailleur) return;
      t.retard = sorte;
      annoncer(RETARDS[sorte]);
      avancer();
    };
    t.attentes = [setTimeout(retard('lent'), LENT), setTimeout(retard('absent'), ABSENT)];
  }
  return t;
}

let prochain = 1;
// id -> { id, nom, fichier, article, photo }: `nom` as the user chose it;
// `fichier` what the program runs on, the photo's BMP once made.
const enCours = new Map();
// The files since the page was last idle, and how many are done: the
// status line's "n sur N".
const lot = { total: 0, faits: 0, copies: 0 };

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

// The names of the downloads this page offers: files that share a name
// (photo.png, photo.jpg) give copies told apart by their extension, then
// by a number, so that no download takes another's place.
const nomsDonnes = new Set();
function nomLibre(candidats) {
  let libre = candidats.find((n) => !nomsDonnes.has(n));
  const [radical, extension] = decouper(candidats[candidats.length - 1]);
  for (let k = 2; libre === undefined; k++) {
    if (!nomsDonnes.has(radical + ' (' + k + ')' + extension)) libre = radical + ' (' + k + ')' + extension;
  }
  nomsDonnes.add(libre);
  return libre;
}

// The other candidates of a file's name for its download: its extension
// made part of its name ("photo.png" gives "photo-png" and then SUFFIXE).
function parExtension(nom, suffixe) {
  const [radical, extension] = decouper(nom);
  return extension && !EXTENSIONS_BMP.includes(extension.toLowerCase())
    ? [radical + '-' + extension.slice(1).toLowerCase() + suffixe] : [];
}

function element(nom, attributs, texte) {
  const e = document.createElement(nom);
  for (const [cle, valeur] of Object.entries(attributs || {})) e.setAttribute(cle, valeur);
  if (texte !== undefined) e.textContent = texte;
  return e;
}

const majuscule = (texte) => texte.replace(/^./, (c) => c.toUpperCase());

// The page's status line, and its bar while files wait. It is no live
// region: what a screen reader hears is said by annoncer.
function dire(texte) {
  texteEtat.textContent = texte;
  barre.hidden = enCours.size === 0;
  // The stop, gone with the batch, hands the focus to the status it leaves.
  if (barre.hidden && document.activeElement === boutonArreter) etat.focus();
  boutonArreter.hidden = barre.hidden;
  barre.max = Math.max(lot.total, 1);
  barre.value = lot.faits;
}

// Said once to a screen reader, politely: each line a new entry of the
// page's log, so that none replaces another before it is heard.
function annoncer(texte) {
  annonces.append(element('p', {}, texte));
}

// ---------------------------------------------------------------- the files' turns

function lancer(fichiers) {
  const liste = Array.from(fichiers);
  if (liste.length === 0) return [];
  aucun.hidden = true;
  const suivis = liste.map((fichier) => {
    const id = prochain++;
    const article = element('article', { class: 'resultat', 'aria-labelledby': 'titre-' + id, 'aria-busy': 'true' });
    const details = element('details', { class: 'compte-rendu' });
    details.append(element('summary', {}, 'Compte rendu du programme'),
      element('pre', { class: 'rapport', 'aria-label': 'Compte rendu de ' + fichier.name }));
    article.append(element('h3', { id: 'titre-' + id, tabindex: '-1' }, fichier.name),
      element('p', { class: 'statut' }, 'En attente…'), details);
    resultats.append(article);
    const suivi = { id, nom: fichier.name, fichier, article, photo: null };
    enCours.set(id, suivi);
    return suivi;
  });
  lot.total += liste.length;
  if (travailleur === null) travailleur = creerTravailleur();
  if (travailleur === null) {
    panne('travailleur');
    return suivis;
  }
  suivis.forEach(envoyer);
  avancer();
  return suivis;
}

// The file to the program's worker, made again after a failure.
function envoyer(suivi) {
  if (travailleur === null) travailleur = creerTravailleur();
  if (travailleur === null) {
    panne('travailleur');
    return;
  }
  travailleur.postMessage({ id: suivi.id, fichier: suivi.fichier });
}

function avancer() {
  const premier = enCours.values().next().value;
  if (premier === undefined) {
    if (lot.total === 0) return;
    const bilan = bilanDuLot();
    dire(bilan);
    if (lot.total > 1) annoncer(bilan);
    Object.assign(lot, { total: 0, faits: 0, copies: 0 });
    return;
  }
  if (travailleur && !travailleur.pret && travailleur.retard) {
    dire(RETARDS[travailleur.retard]);
    return;
  }
  dire((lot.total > 1 ? 'Image ' + (lot.faits + 1) + ' sur ' + lot.total + ' : ' : 'Traitement de ') +
    '« ' + premier.nom + ' »…');
}

// "Terminé : 3 images, 2 copies faites, 1 sans copie."
function bilanDuLot() {
  const { total, copies } = lot;
  const sans = total - copies;
  const faites = copies === 0 ? 'aucune copie' : copies + (copies > 1 ? ' copies faites' : ' copie faite');
  return 'Terminé : ' + total + (total > 1 ? ' images, ' : ' image, ') + faites +
    (copies > 0 && sans > 0 ? ', ' + sans + ' sans copie' : '') + '.';
}

function recevoir(evenement) {
  const r = evenement.data;
  if (r.pret) {
    const t = evenement.target;
    t.pret = true;
    (t.attentes || []).forEach(clearTimeout);
    if (t.retard) {
      t.retard = null;
      avancer();
    }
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
  // A photo refused as another format is made a BMP, and runs again.
  const format = r.code === 1 && suivi.photo === null && formatPhoto(r.lignes);
  if (format) {
    convertirPuisFiltrer(suivi, format, r);
    return;
  }
  finir(suivi, r);
}

function finir(suivi, r) {
  enCours.delete(suivi.id);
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
    finir(suivi, { id, lignes: [], code: null, erreur: TEXTES.illisible(String(e && e.message || e)) });
  });
}

// ---------------------------------------------------------------- a result's view

// A line of the program's report that begins with `debut`, in its own
// words but naming the file as "ce fichier", since it read it as ballon.BMP.
function enSesMots(ligne, debut) {
  return ligne.slice(debut.length).split(ENTREE).join('ce fichier');
}

// Why the program made no copy: its last error line.
function raisonDuProgramme(r) {
  const erreur = r.lignes.filter((l) => l.startsWith('erreur : ')).pop();
  return erreur ? enSesMots(erreur, 'erreur : ') : 'le programme s\'est arrêté avec le code ' + r.code;
}

function avertissements(r) {
  return r.lignes.filter((l) => l.startsWith('attention : ')).map((l) => majuscule(enSesMots(l, 'attention : ')) + '.');
}

function montrer(suivi, r) {
  const { nom, fichier, article } = suivi;
  article.id = 'resultat-' + r.id;
  const details = article.querySelector('.compte-rendu');
  article.querySelector('.rapport').textContent = r.lignes.join('\n');
  let code = 'Le programme n\'a pas pu finir.';
  if (r.code === 0) code = 'Code de retour 0 : la copie est faite.';
  else if (r.code !== null) code = 'Code de retour ' + r.code + ' : échec, aucune copie n\'est faite.';
  details.append(element('p', { class: 'code' }, code));
  if (fichier.name !== ENTREE) {
    details.querySelector('summary').after(element('p', { class: 'nom-lu' },
      'Le compte rendu nomme ' + ENTREE + ' : c\'est le nom sous lequel le programme a lu « ' +
      fichier.name + ' ».'));
  }
  const statut = article.querySelector('.statut');
  if (r.code === 0) {
    lot.copies += 1;
    const copie = nomLibre([nomCopie(nom), ...parExtension(nom, '_bleu.bmp')]);
    statut.textContent = '« ' + nom + ' » est filtrée : sa copie est « ' + copie + ' ».';
    statut.classList.add('reussite');
    const lignes = avertissements(r);
    if (suivi.photo && suivi.photo.animee) lignes.unshift('C\'est une image animée : seule sa première image est filtrée.');
    if (suivi.photo) lignes.unshift('La page en a d\'abord fait un BMP, « ' + fichier.name + ' », que le programme a filtré.');
    for (const l of lignes) details.before(element('p', { class: 'precision' }, l));
    const apres = URL.createObjectURL(r.blob);
    const p = element('p', { class: 'liens' });
    const lien = element('a', { href: apres, download: copie, class: 'telecharger' }, 'Télécharger ' + copie);
    aTelecharger.add(lien);
    lien.addEventListener('click', () => aTelecharger.delete(lien));
    p.append(lien);
    // The photo's BMP itself, a link of its own.
    if (suivi.photo) {
      p.append(element('a', { href: URL.createObjectURL(fichier), download: fichier.name, class: 'converti' },
        'Télécharger ' + fichier.name));
    }
    details.before(p);
    montrerImages(article, URL.createObjectURL(fichier), apres, nom, copie, fichier.size);
  } else {
    const raison = r.code === null ? r.erreur : r.photo || raisonDuProgramme(r);
    statut.textContent = 'Pas de copie de « ' + nom + ' » : ' + raison + '.';
    statut.classList.add('echec');
  }
  lot.faits += 1;
  annoncer(statut.textContent);
  article.removeAttribute('aria-busy');
}

// The pictures' box: no larger than the viewport leaves beside a slider
// and its label (so that a landscape phone shows them together), and a
// small picture drawn at a whole multiple of its size, up to AGRANDIR px,
// its pixels crisp.
const AGRANDIR = 256;
function taillePour(boite, img) {
  const largeur = img.naturalWidth;
  const hauteur = img.naturalHeight;
  if (!largeur || !hauteur) return;
  const k = Math.max(1, Math.floor(AGRANDIR / Math.max(largeur, hauteur)));
  const rapport = (largeur / hauteur).toFixed(6);
  for (const vue of ['100vh', '100svh']) {
    boite.style.width = 'min(100%, ' + largeur * k + 'px, calc((' + vue + ' - 6.5rem) * ' + rapport + '))';
  }
}

// Resolves once the picture is drawn (true) or could not be (false).
function dessinee(img) {
  return new Promise((ok) => {
    img.addEventListener('load', () => ok(true), { once: true });
    img.addEventListener('error', () => ok(false), { once: true });
  });
}

// What this browser cannot draw (a 64-bit BMP, say) is said, in place of
// its broken pictures.
const INDESSINABLE = ['cette image ni sa copie', 'cette image', 'sa copie'];
function siIndessinable(zones, avant, apres) {
  Promise.all([dessinee(avant), dessinee(apres)]).then(([a, b]) => {
    if (a && b) return;
    const quoi = INDESSINABLE[!a && !b ? 0 : a ? 2 : 1];
    zones[0].before(element('p', { class: 'sans-images' }, 'Ce navigateur ne sait pas montrer ' + quoi +
      ' ; la copie est faite quand même : la télécharger, puis l\'ouvrir dans un autre logiciel.'));
    zones.forEach((z) => z.remove());
  });
}

function figure(legende, url) {
  const f = element('figure');
  const img = element('img', { src: url, alt: legende });
  dessinee(img).then((vu) => { if (vu) taillePour(img, img); });
  f.append(img, element('figcaption', {}, legende));
  return [f, img];
}

// Before and after side by side, or a wipe from one to the other: the
// original right of the slider's place, the copy left of it, each over the
// same opaque backdrop, so that at either end only one of them shows.
function comparer(article, avant, apres, nom, copie) {
  const boite = element('div', { class: 'comparaison' });
  const coteACote = () => {
    const [fa, ia] = figure('Avant : ' + nom, avant);
    const [fb, ib] = figure('Après : ' + copie, apres);
    boite.append(fa, fb);
    return [ia, ib];
  };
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
    const dessous = element('img', { src: avant, alt: 'Avant : ' + nom, class: 'avant' });
    const dessus = element('img', { src: apres, alt: 'Après : ' + copie, class: 'apres' });
    dessinee(dessous).then((vu) => { if (vu) taillePour(pile, dessous); });
    pile.append(dessous, dessus);
    const curseurId = 'curseur-' + article.id;
    const etiquette = element('label', { for: curseurId }, 'Part de l\'image filtrée, depuis la gauche');
    const curseur = element('input', { type: 'range', id: curseurId, min: '0', max: '100', value: '50' });
    const placer = () => {
      dessus.style.clipPath = 'inset(0 ' + (100 - curseur.value) + '% 0 0)';
      dessous.style.clipPath = 'inset(0 0 0 ' + curseur.value + '%)';
    };
    curseur.addEventListener('input', placer);
    placer();
    const f = element('figure');
    f.append(pile, etiquette, curseur);
    boite.append(f);
  });
  const [ia, ib] = coteACote();
  article.querySelector('.compte-rendu').before(zone, boite);
  siIndessinable([zone, boite], ia, ib);
  return bouton;
}

// A browser decodes a picture into 4 bytes a pixel: a BMP of 256 MiB
// becomes 1 GiB, twice, which a phone does not have. Past GRANDE, the
// pictures wait until they are asked for; the button then hands the focus
// to the comparison's own.
const GRANDE = 32 << 20;
function montrerImages(article, avant, apres, nom, copie, taille) {
  if (taille <= GRANDE) {
    comparer(article, avant, apres, nom, copie);
    return;
  }
  const bouton = element('button', { type: 'button' }, 'Afficher avant et après (grande image, '
    + Math.round(taille / 1048576) + ' Mio)');
  const zone = element('div', { class: 'mode' });
  zone.append(bouton);
  article.querySelector('.compte-rendu').before(zone);
  bouton.addEventListener('click', () => {
    zone.remove();
    comparer(article, avant, apres, nom, copie).focus();
  });
}

// ---------------------------------------------------------------- a photo made a BMP

// The program's refusal of another image format (its line up to the
// format's name, from main.cpp). A photo of a format that browsers decode
// is made a BMP (photo.js, in a worker where the engine can), which the
// program then runs on as on any chosen file; it is no failure.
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
  return nomLibre([decouper(nom)[0] + '.bmp', ...parExtension(nom, '.bmp')]);
}

// A photo the browser cannot decode, by its format: what to do. Never the
// engine's own words, which are English.
const ILLISIBLES = {
  HEIC: 'ce navigateur ne lit pas les photos HEIC de l\'iPhone ; la partager en JPEG, ou régler l\'appareil ' +
    'photo sur « Le plus compatible » (Réglages, Appareil photo, Formats) pour les photos à venir',
  AVIF: 'ce navigateur ne lit pas les images AVIF ; l\'enregistrer en JPEG ou en PNG, ou ouvrir la page dans un ' +
    'navigateur plus récent',
};
ILLISIBLES.HEIF = ILLISIBLES.HEIC;
function illisible(format) {
  return ILLISIBLES[format] || 'le navigateur n\'a pas pu lire cette image ' + format + ', peut-être abîmée ; ' +
    'l\'enregistrer à nouveau en JPEG ou en PNG, ou ouvrir la page dans un autre navigateur';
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
    throw (e instanceof TropGrande ? e.message : illisible(format));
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

// One photo at a time, in the order they were refused: each holds its
// decoded picture and its BMP while it is made.
let conversions = Promise.resolve();
function convertirPuisFiltrer(suivi, format, refus) {
  suivi.article.querySelector('.statut').textContent = 'Photo ' + format + ' : la page en fait un BMP…';
  conversions = conversions.then(async () => {
    if (enCours.get(suivi.id) !== suivi) return;
    const original = suivi.fichier;
    let bmp;
    let examen;
    try {
      examen = examinerPhoto(new Uint8Array(await original.arrayBuffer()), format);
      if (examen.incomplete) throw 'cette photo ' + format + ' est incomplète : le fichier s\'arrête avant la fin de ' +
        'l\'image ; la copier ou la télécharger à nouveau';
      bmp = await convertir(original, format);
    } catch (raison) {
      const ligne = typeof raison === 'string' ? raison : TEXTES.illisible();
      if (enCours.get(suivi.id) === suivi) finir(suivi, { ...refus, photo: ligne });
      return;
    }
    if (enCours.get(suivi.id) !== suivi) return;
    suivi.photo = { format, animee: examen.animee };
    suivi.fichier = bmp;
    envoyer(suivi);
  });
}

// ---------------------------------------------------------------- a browser that stops the program

// The runs the worker held end in a line, and a new worker takes the next
// files chosen.
function arreter(erreur) {
  const restants = Array.from(enCours.entries());
  enCours.clear();
  if (travailleur !== null) travailleur.terminate();
  travailleur = null;
  for (const [id, suivi] of restants) montrer(suivi, { id, lignes: [], code: null, erreur });
}

// The user stops the batch: the files not done yet end in a line, and the
// next files chosen start again.
const ARRETE = 'arrêté à la demande ; choisir à nouveau l\'image pour la filtrer';
boutonArreter.addEventListener('click', () => {
  arreter(ARRETE);
  avancer();
});

// The worker itself stopped (out of memory in the browser).
function perdu(message) {
  arreter(TEXTES.arrete(message));
  avancer();
}

// The browser will not run the program at all: every waiting file, and the
// status line, say so; the next file chosen tries again.
function panne(sorte) {
  arreter(PANNES[sorte]);
  Object.assign(lot, { total: 0, faits: 0, copies: 0 });
  const ligne = 'Arrêt : ' + PANNES[sorte] + '. Choisir à nouveau les images pour réessayer.';
  dire(ligne);
  annoncer(ligne);
}

// ---------------------------------------------------------------- the choice, the drop, the site

// Copies not yet downloaded go with the page: leaving it, or reloading it
// for a new release, asks first.
const aTelecharger = new Set();
addEventListener('beforeunload', (e) => {
  if (aTelecharger.size === 0) return;
  e.preventDefault();
  e.returnValue = '';
});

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
