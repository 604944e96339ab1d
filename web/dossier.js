// A folder taken whole, dropped or chosen where the engine offers a folder
// picker: every image inside it, subfolders too, in the order a file
// manager shows them ("photo 2" before "photo 10"), each with the folder it
// came from, which the zip keeps. Anything else in it is named, in one
// line, as left aside; files the system hides (".DS_Store") are not.

// An image by its type, or by its extension where the system gives none.
const EXTENSIONS_IMAGES = /\.(bmp|dib|rle|jpe?g|jfif|png|gif|webp|avif|hei[cf]|ico|cur|tiff?)$/i;
const estImage = (f) => f.type.startsWith('image/') || EXTENSIONS_IMAGES.test(f.name);
const cache = (nom) => nom.startsWith('.') || /^(thumbs\.db|desktop\.ini)$/i.test(nom);
const ordre = new Intl.Collator('fr', { numeric: true, sensitivity: 'base' });

// [{ fichier, chemin }] of a folder's files, chosen or dropped, sorted by
// their paths: its images, and the paths left aside.
function trier(trouves) {
  trouves.sort((a, b) => ordre.compare(a.chemin + a.fichier.name, b.chemin + b.fichier.name));
  const images = trouves.filter((t) => estImage(t.fichier));
  const ignores = trouves.filter((t) => !estImage(t.fichier) && !cache(t.fichier.name))
    .map((t) => t.chemin + t.fichier.name);
  return { images, ignores };
}

// The folder picker's files, each with its path from the folder chosen.
function duDossierChoisi(liste) {
  return { ...trier(Array.from(liste, (fichier) => {
    const chemin = fichier.webkitRelativePath || fichier.name;
    return { fichier, chemin: chemin.slice(0, chemin.length - fichier.name.length) };
  })), illisibles: [], dossier: true };
}

// What was dropped: files as they are, whatever they are (the program says
// what each one is), and the folders' contents, walked. The entries must be
// taken during the drop itself; their reading may come after. A folder the
// engine will not read (Chromium's, in the page opened from a file) is
// named in `illisibles`; `dossier` says whether any folder came.
function duDepot(transfert) {
  const fichiers = Array.from(transfert.files);
  const entrees = Array.from(transfert.items || [], (i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
  const dossiers = entrees.filter((e) => e && e.isDirectory);
  const seuls = fichiers.filter((f) => !dossiers.some((d) => d.name === f.name))
    .map((fichier) => ({ fichier, chemin: '' }));
  const illisibles = [];
  return Promise.all(dossiers.map((d) => parcourir(d).catch(() => {
    illisibles.push(d.name);
    return [];
  }))).then((contenus) => {
    const { images, ignores } = trier(contenus.flat());
    return { images: seuls.concat(images), ignores, illisibles, dossier: dossiers.length > 0 };
  });
}

// A folder entry's entries, a batch at a time until an empty one.
async function entreesDe(dossier) {
  const lecteur = dossier.createReader();
  const entrees = [];
  for (;;) {
    const paquet = await new Promise((ok, echec) => lecteur.readEntries(ok, echec));
    if (paquet.length === 0) return entrees;
    entrees.push(...paquet);
  }
}

// Every file under a folder entry, as [{ fichier, chemin }]; a folder or a
// file that cannot be read fails the whole, which is then said.
async function parcourir(dossier) {
  const chemin = dossier.fullPath.replace(/^\//, '') + '/';
  const trouves = [];
  for (const e of await entreesDe(dossier)) {
    if (e.isDirectory) trouves.push(...await parcourir(e));
    else trouves.push({ fichier: await new Promise((ok, echec) => e.file(ok, echec)), chemin });
  }
  return trouves;
}

// A folder dropped that the engine would not read: what to do.
function ligneIllisibles(noms) {
  if (noms.length === 1) {
    return 'Le navigateur n\'a pas laissé lire le dossier déposé « ' + noms[0] + ' » : le choisir plutôt par ' +
      '« Ou tout un dossier d\'images ».';
  }
  return 'Le navigateur n\'a pas laissé lire les dossiers déposés « ' + noms.join(' », « ') + ' » : les choisir ' +
    'plutôt par « Ou tout un dossier d\'images ».';
}

// The line of what a folder held that is no image.
function ligneIgnores(ignores) {
  const MONTRES = 20;
  const noms = ignores.slice(0, MONTRES).join(', ');
  if (ignores.length === 1) return 'Laissé de côté, ce n\'est pas une image : ' + noms + '.';
  const reste = ignores.length > MONTRES ? ' et ' + (ignores.length - MONTRES) + ' autres' : '';
  return 'Laissés de côté, ce ne sont pas des images : ' + noms + reste + '.';
}
