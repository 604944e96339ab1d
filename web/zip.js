// The copies' worker, after fflate's code: off the page's thread, one job at
// a time in the order asked, each read a piece at a time so that nothing is
// ever held whole twice.
//   serrer: a copy deflated as it comes, with its CRC-32 and size, which the
//     page then keeps in place of the copy itself (a filtered copy has two
//     channels of one value: a third to a fifth of its size);
//   ouvrir: a copy kept so, inflated again for its own download;
//   archiver: the .zip of the copies, each entry a deflated copy as kept,
//     or a copy deflated as it is read; its bytes go into Blob parts as
//     they come.

// The quickest level already gives most of what deflate can (docs/speed.md).
const NIVEAU = 1;
// The piece of a copy read at a time, and the bytes gathered into one Blob
// part: large enough that a part is no burden, small beside a copy.
const MORCEAU = 4 << 20;
const PARTIE = 16 << 20;
// The zip's format without its 64-bit extension, which fflate does not
// write: no entry, and no archive, past 4 GiB.
const LIMITE = 0xffffffff;

// Bytes gathered into Blob parts of PARTIE bytes, then one Blob of them.
function collecteur() {
  const parties = [];
  let tampon = [];
  let enTampon = 0;
  const vider = () => {
    if (tampon.length) parties.push(new Blob(tampon));
    tampon = [];
    enTampon = 0;
  };
  return {
    ajouter(octets) {
      tampon.push(octets);
      enTampon += octets.length;
      if (enTampon >= PARTIE) vider();
    },
    blob(type) {
      vider();
      return new Blob(parties, type ? { type } : {});
    },
  };
}

// A job's copy is a Blob, or the bytes of one the page has not made a
// Blob (a class's photos), transferred.
const taille = (copie) => (copie instanceof ArrayBuffer ? copie.byteLength : copie.size);

// A piece of a copy: its bytes, or a piece of a blob read here, or, where
// the engine will not let this worker read it (WebKit's, in the page
// opened from a file), by the page, which transfers its bytes.
const lecteur = new FileReaderSync();
let parLaPage = false;
let recevoir = null;
function lireMorceau(id, k, blob, debut, fin) {
  if (blob instanceof ArrayBuffer) return Promise.resolve(new Uint8Array(blob, debut, fin - debut));
  if (!parLaPage) {
    try {
      return Promise.resolve(new Uint8Array(lecteur.readAsArrayBuffer(blob.slice(debut, fin))));
    } catch (e) {
      parLaPage = true;
    }
  }
  return new Promise((ok) => {
    recevoir = ok;
    postMessage({ id, lire: k, debut, fin });
  });
}

// Every piece of the job's k-th blob, in order, to `faire`.
async function parMorceaux(id, k, blob, faire) {
  const n = taille(blob);
  if (n === 0) faire(new Uint8Array(0), true);
  for (let debut = 0; debut < n; debut += MORCEAU) {
    const fin = Math.min(debut + MORCEAU, n);
    faire(await lireMorceau(id, k, blob, debut, fin), fin === n);
  }
}

async function serrer(id, [copie]) {
  const sortie = collecteur();
  const entree = new fflate.ZipDeflate('', { level: NIVEAU });
  let panne = null;
  entree.ondata = (erreur, octets) => {
    if (erreur) panne = erreur;
    else sortie.ajouter(octets);
  };
  await parMorceaux(id, 0, copie, (octets, fini) => {
    entree.push(octets, fini);
    if (panne) throw panne;
  });
  return { serree: sortie.blob(), crc: entree.crc, taille: entree.size };
}

async function ouvrir(id, [serree], { type }) {
  const sortie = collecteur();
  const inflation = new fflate.Inflate((octets) => sortie.ajouter(octets));
  await parMorceaux(id, 0, serree, (octets, fini) => inflation.push(octets, fini));
  return { copie: sortie.blob(type) };
}

// entrees: [{ nom, serree: { crc, taille } or null }], the job's blobs each
// one's bytes: deflated as kept, or the copy itself.
async function archiver(id, blobs, { entrees }) {
  const sortie = collecteur();
  let panne = null;
  const zip = new fflate.Zip((erreur, octets) => {
    if (erreur) panne = erreur;
    else sortie.ajouter(octets);
  });
  let total = 0;
  for (const [k, { nom, serree }] of entrees.entries()) {
    total += serree ? serree.taille : taille(blobs[k]);
    if (total >= LIMITE) throw new RangeError('trop');
    let pousser;
    if (serree) {
      // Its deflated bytes as they are, under the CRC-32 and size they came with.
      const deja = { filename: nom, compression: 8, crc: serree.crc, size: serree.taille };
      zip.add(deja);
      pousser = (octets, fini) => deja.ondata(null, octets, fini);
    } else {
      const entree = new fflate.ZipDeflate(nom, { level: NIVEAU });
      zip.add(entree);
      pousser = (octets, fini) => entree.push(octets, fini);
    }
    await parMorceaux(id, k, blobs[k], (octets, fini) => {
      pousser(octets, fini);
      if (panne) throw panne;
    });
    postMessage({ id, faites: k + 1 });
  }
  zip.end();
  if (panne) throw panne;
  return { archive: sortie.blob('application/zip') };
}

const TRAVAUX = { serrer, ouvrir, archiver };
let file = Promise.resolve();

onmessage = (e) => {
  const { id, travail, blobs, octets } = e.data;
  if (octets) {
    recevoir(new Uint8Array(octets));
    return;
  }
  // Bytes given are handed back with a failure: they may be the copy's only bytes.
  file = file.then(() => TRAVAUX[travail](id, blobs, e.data)).then((r) => postMessage({ id, ...r }), (erreur) => {
    const rendus = blobs.filter((b) => b instanceof ArrayBuffer);
    postMessage({ id, echec: erreur instanceof RangeError ? 'trop' : String(erreur && erreur.message || erreur), rendus },
      rendus);
  });
};
