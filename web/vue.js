// A result's view: the line that leads it, in the user's words and naming
// the file as chosen; the copy's link, under a name no other download has;
// the pictures before and after, side by side or as a wipe; and, in a
// disclosure, the program's report as the console shows it.

const ENTREE = PROGRAMME.entree;

function element(nom, attributs, texte) {
  const e = document.createElement(nom);
  for (const [cle, valeur] of Object.entries(attributs || {})) e.setAttribute(cle, valeur);
  if (texte !== undefined) e.textContent = texte;
  return e;
}

const majuscule = (texte) => texte.replace(/^./, (c) => c.toUpperCase());

// ---------------------------------------------------------------- the downloads' names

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
    // A copy that came as bytes is made a Blob here, unless it is large and
    // its pictures are to be previews: those then come from its bytes, which
    // are then kept deflated, never whole here.
    const cotesCopie = r.copie && cotesDe(new DataView(r.copie, 0, Math.min(26, r.copie.byteLength)));
    const enOctets = Boolean(cotesCopie) && r.copie.byteLength >= SERRER && Math.max(...cotesCopie) > COTE;
    const blob = enOctets ? null : r.blob || new Blob([r.copie], { type: 'image/bmp' });
    const apres = blob && adresse(blob);
    const p = element('p', { class: 'liens' });
    const lien = element('a', { download: copie, class: 'telecharger' }, 'Télécharger ' + copie);
    if (apres) lien.href = apres;
    p.append(lien);
    // The photo's BMP itself, a link of its own.
    // A photo's BMP is let go once the program has run: the photo itself
    // is the picture before, and the BMP's link makes it again from it.
    const image = suivi.photo ? suivi.original : fichier;
    if (suivi.photo) {
      const bmp = element('a', { download: fichier.name, class: 'converti' }, 'Télécharger ' + fichier.name);
      const { original, photo: { format } } = suivi;
      const nomBmp = fichier.name;
      aLaDemande(bmp, () => convertir(original, format).then((o) => new File([o], nomBmp, { type: 'image/bmp' })));
      p.append(bmp);
      suivi.fichier = null;
    }
    details.before(p);
    const gardee = garderCopie(copie, suivi.chemin || '', blob, lien);
    const cotes = cotesCopie || suivi.cotes;
    montrerImages(article, image, cotes ? Promise.resolve(cotes) : dimensions(fichier), blob || r.copie, adresse(image), apres,
      nom, copie, gardee);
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
function comparer(article, avant, apres, nom, copie, lisses) {
  const boite = element('div', { class: lisses ? 'comparaison apercus' : 'comparaison' });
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

// A browser decodes a picture into 4 bytes a pixel, on the page's thread:
// a class's photos, or one BMP of 300 MB, would take gigabytes and freeze
// the page. A picture up to COTE px on its longer side is shown as it is
// (a small one's pixels crisp); a larger one as previews drawn at that
// size by the previews' worker (apercu.js), after which its copy is kept
// deflated. Where that worker cannot, the page draws a picture up to
// GRANDE bytes itself, a 12 MP photo's BMP, and says that a larger one
// cannot be shown. `image` is the picture before (a photo as chosen),
// `cotes` the promise of its size, `copieFaite` the copy, a Blob at
// `apres` or its bytes, and `gardee` the copy as the page keeps it.
const COTE = 1600;
const GRANDE = 48 << 20;
function montrerImages(article, image, cotes, copieFaite, avant, apres, nom, copie, gardee) {
  const place = element('p', { class: 'attente-images' }, 'Images avant et après en préparation…');
  article.querySelector('.compte-rendu').before(place);
  const montrer = (a, b, lisses) => {
    place.remove();
    comparer(article, a, b, nom, copie, lisses);
  };
  const sansImages = (ligne) => {
    place.className = 'sans-images';
    place.textContent = ligne;
  };
  cotes.then((largeurHauteur) => {
    if (largeurHauteur && Math.max(...largeurHauteur) <= COTE) {
      montrer(avant, apres, false);
      return;
    }
    // The copy's bytes go to the worker and come back with its answer.
    let octets = copieFaite instanceof ArrayBuffer ? copieFaite : null;
    const essai = (images) => apercus(images).then((r) => {
      if (octets !== null) octets = r.rendus[r.rendus.length - 1];
      return r.apercus;
    });
    // A worker that may not read the page's blobs (WebKit's, in the page
    // opened from a file) is given their bytes, transferred.
    const parOctets = () => Promise.all([image.arrayBuffer(), octets || copieFaite.arrayBuffer()]).then(essai, () => null);
    // Each picture's preview, or null: one the worker could not make is
    // tried again from its bytes.
    essai([image, octets || copieFaite]).then(async (faits) => {
      if (faits && faits[0] && faits[1]) return faits;
      const autres = await parOctets();
      return [0, 1].map((k) => (autres && autres[k]) || (faits && faits[k]) || null);
    }).then(([a, b]) => {
      // A picture before that no worker here decodes (a photo, in WebKit's
      // page opened from a file) is drawn by the page where it is no larger
      // than a phone's photo; the copy's preview stands for the copy all
      // the same, which is then kept deflated.
      const avantDessinable = Boolean(largeurHauteur) && largeurHauteur[0] * largeurHauteur[1] * 4 <= GRANDE;
      if (b && (a || avantDessinable)) {
        montrer(a ? adresse(a) : avant, adresse(b), true);
        serrer(gardee, octets);
        return;
      }
      const entier = octets ? entiere(gardee, octets) : copieFaite;
      if (entier.size <= GRANDE) montrer(avant, apres || adresse(entier), true);
      else sansImages(TROP_GRANDE);
    }, () => {
      // Gone with the worker the browser stopped: a copy that was bytes is lost.
      if (octets === null) sansImages(TROP_GRANDE);
      else {
        perdue(gardee);
        sansImages(PERDUE);
      }
    });
  });
}

const TROP_GRANDE = 'Ce navigateur ne peut pas montrer une image aussi grande ; la copie est faite quand même : la ' +
  'télécharger, puis l\'ouvrir dans un autre logiciel.';
const PERDUE = 'Le navigateur a arrêté la préparation des images, et la copie avec elle : filtrer l\'image à nouveau.';

// A BMP's width and height, by its header (the program has checked it).
async function dimensions(fichier) {
  return cotesDe(new DataView(await fichier.slice(0, 26).arrayBuffer()));
}

function cotesDe(v) {
  if (v.byteLength < 26) return null;
  if (v.getUint32(14, true) === 12) return [v.getUint16(18, true), v.getUint16(20, true)];
  return [Math.abs(v.getInt32(18, true)), Math.abs(v.getInt32(22, true))];
}

// The previews' worker, made at the first large picture, and given back
// with the results; each request ended lets a photo waiting for it go on.
const apercevoir = travailleurADemandes('apercu.js', 'apercu', { apres: () => reveillerSerrage() });

// The previews of `images`, each null where the worker could not make it
// (all of them null where it failed), with the bytes it was given back
// (`rendus`); refused where the worker went with them.
function apercus(images) {
  const octets = images.filter((i) => i instanceof ArrayBuffer);
  const reponse = { apercus: null, rendus: [] };
  const rendre = (rendus) => { reponse.rendus = rendus; };
  return apercevoir.demander({ images, cote: COTE * Math.min(2, Math.max(1, devicePixelRatio || 1)) }, octets, { rendre })
    .then((r) => ({ ...reponse, apercus: r.apercus }), (raison) => {
      if (octets.length > reponse.rendus.length) throw raison;
      return reponse;
    });
}
