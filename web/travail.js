// The worker: runs the program once for each image the page sends, each
// run in a new instance of it (its state as at a process's start), in a
// folder of its own in memory, with the image as ballon.BMP and standard
// input at its end. The image is read from the page's File as the program
// reads it, never copied whole into the worker; the copy is handed back
// without a copy either.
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

function executer(id, fichier) {
  const lignes = [];
  let code = null;
  const options = {
    noInitialRun: true,
    print: (texte) => lignes.push(texte),
    printErr: (texte) => lignes.push(texte),
    stdin: () => null,
    quit: (statut, erreur) => { code = statut; throw erreur; },
    instantiateWasm: (importations, pret) => {
      WebAssembly.instantiate(programme, importations).then((instance) => pret(instance, programme));
      return {};
    },
  };
  return creerFiltreBleu(options).then((m) => {
    const FS = m.FS;
    lireParMorceaux(FS.filesystems.WORKERFS);
    FS.mkdir('/image');
    FS.mount(FS.filesystems.WORKERFS, { blobs: [{ name: 'entree', data: fichier }] }, '/image');
    FS.mkdir('/travail');
    FS.symlink('/image/entree', '/travail/ballon.BMP');
    FS.chdir('/travail');
    try {
      m.callMain([]);
    } catch (e) {
      if (!(e && e.name === 'ExitStatus')) throw e;
    }
    // The copy as the memory file system holds it: its bytes are the first
    // `longueur` of `copie` from `debut`, and the buffer passes to the page.
    let copie = null;
    let debut = 0;
    let longueur = 0;
    if (code === 0) {
      const noeud = FS.lookupPath('/travail/ballon_bleu.BMP').node;
      longueur = noeud.usedBytes;
      copie = noeud.contents ? noeud.contents.buffer : new ArrayBuffer(0);
      debut = noeud.contents ? noeud.contents.byteOffset : 0;
    }
    postMessage({ id, lignes, code, copie, debut, longueur }, copie ? [copie] : []);
  }).catch((e) => {
    // The program's own failures are lines of its report; this is the
    // browser's, which stopped the run (memory it would not give, say).
    const raison = e instanceof RangeError || /memory|mémoire/i.test(String(e && e.message))
      ? 'le navigateur a refusé la mémoire que demande cette image'
      : 'le navigateur a arrêté le programme (' + String(e && e.message || e) + ')';
    postMessage({ id, lignes, code: null, copie: null, debut: 0, longueur: 0, erreur: raison });
  });
}

let file = Promise.resolve();

onmessage = (evenement) => {
  const message = evenement.data;
  if (message.wasm) {
    file = WebAssembly.compile(message.wasm).then((m) => { programme = m; });
    return;
  }
  file = file.then(() => executer(message.id, message.fichier));
};
