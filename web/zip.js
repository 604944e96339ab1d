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

function archiver(entrees, avancer) {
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
  const lecteur = new FileReaderSync();
  let total = 0;
  entrees.forEach(({ nom, copie }, k) => {
    total += copie.size;
    if (total >= LIMITE) throw new RangeError('trop');
    const entree = new fflate.ZipDeflate(nom, { level: NIVEAU });
    zip.add(entree);
    if (copie.size === 0) entree.push(new Uint8Array(0), true);
    for (let debut = 0; debut < copie.size; debut += MORCEAU) {
      const fin = Math.min(debut + MORCEAU, copie.size);
      entree.push(new Uint8Array(lecteur.readAsArrayBuffer(copie.slice(debut, fin))), fin === copie.size);
      if (panne) throw panne;
    }
    avancer(k + 1);
  });
  zip.end();
  if (panne) throw panne;
  return new Blob(parties, { type: 'application/zip' });
}

onmessage = (e) => {
  const { id, entrees } = e.data;
  try {
    const archive = archiver(entrees, (faites) => postMessage({ id, faites }));
    postMessage({ id, archive });
  } catch (erreur) {
    postMessage({ id, echec: erreur instanceof RangeError ? 'trop' : String(erreur && erreur.message || erreur) });
  }
};
