// The previews' worker: a picture decoded here, off the page's thread, and
// drawn at the size the page shows it (COTE px at most on its longer side)
// into a PNG, which is all the page then decodes. The whole picture, at 4
// bytes a pixel, lives here only while it is drawn. One picture at a time,
// in the order asked: a class's photos never all decode at once.

let file = Promise.resolve();

async function apercu(image, cote) {
  const plein = await createImageBitmap(image instanceof ArrayBuffer ? new Blob([image]) : image);
  try {
    const k = Math.min(1, cote / Math.max(plein.width, plein.height));
    const largeur = Math.max(1, Math.round(plein.width * k));
    const hauteur = Math.max(1, Math.round(plein.height * k));
    const toile = new OffscreenCanvas(largeur, hauteur);
    const dessin = toile.getContext('2d');
    dessin.imageSmoothingQuality = 'high';
    dessin.drawImage(plein, 0, 0, largeur, hauteur);
    return { largeur: plein.width, hauteur: plein.height, png: await toile.convertToBlob({ type: 'image/png' }) };
  } finally {
    plein.close();
  }
}

onmessage = (e) => {
  const { id, images, cote } = e.data;
  file = file.then(async () => {
    try {
      const faits = [];
      for (const image of images) faits.push(await apercu(image, cote));
      postMessage({ id, apercus: faits });
    } catch (erreur) {
      postMessage({ id, echec: String(erreur && erreur.message || erreur) });
    }
  });
};
