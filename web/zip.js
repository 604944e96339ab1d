// The archive's worker: one .zip of the copies it is given, made off the
// page's thread by fflate's streaming Zip (before this file in the
// worker). Each copy is read a piece at a time and compressed as it is
// read; the archive's bytes go into Blob parts as they come, so that
// neither the copies nor the archive are ever held whole a second time.

// A filtered copy has two channels of one value: the quickest level already
// gives most of what deflate can (docs/speed.md).
const NIVEAU = 1;
// The piece of a copy read at a time, and the archive's bytes gathered into
// one Blob part: large enough that a part is no burden, small beside a copy.
const MORCEAU = 4 << 20;
const PARTIE = 16 << 20;
// The zip's format without its 64-bit extension, which fflate does not
// write: no entry, and no archive, past 4 GiB.
const LIMITE = 0xffffffff;

// A piece of a copy: read here, or, where the engine will not let this
// worker read it (WebKit's, in the page opened from a file), by the page,
// which transfers its bytes.
const lecteur = new FileReaderSync();
let parLaPage = false;
let recevoir = null;
function lireMorceau(id, k, copie, debut, fin) {
  if (!parLaPage) {
    try {
      return Promise.resolve(new Uint8Array(lecteur.readAsArrayBuffer(copie.slice(debut, fin))));
    } catch (e) {
      parLaPage = true;
    }
  }
  return new Promise((ok) => {
    recevoir = ok;
    postMessage({ id, lire: k, debut, fin });
  });
}

async function archiver(id, entrees) {
  const parties = [];
  let tampon = [];
  let enTampon = 0;
  let panne = null;
  const zip = new fflate.Zip((erreur, octets, fini) => {
    if (erreur) {
      panne = erreur;
      return;
    }
    tampon.push(octets);
    enTampon += octets.length;
    if (enTampon >= PARTIE || fini) {
      parties.push(new Blob(tampon));
      tampon = [];
      enTampon = 0;
    }
  });
  let total = 0;
  for (const [k, { nom, copie }] of entrees.entries()) {
    total += copie.size;
    if (total >= LIMITE) throw new RangeError('trop');
    const entree = new fflate.ZipDeflate(nom, { level: NIVEAU });
    zip.add(entree);
    if (copie.size === 0) entree.push(new Uint8Array(0), true);
    for (let debut = 0; debut < copie.size; debut += MORCEAU) {
      const fin = Math.min(debut + MORCEAU, copie.size);
      entree.push(await lireMorceau(id, k, copie, debut, fin), fin === copie.size);
      if (panne) throw panne;
    }
    postMessage({ id, faites: k + 1 });
  }
  zip.end();
  if (panne) throw panne;
  return new Blob(parties, { type: 'application/zip' });
}

onmessage = (e) => {
  const { id, entrees, octets } = e.data;
  if (octets) {
    recevoir(new Uint8Array(octets));
    return;
  }
  archiver(id, entrees).then((archive) => postMessage({ id, archive }), (erreur) => {
    postMessage({ id, echec: erreur instanceof RangeError ? 'trop' : String(erreur && erreur.message || erreur) });
  });
};
