// The worker: runs the program once for each image the page sends, each
// run in a new instance of it (its state as at a process's start), in a
// folder of its own in memory, with the image as ballon.BMP and standard
// input at its end. The image is read from the page's File as the program
// reads it, never copied whole into the worker; the copy is handed back as
// its bytes, or, past EN_OCTETS, as the Blob the page offers. Where this
// worker may not read the File (WebKit, in a page opened from a file), the
// page reads it and hands its bytes over, which the program then reads in
// place.
'use strict';

let programme = null; // the WebAssembly module, compiled once

// The program reads its file in one call; the file system's own read would
// make a copy of it all before it reaches the program's buffer. By pieces,
// that copy is never more than one piece: 64 MiB, past which Chromium reads
// no faster (8 MiB pieces took half as long again).
const MORCEAU = 64 << 20;
function lireParMorceaux(WORKERFS) {
  WORKERFS.stream_ops.read = (stream, buffer, offset, length, position) => {
    const fin = Math.min(position + length, stream.node.size);
    for (let p = position; p < fin; p += MORCEAU) {
      const morceau = stream.node.contents.slice(p, Math.min(p + MORCEAU, fin));
      buffer.set(new Uint8Array(WORKERFS.reader.readAsArrayBuffer(morceau)), offset + (p - position));
    }
    return Math.max(fin - position, 0);
  };
}

// Whether this worker may read the File: tried on its first byte, or on
// the whole of one that says it is empty, which a file removed from the
// disk since it was chosen says in Chromium: only a read finds it gone.
function lisible(fichier) {
  try {
    new FileReaderSync().readAsArrayBuffer(fichier.size === 0 ? fichier : fichier.slice(0, 1));
    return true;
  } catch (e) {
    return false;
  }
}

// The image as ballon.BMP in the run's folder: the File itself, read by
// pieces, or the bytes the page read, which the file system takes as they
// are (canOwn) rather than copying them.
function placer(FS, fichier, octets) {
  FS.mkdir('/travail');
  if (octets) {
    FS.writeFile('/travail/' + PROGRAMME.entree, new Uint8Array(octets), { canOwn: true });
  } else {
    lireParMorceaux(FS.filesystems.WORKERFS);
    FS.mkdir('/image');
    FS.mount(FS.filesystems.WORKERFS, { blobs: [{ name: 'entree', data: fichier }] }, '/image');
    FS.symlink('/image/entree', '/travail/' + PROGRAMME.entree);
  }
  FS.chdir('/travail');
}

// The copy, which the program writes in one call, goes from its buffer
// straight into what the page takes: the memory file system would first
// make a copy of its own, the whole image once more (0.8 s of 3.1 for
// 256 MiB in Chromium). Installed once the input is in place, it takes the
// writes that make a file from its start, one after another; should that
// file be written elsewhere or read, it is brought back into the file
// system's memory first.
// A copy up to EN_OCTETS, a class's photos, is one write copied out as
// bytes, which are transferred: a Blob's memory is given back only when
// every worker and page that saw it has collected its small wrapper,
// which none is in a hurry to do (Firefox held 1.5 GiB for 40 photos).
// The page keeps such a copy deflated once its previews are made.
// A larger copy is the Blob the page offers at once, of parts of 8 MiB: as
// one part, Chromium's page process held about 100 MiB more while it was
// handed to the browser's, and WebKit's page waited 1.9 s instead of 0.3 s
// at 137 MiB.
const EN_OCTETS = 80 << 20;
const MORCEAU_BLOB = 8 << 20;
function ecrireEnBlob(MEMFS) {
  const flux = MEMFS.ops_table.file.stream;
  const noeud = MEMFS.ops_table.file.node;
  const { write, read, mmap } = flux;
  const { setattr } = noeud;
  const enMemoire = (node) => {
    if (node.octets) node.contents = new Uint8Array(node.octets);
    else if (node.blob) node.contents = new Uint8Array(new FileReaderSync().readAsArrayBuffer(node.blob));
    node.octets = null;
    node.blob = null;
  };
  flux.write = (stream, buffer, offset, length, position, canOwn) => {
    const node = stream.node;
    if (length === 0) return 0;
    if (!node.blob && !node.octets && position === 0 && node.usedBytes === 0 && length <= EN_OCTETS) {
      node.octets = buffer.slice(offset, offset + length).buffer;
      node.contents = null;
      node.usedBytes = length;
      node.timestamp = Date.now();
      return length;
    }
    if (node.octets) enMemoire(node);
    if (node.blob ? position === node.usedBytes : position === 0 && node.usedBytes === 0) {
      const parties = [];
      for (let p = 0; p < length; p += MORCEAU_BLOB) {
        parties.push(new Blob([buffer.subarray(offset + p, offset + Math.min(p + MORCEAU_BLOB, length))]));
      }
      node.blob = new Blob(node.blob ? [node.blob, ...parties] : parties, { type: 'image/bmp' });
      node.contents = null;
      node.usedBytes += length;
      node.timestamp = Date.now();
      return length;
    }
    enMemoire(node);
    return write(stream, buffer, offset, length, position, canOwn);
  };
  flux.read = (stream, ...reste) => {
    enMemoire(stream.node);
    return read(stream, ...reste);
  };
  flux.mmap = (stream, ...reste) => {
    enMemoire(stream.node);
    return mmap(stream, ...reste);
  };
  noeud.setattr = (node, attr) => {
    if (attr.size !== undefined) enMemoire(node);
    return setattr(node, attr);
  };
}

// Said once for all the page's files: the browser will not run the program.
class Panne extends Error {}

function executer(id, fichier, octets) {
  const lignes = [];
  let code = null;
  let refuser = null;
  // The program's instance is made here, so that a refusal of it comes back
  // rather than leaving the loader waiting for ever.
  const refus = new Promise((ok, non) => { refuser = non; });
  const options = {
    noInitialRun: true,
    print: (texte) => lignes.push(texte),
    printErr: (texte) => lignes.push(texte),
    stdin: () => null,
    quit: (statut, erreur) => { code = statut; throw erreur; },
    instantiateWasm: (importations, pret) => {
      WebAssembly.instantiate(programme, importations).then((instance) => pret(instance, programme),
        () => refuser(new Panne()));
      return {};
    },
  };
  return Promise.race([creerFiltreBleu(options), refus]).then((m) => {
    const FS = m.FS;
    placer(FS, fichier, octets);
    ecrireEnBlob(FS.filesystems.MEMFS);
    try {
      m.callMain([]);
    } catch (e) {
      if (!(e && e.name === 'ExitStatus')) throw e;
    }
    // The copy; one that was read or written out of order, or never
    // written, is made from the file system's bytes.
    let blob = null;
    let copie = null;
    if (code === 0) {
      const noeud = FS.lookupPath('/travail/' + PROGRAMME.sortie).node;
      const contenu = () => (noeud.contents ? noeud.contents.subarray(0, noeud.usedBytes) : new Uint8Array(0));
      if (noeud.octets) copie = noeud.octets;
      else if (noeud.blob) blob = noeud.blob;
      else if (noeud.usedBytes <= EN_OCTETS) copie = contenu().slice().buffer;
      else blob = new Blob([contenu()], { type: 'image/bmp' });
    }
    postMessage({ id, lignes, code, blob, copie }, copie ? [copie] : []);
  }).catch((e) => {
    if (e instanceof Panne) {
      postMessage({ panne: 'webassembly' });
      return;
    }
    // The program's own failures are lines of its report; this is the
    // browser's, which stopped the run (memory it would not give, say).
    let raison = TEXTES.arrete(String(e && e.message || e));
    if (e instanceof RangeError || /memory|mémoire/i.test(String(e && e.message))) {
      raison = 'le navigateur a refusé la mémoire que demande cette image';
    } else if (e && e.name === 'NotReadableError') {
      raison = TEXTES.illisible();
    }
    postMessage({ id, lignes, code: null, blob: null, erreur: raison });
  });
}

let file = null;

// The program could not be fetched: the worker, not WebAssembly, is what
// could not start.
class Injoignable extends Error {}

function recuperer(adresse) {
  return fetch(adresse).then((r) => {
    if (!r.ok) throw new Injoignable(adresse + ': ' + r.status);
    return r;
  }, (e) => { throw new Injoignable(String(e)); });
}

function compilerDepuis(adresse) {
  const entier = () => recuperer(adresse).then((r) => r.arrayBuffer()).then(WebAssembly.compile);
  if (!WebAssembly.compileStreaming) return entier();
  return WebAssembly.compileStreaming(recuperer(adresse)).catch((e) => {
    if (!(e instanceof TypeError)) throw e;
    return entier();
  });
}

onmessage = (evenement) => {
  const message = evenement.data;
  if (message.wasm || message.adresseWasm) {
    // A browser or a policy that refuses WebAssembly refuses it here
    // (Chromium, Firefox) or at the instance (WebKit). From the site, the
    // program is compiled as it comes in (a host that serves it with
    // another type than application/wasm: once it has all come).
    const compile = message.wasm ? WebAssembly.compile(message.wasm) : compilerDepuis(message.adresseWasm);
    file = compile.then((m) => {
      programme = m;
      postMessage({ pret: true });
    }, (e) => {
      postMessage({ panne: e instanceof Injoignable ? 'travailleur' : 'webassembly' });
      throw e;
    });
    return;
  }
  file = file.then(() => {
    if (message.octets || lisible(message.fichier)) return executer(message.id, message.fichier, message.octets);
    postMessage({ id: message.id, lire: true });
    return undefined;
  });
};
