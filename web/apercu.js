// The previews' worker: a picture decoded here, off the page's thread, and
// drawn at the size the page shows it (COTE px at most on its longer side)
// into a PNG, which is all the page then decodes. The whole picture, at 4
// bytes a pixel, lives here only while it is drawn, if at all. One picture at a time,
// in the order asked: a class's photos never all decode at once.

let file = Promise.resolve();

// Bytes of the picture, a Blob read here or the bytes the page read.
function octetsDe(image, debut, fin) {
  if (image instanceof ArrayBuffer) return new Uint8Array(image, debut, Math.max(0, Math.min(fin, image.byteLength) - debut));
  return new Uint8Array(new FileReaderSync().readAsArrayBuffer(image.slice(debut, fin)));
}

// A BMP with no compression, of 1, 4, 8 bits a pixel (its palette's
// colours), 24 or 32 (a phone's photo, a large scan), is sampled straight
// from its rows, one read a row of the preview: no engine decodes it whole
// (Firefox's, for a worker, does so on the page's thread; Chromium's takes
// 1 GiB for 16384x16384). Any other picture is the engine's to decode.
// Null where this is not one.
const BITS_LUS = [1, 4, 8, 24, 32];
const NOIR = new Uint8Array(3);
function bmpBrut(image, cote) {
  const v = new DataView(octetsDe(image, 0, 54).slice().buffer);
  if (v.byteLength < 54 || v.getUint16(0) !== 0x424d) return null;
  const entete = v.getUint32(14, true);
  const bits = v.getUint16(28, true);
  if (entete < 40 || !BITS_LUS.includes(bits) || v.getUint32(30, true) !== 0) return null;
  const debut = v.getUint32(10, true);
  const large = v.getInt32(18, true);
  const haut = v.getInt32(22, true);
  const hauteurVraie = Math.abs(haut);
  const pas = Math.floor((large * bits + 31) / 32) * 4;
  const taille = image instanceof ArrayBuffer ? image.byteLength : image.size;
  if (large <= 0 || hauteurVraie === 0 || debut + pas * hauteurVraie > taille) return null;
  // The palette's colours, blue, green, red, one more byte: as many as the
  // header says, or all the bits allow.
  let palette = null;
  if (bits <= 8) {
    const n = v.getUint32(46, true) || 1 << bits;
    if (n > 1 << bits || 14 + entete + 4 * n > debut) return null;
    palette = octetsDe(image, 14 + entete, 14 + entete + 4 * n).slice();
  }
  const k = Math.min(1, cote / Math.max(large, hauteurVraie));
  const largeur = Math.max(1, Math.round(large * k));
  const hauteur = Math.max(1, Math.round(hauteurVraie * k));
  const pixels = new ImageData(largeur, hauteur);
  const colonnes = Array.from({ length: largeur }, (_, x) => Math.min(large - 1, Math.floor((x + 0.5) * large / largeur)));
  const octet = bits / 8;
  for (let y = 0; y < hauteur; y++) {
    const ligne = Math.min(hauteurVraie - 1, Math.floor((y + 0.5) * hauteurVraie / hauteur));
    const rang = haut > 0 ? hauteurVraie - 1 - ligne : ligne;
    const rangee = octetsDe(image, debut + rang * pas, debut + rang * pas + pas);
    for (let x = 0, o = y * largeur * 4; x < largeur; x++, o += 4) {
      const c = colonnes[x];
      let s = c * octet;
      let source = rangee;
      if (palette) {
        const indice = bits === 8 ? rangee[c] : (rangee[(c * bits) >> 3] >> (8 - bits - ((c * bits) & 7))) & ((1 << bits) - 1);
        s = 4 * indice;
        source = palette;
        if (s + 2 >= palette.length) { // an index past the palette: black
          s = 0;
          source = NOIR;
        }
      }
      pixels.data[o] = source[s + 2];
      pixels.data[o + 1] = source[s + 1];
      pixels.data[o + 2] = source[s];
      pixels.data[o + 3] = 255;
    }
  }
  return { largeur, hauteur, pixels };
}

async function apercu(image, cote) {
  const echantillon = bmpBrut(image, cote);
  if (echantillon) {
    const toile = new OffscreenCanvas(echantillon.largeur, echantillon.hauteur);
    toile.getContext('2d').putImageData(echantillon.pixels, 0, 0);
    return toile.convertToBlob({ type: 'image/png' });
  }
  const plein = await createImageBitmap(image instanceof ArrayBuffer ? new Blob([image]) : image);
  try {
    const k = Math.min(1, cote / Math.max(plein.width, plein.height));
    const largeur = Math.max(1, Math.round(plein.width * k));
    const hauteur = Math.max(1, Math.round(plein.height * k));
    const toile = new OffscreenCanvas(largeur, hauteur);
    const dessin = toile.getContext('2d');
    dessin.imageSmoothingQuality = 'high';
    dessin.drawImage(plein, 0, 0, largeur, hauteur);
    return await toile.convertToBlob({ type: 'image/png' });
  } finally {
    plein.close();
  }
}

// The bytes it was given go back with the answer, a failure too: a
// copy's may be its only ones.
onmessage = (e) => {
  const { id, images, cote } = e.data;
  const rendus = images.filter((i) => i instanceof ArrayBuffer);
  file = file.then(async () => {
    try {
      const faits = [];
      for (const image of images) faits.push(await apercu(image, cote).catch(() => null));
      postMessage({ id, apercus: faits, rendus }, rendus);
    } catch (erreur) {
      postMessage({ id, echec: String(erreur && erreur.message || erreur), rendus }, rendus);
    }
  });
};
