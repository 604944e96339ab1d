// The photos' safety checks (web/photo.js), on stand-in canvases and
// frames that fail as engines do, which no engine here does at a size a
// test can afford: a canvas past the engine's limits reads zeros and raises
// no error; a frame made through such a canvas reads zeros, alpha too.
// Run by Node for tests/test_web.py: exits 0, or names the check that let a
// blank picture through.
'use strict';
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const vm = require('vm');

// What the stand-in engine reads back: a canvas wider than `largeur`, or of
// more than `aire` pixels, reads zeros.
const limites = { largeur: Infinity, aire: Infinity };

class Contexte {
  constructor(toile) {
    this.toile = toile;
    this.pixels = new Uint8ClampedArray(toile.width * toile.height * 4);
    this.fillStyle = '#000000';
  }

  lisible() {
    const { width, height } = this.toile;
    return width <= limites.largeur && width * height <= limites.aire;
  }

  poser(x, y, rgba) {
    if (x < 0 || y < 0 || x >= this.toile.width || y >= this.toile.height) return;
    this.pixels.set(rgba, (y * this.toile.width + x) * 4);
  }

  fillRect(x0, y0, l, h) {
    const c = /^#(..)(..)(..)$/.exec(this.fillStyle).slice(1).map((v) => parseInt(v, 16));
    for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + l; x++) this.poser(x, y, [...c, 255]);
  }

  clearRect(x0, y0, l, h) {
    for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + l; x++) this.poser(x, y, [0, 0, 0, 0]);
  }

  drawImage(image, sx, sy, sl, sh, dx, dy) {
    for (let y = 0; y < sh; y++) {
      for (let x = 0; x < sl; x++) {
        const i = ((sy + y) * image.width + sx + x) * 4;
        this.poser(dx + x, dy + y, image.pixels.subarray(i, i + 4));
      }
    }
  }

  getImageData(x0, y0, l, h) {
    const data = new Uint8ClampedArray(l * h * 4);
    if (!this.lisible()) return { data };
    for (let y = 0; y < h; y++) {
      const i = ((y0 + y) * this.toile.width + x0) * 4;
      data.set(this.pixels.subarray(i, i + l * 4), y * l * 4);
    }
    return { data };
  }
}

class Toile {
  constructor(width, height) {
    this.width = width;
    this.height = height;
  }

  getContext() {
    return new Contexte(this);
  }
}

// A decoded picture: its RGBA pixels.
function image(largeur, hauteur, graine) {
  const pixels = new Uint8ClampedArray(largeur * hauteur * 4);
  for (let i = 0; i < pixels.length; i++) pixels[i] = (i % 4 === 3) ? 255 : (i * 7 + graine) % 251;
  return { width: largeur, height: hauteur, pixels, close() {} };
}

// A frame of `format`, whose copyTo gives `lire(x, y)` for each pixel.
function trame(format, largeur, hauteur, lire) {
  return {
    format,
    visibleRect: { x: 0, y: 0, width: largeur, height: hauteur },
    async copyTo(destination, { rect }) {
      for (let y = 0; y < rect.height; y++) {
        for (let x = 0; x < rect.width; x++) destination.set(lire(rect.x + x, rect.y + y), (y * rect.width + x) * 4);
      }
    },
    close() {},
  };
}

const contexte = vm.createContext({ OffscreenCanvas: Toile, File, Blob, console });
const photo = vm.runInContext(fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'photo.js'), 'utf8') +
  '\n;({ ecrireBMP, largeurMaximale, lue, TropGrande, BANDE });', contexte);

async function pixelsDuBMP(fichier) {
  const o = new DataView(await fichier.arrayBuffer());
  const debut = o.getUint32(10, true);
  const largeur = o.getInt32(18, true);
  const hauteur = o.getInt32(22, true);
  const octets = o.getUint16(28, true) / 8;
  const pas = Math.ceil(largeur * octets / 4) * 4;
  const rgba = new Uint8ClampedArray(largeur * hauteur * 4);
  for (let y = 0; y < hauteur; y++) {
    for (let x = 0; x < largeur; x++) {
      const s = debut + (hauteur - 1 - y) * pas + x * octets;
      rgba.set([o.getUint8(s + 2), o.getUint8(s + 1), o.getUint8(s), octets === 4 ? o.getUint8(s + 3) : 255],
        (y * largeur + x) * 4);
    }
  }
  return rgba;
}

const cas = [
  ['a picture within the limits is its BMP', async () => {
    Object.assign(limites, { largeur: Infinity, aire: Infinity });
    const source = image(37, 3 * photo.BANDE + 5, 1);
    const bmp = photo.ecrireBMP(source, true);
    assert.deepStrictEqual(await pixelsDuBMP(bmp), source.pixels);
  }],
  ['a band past the engine\'s area reads zeros: refused, never a blank BMP', async () => {
    // the band's canvas (37 x 256) is past the area, a pixel's is not
    Object.assign(limites, { largeur: Infinity, aire: 37 * 100 });
    assert.throws(() => photo.ecrireBMP(image(37, 300, 2), true), photo.TropGrande);
  }],
  ['a picture wider than the engine reads: refused, naming the widest exactly', async () => {
    Object.assign(limites, { largeur: 65535, aire: Infinity });
    assert.throws(() => photo.ecrireBMP(image(70000, 1, 3), true),
      (e) => e instanceof photo.TropGrande && e.message.endsWith(': 70000 pixels de large, 65535 au plus'));
    for (const [largeur, widest] of [[70000, 65535], [65536, 65535], [1 << 20, 65535]]) {
      assert.strictEqual(photo.largeurMaximale(largeur), widest, 'below ' + largeur);
    }
    Object.assign(limites, { largeur: 16384 });
    assert.strictEqual(photo.largeurMaximale(16385), 16384);
  }],
  ['a frame that reads its pixels is taken', async () => {
    assert.strictEqual(await photo.lue(trame('BGRA', 9, 7, () => [1, 2, 3, 255])), true);
  }],
  ['a frame that reads zeros, alpha too, at one of its three points is not', async () => {
    for (const [x0, y0] of [[0, 0], [8, 6], [4, 3]]) {
      const f = trame('RGBA', 9, 7, (x, y) => (x === x0 && y === y0 ? [0, 0, 0, 0] : [1, 2, 3, 255]));
      assert.strictEqual(await photo.lue(f), false, 'a blank pixel at ' + x0 + ', ' + y0);
    }
  }],
  ['a frame with no alpha cannot show it read its pixels', async () => {
    assert.strictEqual(await photo.lue(trame('BGRX', 9, 7, () => [1, 2, 3, 255])), false);
  }],
];

(async () => {
  for (const [nom, essai] of cas) {
    try {
      await essai();
    } catch (e) {
      process.stderr.write(nom + ': ' + (e && e.message || e) + '\n');
      process.exit(1);
    }
  }
})();
