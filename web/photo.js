// A photo made a BMP: decoded by the browser, upright by its EXIF
// orientation, then read a band of rows at a time through a canvas as wide
// as the picture and BANDE rows high, far below any engine's limit on a
// canvas's area (past which a canvas reads zeros and raises no error), and
// written into one buffer as the BMP's rows, bottom up: 24-bit, or 32-bit
// with its alpha where any pixel is not opaque. Each band is checked against
// pixels read one by one, through a canvas of one pixel that no limit
// reaches: a band that the engine could not read is never taken for the
// picture. A JPEG, where the engine's WebCodecs can, is read from a frame
// instead, with no canvas (jpegEnBMP). The build puts this file in the
// page (where a worker cannot decode) and makes it the photos' worker
// (cmake/page.js).

const BANDE = 256;

// Said as the photo's result: the engine cannot read a canvas that wide.
class TropGrande extends Error {
  constructor(largeur, plus) {
    super('photo trop grande pour ce navigateur : ' + largeur + ' pixels de large, ' + plus + ' au plus');
  }
}

// The picture's own pixels: upright, no colour conversion, alpha not
// premultiplied where the engine takes those options.
function decoderPhoto(fichier) {
  const options = { imageOrientation: 'from-image', premultiplyAlpha: 'none', colorSpaceConversion: 'none' };
  return createImageBitmap(fichier, options).catch((e) => {
    if (e && e.name === 'TypeError') return createImageBitmap(fichier); // an option this engine lacks
    throw e;
  });
}

function toile(largeur, hauteur) {
  if (typeof OffscreenCanvas === 'function') return new OffscreenCanvas(largeur, hauteur);
  const t = document.createElement('canvas');
  t.width = largeur;
  t.height = hauteur;
  return t;
}

// A 2D context that reads back, or null where the engine will not make one
// of that size.
function contexte(largeur, hauteur) {
  try {
    return toile(largeur, hauteur).getContext('2d', { willReadFrequently: true });
  } catch (e) {
    return null;
  }
}

// Whether a canvas `largeur` wide reads back what is drawn at its last column.
function largeurLisible(largeur) {
  const c = contexte(largeur, 1);
  if (!c) return false;
  c.fillStyle = '#0a0b0c';
  c.fillRect(largeur - 1, 0, 1, 1);
  const p = c.getImageData(largeur - 1, 0, 1, 1).data;
  return p[0] === 10 && p[1] === 11 && p[2] === 12 && p[3] === 255;
}

// The widest canvas this engine reads, below `largeur`: halving, then by steps.
function largeurMaximale(largeur) {
  let bas = 1;
  let haut = largeur;
  while (haut - bas > 1) {
    const milieu = Math.floor((bas + haut) / 2);
    if (largeurLisible(milieu)) bas = milieu;
    else haut = milieu;
  }
  return bas;
}

// The pixels of a picture `largeur` by `hauteur` that are checked, each
// by itself: two corners and the middle.
function pointsControles(largeur, hauteur) {
  return [[0, 0], [largeur - 1, hauteur - 1], [largeur >> 1, hauteur >> 1]];
}

// The pixel at (x, y) of the picture, by itself.
function sonder(sonde, image, x, y) {
  sonde.clearRect(0, 0, 1, 1);
  sonde.drawImage(image, x, y, 1, 1, 0, 0, 1, 1);
  return sonde.getImageData(0, 0, 1, 1).data;
}

function enteteBMP(largeur, hauteur, alpha, octetsPixels) {
  const entete = alpha ? 124 : 40;
  const debut = 14 + entete;
  const e = new ArrayBuffer(debut);
  const v = new DataView(e);
  new Uint8Array(e).set([0x42, 0x4d]);
  v.setUint32(2, debut + octetsPixels, true);
  v.setUint32(10, debut, true);
  v.setUint32(14, entete, true);
  v.setInt32(18, largeur, true);
  v.setInt32(22, hauteur, true);
  v.setUint16(26, 1, true);
  v.setUint16(28, alpha ? 32 : 24, true);
  v.setUint32(30, alpha ? 3 : 0, true); // BI_BITFIELDS, or BI_RGB
  v.setUint32(34, octetsPixels, true);
  v.setInt32(38, 2835, true); // 72 dpi
  v.setInt32(42, 2835, true);
  if (alpha) {
    [0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000].forEach((m, i) => v.setUint32(54 + 4 * i, m, true));
    v.setUint32(70, 0x73524742, true); // LCS_sRGB
    v.setUint32(122, 4, true); // LCS_GM_IMAGES
  }
  return e;
}

// The BMP of a decoded picture, as a Blob. The picture is
// closed once read. The one buffer holds 3 bytes a pixel for a format that
// has no alpha (`opaque`: JPEG), else 4, and an opaque picture's rows are
// then packed to 3 in place.
function ecrireBMP(image, opaque) {
  const largeur = image.width;
  const hauteur = image.height;
  const bande = contexte(largeur, Math.min(BANDE, hauteur));
  const sonde = contexte(1, 1);
  if (!bande || !largeurLisible(largeur)) throw new TropGrande(largeur, largeurMaximale(largeur));
  const pas = Math.ceil(largeur * 3 / 4) * 4;
  const ligne = opaque ? pas : largeur * 4;
  const taille = opaque ? 3 : 4;
  const pixels = new Uint8Array(ligne * hauteur);
  let alpha = false;
  for (let y0 = 0; y0 < hauteur; y0 += BANDE) {
    const n = Math.min(BANDE, hauteur - y0);
    bande.clearRect(0, 0, largeur, n);
    bande.drawImage(image, 0, y0, largeur, n, 0, 0, largeur, n);
    const d = bande.getImageData(0, 0, largeur, n).data;
    for (const [x, y] of pointsControles(largeur, n)) {
      const p = sonder(sonde, image, x, y0 + y);
      const i = (y * largeur + x) * 4;
      if (p[0] !== d[i] || p[1] !== d[i + 1] || p[2] !== d[i + 2] || p[3] !== d[i + 3]) {
        throw new TropGrande(largeur, largeurMaximale(largeur));
      }
    }
    for (let r = 0; r < n; r++) {
      let s = r * largeur * 4;
      let o = (hauteur - 1 - y0 - r) * ligne;
      for (let x = 0; x < largeur; x++, s += 4, o += taille) {
        pixels[o] = d[s + 2];
        pixels[o + 1] = d[s + 1];
        pixels[o + 2] = d[s];
        if (!opaque) {
          pixels[o + 3] = d[s + 3];
          if (d[s + 3] !== 255) alpha = true;
        }
      }
    }
  }
  image.close();
  let octets = pixels.length;
  if (!alpha && !opaque) {
    // Each 3-byte row, padded to 4, lands at or before where it was read.
    for (let y = 0; y < hauteur; y++) {
      let s = y * ligne;
      let o = y * pas;
      for (let x = 0; x < largeur; x++, s += 4, o += 3) {
        const b = pixels[s];
        const g = pixels[s + 1];
        const r = pixels[s + 2];
        pixels[o] = b;
        pixels[o + 1] = g;
        pixels[o + 2] = r;
      }
      pixels.fill(0, o, y * pas + pas);
    }
    octets = pas * hauteur;
  }
  return new Blob([enteteBMP(largeur, hauteur, alpha, octets), pixels.subarray(0, octets)]);
}

// The frame's pixel shown at (x, y) of the upright picture, the frame shown
// turned `rotation` degrees clockwise, then mirrored left to right where
// `flip` is set (WebCodecs' order): an affine map, which three points give.
function pixelLu(rotation, flip, largeur, hauteur) {
  const dl = rotation % 180 === 0 ? largeur : hauteur; // the turned picture's width
  return (x, y) => {
    const u = flip ? dl - 1 - x : x;
    if (rotation === 90) return [y, hauteur - 1 - u];
    if (rotation === 180) return [largeur - 1 - u, hauteur - 1 - y];
    if (rotation === 270) return [largeur - 1 - y, u];
    return [u, y];
  };
}

// A frame's 4-byte layouts: where blue is in each pixel. Any other layout
// is asked as BGRX.
const BLEU_TRAME = { BGRX: 0, BGRA: 0, RGBX: 2, RGBA: 2 };

function lectureTrame(cadre) {
  const bleu = BLEU_TRAME[cadre.format];
  return bleu === undefined ? { bleu: 0, conversion: { format: 'BGRX' } } : { bleu, conversion: {} };
}

// Whether a frame made of an opaque picture holds its pixels. An engine
// might make it through a canvas, which reads zeros past its limits, alpha
// too (WebKit's did so): three of its pixels must be opaque, which only a
// frame with alpha can show.
async function lue(cadre) {
  if (!['BGRA', 'RGBA'].includes(cadre.format)) return false;
  const v = cadre.visibleRect;
  const p = new Uint8Array(4);
  for (const [x, y] of pointsControles(v.width, v.height)) {
    await cadre.copyTo(p, { rect: { x: v.x + x, y: v.y + y, width: 1, height: 1 }, layout: [{ offset: 0, stride: 4 }] });
    if (p[3] !== 255) return false;
  }
  return true;
}

// The JPEG's frame: WebCodecs' decoder's, or one made of the picture as
// createImageBitmap decodes it, which is then closed.
async function trame(fichier, parDecodeur) {
  if (!parDecodeur) {
    const image = await decoderPhoto(fichier);
    try {
      const t = new VideoFrame(image, { timestamp: 0 });
      if (await lue(t)) return t;
      t.close();
      throw new Error('frame unread');
    } finally {
      image.close();
    }
  }
  const decodeur = new ImageDecoder({ data: fichier.stream(), type: 'image/jpeg', colorSpaceConversion: 'none',
    preferAnimation: false });
  return (await decodeur.decode().finally(() => decodeur.close())).image;
}

// The JPEG's EXIF orientation (1 where it names none) and the size its
// frame header gives, from its first markers; a header that ends early
// throws (RangeError).
async function enteteJPEG(fichier) {
  const o = new DataView(await fichier.slice(0, 1 << 18).arrayBuffer());
  const entete = { orientation: 1, largeur: 0, hauteur: 0 };
  for (let p = 2; o.getUint8(p) === 0xff; p += 2 + o.getUint16(p + 2)) {
    const marque = o.getUint8(p + 1);
    if (marque >= 0xc0 && marque <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marque)) { // a frame's start
      entete.hauteur = o.getUint16(p + 5);
      entete.largeur = o.getUint16(p + 7);
      return entete;
    }
    if (marque === 0xe1 && o.getUint32(p + 4) === 0x45786966) { // APP1 "Exif": its TIFF header at p + 10
      const petit = o.getUint16(p + 10) === 0x4949;
      const ifd = p + 10 + o.getUint32(p + 14, petit);
      for (let i = 0, n = o.getUint16(ifd, petit); i < n; i++) {
        if (o.getUint16(ifd + 2 + 12 * i, petit) === 0x0112) entete.orientation = o.getUint16(ifd + 10 + 12 * i, petit);
      }
    }
  }
  return entete;
}

// Whether a decoder's frame that names no turn shows the JPEG upright: it
// has no turn to apply, or it is turned already (Firefox's), as its size
// shows; else (a turn that keeps the size, or one not applied) the canvas,
// whose decode turns it.
async function droite(fichier, vue) {
  const { orientation, largeur, hauteur } = await enteteJPEG(fichier);
  return orientation === 1 || (orientation >= 5 && orientation <= 8 && largeur !== hauteur &&
    vue.width === hauteur && vue.height === largeur);
}

// A JPEG as a WebCodecs frame: its pixels copied a band at a time into one
// buffer used for every band (a canvas makes a new one for each, which the
// collector frees late: at 48 MP, as much again as the picture), and each
// band's rows written in place into the BMP's one buffer, the bytes handed
// over: no Blob of it is made here, which would hold as much again until
// this worker's next garbage collection. The frame's turn (EXIF's
// orientation), where it names one, is applied here. A decoder's frame
// that names none (Firefox's) is copied a quarter at a time: its copyTo
// converts the whole frame at each call (0.9 s at 48 MP), 16 s by bands.
async function jpegEnBMP(fichier, parDecodeur) {
  const image = await trame(fichier, parDecodeur);
  try {
    const vue = image.visibleRect;
    const tourNomme = 'rotation' in image;
    if (parDecodeur && !tourNomme && !(await droite(fichier, vue))) throw new Error('orientation');
    const rotation = image.rotation || 0;
    const flip = Boolean(image.flip);
    const largeur = rotation % 180 === 0 ? vue.width : vue.height;
    const hauteur = rotation % 180 === 0 ? vue.height : vue.width;
    const lu = pixelLu(rotation, flip, vue.width, vue.height);
    const pas = Math.ceil(largeur * 3 / 4) * 4;
    const rangs = parDecodeur && !tourNomme ? Math.max(BANDE, Math.ceil(hauteur / 4)) : BANDE;
    const lecture = new Uint8Array(largeur * rangs * 4);
    // The frame's own 4-byte layout is copied as it is (Firefox converts a
    // whole frame for each rectangle asked in another).
    const { bleu: b, conversion } = lectureTrame(image);
    const entete = enteteBMP(largeur, hauteur, false, pas * hauteur);
    const bmp = new Uint8Array(entete.byteLength + pas * hauteur);
    bmp.set(new Uint8Array(entete));
    for (let y0 = 0; y0 < hauteur; y0 += rangs) {
      const n = Math.min(rangs, hauteur - y0);
      // The frame's rectangle that turns into these rows, and where in it
      // each of their pixels is: an affine map of (x, y) again.
      const [ax, ay] = lu(0, y0);
      const [bx, by] = lu(largeur - 1, y0 + n - 1);
      const rect = { x: Math.min(ax, bx), y: Math.min(ay, by), width: Math.abs(bx - ax) + 1,
        height: Math.abs(by - ay) + 1 };
      await image.copyTo(lecture, { rect: { x: vue.x + rect.x, y: vue.y + rect.y, width: rect.width,
        height: rect.height }, layout: [{ offset: 0, stride: rect.width * 4 }], ...conversion });
      const indice = (x, y) => {
        const [cx, cy] = lu(x, y);
        return ((cy - rect.y) * rect.width + (cx - rect.x)) * 4;
      };
      const i0 = indice(0, y0);
      const ix = indice(1, y0) - i0;
      const iy = indice(0, y0 + 1) - i0;
      for (let r = 0; r < n; r++) {
        let s = i0 + r * iy;
        let o = entete.byteLength + (hauteur - 1 - y0 - r) * pas; // the BMP's rows bottom up
        for (let x = 0; x < largeur; x++, s += ix, o += 3) {
          bmp[o] = lecture[s + b];
          bmp[o + 1] = lecture[s + 1];
          bmp[o + 2] = lecture[s + 2 - b];
        }
      }
    }
    return bmp.buffer;
  } finally {
    image.close();
  }
}

// ---------------------------------------------------------------- what a photo's bytes say

// Engines differ on a photo cut short (Chromium refuses a JPEG that
// Firefox and WebKit decode, grey where it ends) and say nothing of an
// animation's other frames: the page reads both in the file's own
// structure, the same in every engine. Each reader walks its format's
// blocks and says whether the file ends before its last one (incomplete),
// and whether it holds more than one frame (animee).
const u32 = (o, p) => ((o[p] << 24) | (o[p + 1] << 16) | (o[p + 2] << 8) | o[p + 3]) >>> 0;
const texte4 = (o, p) => String.fromCharCode(o[p], o[p + 1], o[p + 2], o[p + 3]);

// PNG: chunks up to IEND; an animated one's acTL, before its pixels, counts
// its frames.
function examinerPNG(o) {
  let animee = false;
  for (let p = 8; p + 8 <= o.length;) {
    const longueur = u32(o, p);
    const sorte = texte4(o, p + 4);
    if (sorte === 'acTL' && p + 12 <= o.length) animee = u32(o, p + 8) > 1;
    if (sorte === 'IEND') return { incomplete: false, animee };
    p += 12 + longueur;
  }
  return { incomplete: true, animee };
}

// JPEG: its scans begin at the first SOS, and the file ends at EOI (FF D9),
// which no scan's bytes hold (an FF there is followed by 00 or a restart).
function examinerJPEG(o) {
  let p = 2;
  while (p + 4 <= o.length && o[p] === 0xff && o[p + 1] !== 0xda) p += 2 + ((o[p + 2] << 8) | o[p + 3]);
  for (let q = o.lastIndexOf(0xd9); q > p; q = o.lastIndexOf(0xd9, q - 1)) {
    if (o[q - 1] === 0xff) return { incomplete: false, animee: false };
  }
  return { incomplete: true, animee: false };
}

// GIF: its blocks after the screen's colours, each image's sub-blocks, up
// to the trailer (3B).
function examinerGIF(o) {
  const sousBlocs = (p) => {
    while (p < o.length && o[p] !== 0) p += 1 + o[p];
    return p + 1;
  };
  let p = 13 + (o[10] & 0x80 ? 3 << ((o[10] & 7) + 1) : 0);
  let images = 0;
  while (p < o.length) {
    if (o[p] === 0x3b) return { incomplete: false, animee: images > 1 };
    if (o[p] === 0x21) {
      p = sousBlocs(p + 2);
    } else if (o[p] === 0x2c && p + 10 <= o.length) {
      images += 1;
      p = sousBlocs(p + 11 + (o[p + 9] & 0x80 ? 3 << ((o[p + 9] & 7) + 1) : 0));
    } else {
      break;
    }
  }
  return { incomplete: true, animee: images > 1 };
}

// WebP: a RIFF file as long as its header says; VP8X's flags mark an animation.
function examinerWebP(o) {
  const taille = 8 + (o[4] | (o[5] << 8) | (o[6] << 16) | (o[7] << 24)) >>> 0;
  return { incomplete: o.length < taille, animee: texte4(o, 12) === 'VP8X' && (o[20] & 0x02) !== 0 };
}

// HEIC, HEIF, AVIF: ISO boxes, each as long as it says (1: a 64-bit size
// follows; 0: to the end); an image sequence's brand in ftyp.
function examinerISO(o) {
  let p = 0;
  while (p + 8 <= o.length) {
    const taille = u32(o, p);
    if (taille === 0) return { incomplete: false, animee: false };
    const longueur = taille === 1 && p + 16 <= o.length ? u32(o, p + 8) * 2 ** 32 + u32(o, p + 12) : taille;
    if (longueur < 8) break;
    p += longueur;
  }
  const marques = [];
  for (let q = 8; q + 4 <= Math.min(u32(o, 0), o.length); q += 4) if (q !== 12) marques.push(texte4(o, q));
  return { incomplete: p !== o.length, animee: marques.includes('avis') || marques.includes('msf1') };
}

// A format's reader, by the program's name for it; ICO and CUR hold one
// picture each, and their table is read by the decoder.
const EXAMENS = { PNG: examinerPNG, JPEG: examinerJPEG, GIF: examinerGIF, WebP: examinerWebP, HEIC: examinerISO,
  HEIF: examinerISO, AVIF: examinerISO };
function examinerPhoto(octets, format) {
  const examen = EXAMENS[format];
  return examen ? examen(octets) : { incomplete: false, animee: false };
}

function photoEnBMP(fichier, opaque) {
  const parCanevas = () => decoderPhoto(fichier).then((image) => ecrireBMP(image, opaque).arrayBuffer());
  // The decoder's frame (Chromium, Firefox), which decodes off the page's
  // thread; where there is no decoder (WebKit), a frame of the decoded
  // picture. An engine whose frame cannot do this (no JPEG, no copy to
  // BGRX, a turn not known) still has the canvas.
  if (!opaque || typeof VideoFrame !== 'function') return parCanevas();
  return jpegEnBMP(fichier, typeof ImageDecoder === 'function').catch(parCanevas);
}

// As the photos' worker: its BMP, or the line of a picture too wide; any
// other answer (no canvas in this engine's workers, a decode that failed)
// has the page try itself.
if (typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope) {
  const possible = typeof createImageBitmap === 'function' && typeof OffscreenCanvas === 'function' &&
    contexte(1, 1) !== null;
  onmessage = (e) => {
    const { id, fichier, opaque } = e.data;
    if (!possible) {
      postMessage({ id });
      return;
    }
    // Its bytes, transferred: a Blob handed to the page would hold its
    // memory until the page's next garbage collection, long after the
    // program has read it.
    photoEnBMP(fichier, opaque).then((octets) => postMessage({ id, octets }, [octets]),
      (erreur) => postMessage({ id, tropGrande: erreur instanceof TropGrande ? erreur.message : null }));
  };
}
