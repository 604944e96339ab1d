// A photo made a BMP, in the page's turn of files: a photo the program
// refused as another format is converted (photo.js, in a worker where the
// engine can), one at a time, then runs as any chosen file; it is no
// failure. A format the engine cannot read is said with what to do.

// The program's refusal of another image format (its line up to the
// format's name, from main.cpp), and the formats that browsers decode.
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
    if (e.data.octets) attente.ok(e.data.octets);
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

// The photo's BMP, its bytes: from the worker, or made here where it cannot. The
// worker goes once it has answered: its decoded picture and its buffer go
// with it at once, before the program needs the memory.
let prochaineConversion = 1;
function convertir(fichier, format) {
  const opaque = format === 'JPEG';
  const ici = () => photoEnBMP(fichier, opaque).catch((e) => {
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
    t.postMessage({ id, fichier, opaque });
  }).then((octets) => {
    fin();
    return octets || ici();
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
    await serrage();
    if (enCours.get(suivi.id) !== suivi) return;
    const original = suivi.fichier;
    const nom = nomBMP(original.name);
    let octets;
    let examen;
    try {
      examen = examinerPhoto(new Uint8Array(await original.arrayBuffer()), format);
      if (examen.incomplete) throw 'cette photo ' + format + ' est incomplète : le fichier s\'arrête avant la fin de ' +
        'l\'image ; la copier ou la télécharger à nouveau';
      octets = await convertir(original, format);
    } catch (raison) {
      const ligne = typeof raison === 'string' ? raison : TEXTES.illisible();
      if (enCours.get(suivi.id) === suivi) finir(suivi, { ...refus, photo: ligne });
      return;
    }
    if (enCours.get(suivi.id) !== suivi) return;
    suivi.photo = { format, animee: examen.animee };
    // The BMP goes to the program as bytes, which the page then no longer
    // holds: its name, size and picture's size are what the result needs.
    suivi.original = original;
    suivi.fichier = { name: nom, size: octets.byteLength };
    suivi.cotes = cotesDe(new DataView(octets, 0, Math.min(26, octets.byteLength)));
    suivi.octets = octets;
    envoyer(suivi);
  });
}
