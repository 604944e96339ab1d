// The queue of files and its progress: the program's worker, each file's
// turn, the status line with its "n sur N" and its bar, the batch's stop,
// and a browser that stops the program. Each outcome is said once to a
// screen reader, in the words of its line.

const texteEtat = document.getElementById('texte-etat');
const barre = document.getElementById('travail');
const resultats = document.getElementById('resultats');
const aucun = document.getElementById('aucun');
const annonces = document.getElementById('annonces');
const etat = document.getElementById('etat');
const boutonArreter = document.getElementById('arreter');

// What the page's own machinery may meet, which no file can get past: the
// words of each file's line and of the status line.
const PANNES = {
  webassembly: 'le navigateur refuse d\'exécuter le programme (WebAssembly est bloqué, par un réglage, une ' +
    'extension ou une règle de l\'établissement) ; l\'autoriser pour cette page, ou ouvrir la page dans un autre ' +
    'navigateur',
  travailleur: 'le navigateur n\'a pas pu lancer le programme ; recharger la page, ou l\'ouvrir dans un autre ' +
    'navigateur',
};

// ---------------------------------------------------------------- the program's worker

// The program, on the site, comes over the network at the first visit: on
// a network that stalls, the page says so after LENT ms, and what to try
// after ABSENT ms. The files chosen meanwhile wait for it.
const LENT = 8000;
const ABSENT = 30000;
const RETARDS = {
  lent: 'Le programme arrive encore par le réseau ; les images choisies attendent.',
  absent: 'Le programme n\'arrive pas : vérifier la connexion à Internet, puis recharger la page. ' +
    'Les images choisies attendent.',
};

// The worker's code is the program's loader and travail.js. Opened from a
// file, the page holds both, and the program, which comes to the worker
// once, as bytes. On the site, they are files of its own: the worker
// compiles the program as it streams in, off the page's thread. A worker
// that fails before it has said it is ready could not start.
const DU_SITE = document.getElementById('wasm') === null;

// A worker: the site's file `fichier`, or, in the page opened from a file,
// the code of the page's elements `elements`, joined.
function travailleurDe(fichier, ...elements) {
  if (DU_SITE) return new Worker(fichier);
  const code = elements.map((id) => document.getElementById(id).textContent).join('\n');
  const url = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
  try {
    return new Worker(url);
  } finally {
    URL.revokeObjectURL(url);
  }
}

// A worker made at its first request, which answers each by its id (with
// `echec` for a failure): `demander(message, transferts, attente)` gives the
// promise of the answer, and to `attente.rendre` the bytes it was given
// and hands back (`rendus`), even with a failure; `entendre(r, attente,
// travailleur)` takes first what the worker says before it answers, and
// returns true for it; `apres` runs once a request has ended; `arreter()`
// ends the worker, and what it was doing fails.
function travailleurADemandes(fichier, element, { entendre = () => false, apres = () => {} } = {}) {
  let t = null;
  let prochainId = 1;
  const attentes = new Map();
  const arreter = () => {
    if (t !== null) t.terminate();
    t = null;
    for (const attente of attentes.values()) attente.echec('arrêté');
    attentes.clear();
    apres();
  };
  const demander = (message, transferts = [], attente = {}) => {
    if (t === null) {
      try {
        t = travailleurDe(fichier, element);
      } catch (e) {
        return Promise.reject(e);
      }
      const ce = t;
      ce.onmessage = (e) => {
        const r = e.data;
        const a = attentes.get(r.id);
        if (!a || entendre(r, a, ce)) return;
        attentes.delete(r.id);
        if (r.rendus && a.rendre) a.rendre(r.rendus);
        if (r.echec) a.echec(r.echec);
        else a.ok(r);
        apres();
      };
      ce.onerror = (e) => {
        e.preventDefault();
        if (t === ce) arreter();
      };
    }
    const id = prochainId++;
    return new Promise((ok, echec) => {
      attentes.set(id, { ...attente, ok, echec });
      t.postMessage({ ...message, id }, transferts);
    });
  };
  return { demander, arreter, enCours: () => attentes.size, actuel: () => t };
}

function lancerTravailleur() {
  const t = travailleurDe('travail.js', 'programme', 'travailleur');
  if (DU_SITE) {
    t.postMessage({ adresseWasm: new URL('filtre_bleu.wasm', location.href).href });
    return t;
  }
  const texte = atob(document.getElementById('wasm').textContent.trim());
  const octets = new Uint8Array(texte.length);
  for (let i = 0; i < texte.length; i++) octets[i] = texte.charCodeAt(i);
  t.postMessage({ wasm: octets.buffer }, [octets.buffer]);
  return t;
}

// Made at the page's start (page.js), so that the program is compiled
// before the first file; after a failure, made again for the next files.
let travailleur = null;
function creerTravailleur() {
  let t;
  try {
    t = lancerTravailleur();
  } catch (e) {
    return null;
  }
  t.onmessage = recevoir;
  t.onerror = (e) => {
    e.preventDefault();
    if (t.pret) perdu(e.message);
    else panne('travailleur');
  };
  if (DU_SITE) {
    const retard = (sorte) => () => {
      if (t.pret || t !== travailleur) return;
      t.retard = sorte;
      annoncer(RETARDS[sorte]);
      avancer();
    };
    t.attentes = [setTimeout(retard('lent'), LENT), setTimeout(retard('absent'), ABSENT)];
  }
  return t;
}

let prochain = 1;
// id -> { id, nom, chemin, fichier, article, photo }: `nom` as the user
// chose it, in the folder `chemin`; `fichier` what the program runs on, the
// photo's BMP once made.
const enCours = new Map();
// The files since the page was last idle, and how many are done: the
// status line's "n sur N".
const lot = { total: 0, faits: 0, copies: 0 };

// The page's status line, and its bar while files wait. It is no live
// region: what a screen reader hears is said by annoncer.
function dire(texte) {
  texteEtat.textContent = texte;
  barre.hidden = enCours.size === 0;
  // The stop, gone with the batch, hands the focus to the status it leaves.
  if (barre.hidden && document.activeElement === boutonArreter) etat.focus();
  boutonArreter.hidden = barre.hidden;
  barre.max = Math.max(lot.total, 1);
  barre.value = lot.faits;
  montrerCopies();
}

// Said once to a screen reader, politely: each line a new entry of the
// page's log, so that none replaces another before it is heard.
function annoncer(texte) {
  annonces.append(element('p', {}, texte));
}

// ---------------------------------------------------------------- the files' turns

// The files chosen, each with the folder it came from (`chemins`, "" for
// none), to the program in turn.
function lancer(fichiers, chemins = []) {
  const liste = Array.from(fichiers);
  if (liste.length === 0) return [];
  aucun.hidden = true;
  const suivis = liste.map((fichier, k) => {
    const chemin = chemins[k] || '';
    const id = prochain++;
    const article = element('article', { class: 'resultat', 'aria-labelledby': 'titre-' + id, 'aria-busy': 'true' });
    const details = element('details', { class: 'compte-rendu' });
    details.append(element('summary', {}, 'Compte rendu du programme'),
      element('pre', { class: 'rapport', 'aria-label': 'Compte rendu de ' + fichier.name }));
    article.append(element('h3', { id: 'titre-' + id, tabindex: '-1' }, chemin + fichier.name),
      element('p', { class: 'statut' }, 'En attente…'), details);
    resultats.append(article);
    const suivi = { id, nom: fichier.name, chemin, fichier, article, photo: null };
    enCours.set(id, suivi);
    return suivi;
  });
  lot.total += liste.length;
  if (travailleur === null) travailleur = creerTravailleur();
  if (travailleur === null) {
    panne('travailleur');
    return suivis;
  }
  suivis.forEach(envoyer);
  avancer();
  return suivis;
}

// The file to the program's worker, made again after a failure.
function envoyer(suivi) {
  if (travailleur === null) travailleur = creerTravailleur();
  if (travailleur === null) {
    panne('travailleur');
    return;
  }
  if (suivi.octets) {
    const octets = suivi.octets;
    suivi.octets = null;
    travailleur.postMessage({ id: suivi.id, fichier: null, octets }, [octets]);
    return;
  }
  travailleur.postMessage({ id: suivi.id, fichier: suivi.fichier });
}

function avancer() {
  const premier = enCours.values().next().value;
  if (premier === undefined) {
    if (lot.total === 0) return;
    const bilan = bilanDuLot();
    dire(bilan);
    if (lot.total > 1) annoncer(bilan);
    Object.assign(lot, { total: 0, faits: 0, copies: 0 });
    return;
  }
  if (travailleur && !travailleur.pret && travailleur.retard) {
    dire(RETARDS[travailleur.retard]);
    return;
  }
  dire((lot.total > 1 ? 'Image ' + (lot.faits + 1) + ' sur ' + lot.total + ' : ' : 'Traitement de ') +
    '« ' + premier.nom + ' »…');
}

// "Terminé : 3 images, 2 copies faites, 1 sans copie."
function bilanDuLot() {
  const { total, copies } = lot;
  const sans = total - copies;
  const faites = copies === 0 ? 'aucune copie' : copies + (copies > 1 ? ' copies faites' : ' copie faite');
  return 'Terminé : ' + total + (total > 1 ? ' images, ' : ' image, ') + faites +
    (copies > 0 && sans > 0 ? ', ' + sans + ' sans copie' : '') + '.';
}

function recevoir(evenement) {
  const r = evenement.data;
  if (r.pret) {
    const t = evenement.target;
    t.pret = true;
    (t.attentes || []).forEach(clearTimeout);
    if (t.retard) {
      t.retard = null;
      avancer();
    }
    return;
  }
  if (r.panne) {
    panne(r.panne);
    return;
  }
  const suivi = enCours.get(r.id);
  if (!suivi) return;
  if (r.lire) {
    lirePourLeTravailleur(evenement.target, r.id, suivi.fichier);
    return;
  }
  // A photo refused as another format is made a BMP, and runs again.
  const format = r.code === 1 && suivi.photo === null && formatPhoto(r.lignes);
  if (format) {
    convertirPuisFiltrer(suivi, format, r);
    return;
  }
  finir(suivi, r);
}

function finir(suivi, r) {
  enCours.delete(suivi.id);
  montrer(suivi, r);
  avancer();
}

// The worker may not read the file here: the page reads it, and its bytes
// pass to the worker, transferred rather than copied.
function lirePourLeTravailleur(t, id, fichier) {
  fichier.arrayBuffer().then((octets) => {
    if (t === travailleur) t.postMessage({ id, fichier, octets }, [octets]);
  }, (e) => {
    const suivi = enCours.get(id);
    if (!suivi || t !== travailleur) return;
    finir(suivi, { id, lignes: [], code: null, erreur: TEXTES.illisible(String(e && e.message || e)) });
  });
}

// ---------------------------------------------------------------- a browser that stops the program

// The runs the worker held end in a line, and a new worker takes the next
// files chosen.
function arreter(erreur) {
  const restants = Array.from(enCours.entries());
  enCours.clear();
  if (travailleur !== null) travailleur.terminate();
  travailleur = null;
  for (const [id, suivi] of restants) montrer(suivi, { id, lignes: [], code: null, erreur });
}

// The user stops the batch: the files not done yet end in a line, and the
// next files chosen start again.
const ARRETE = 'arrêté à la demande ; choisir à nouveau l\'image pour la filtrer';
boutonArreter.addEventListener('click', () => {
  arreter(ARRETE);
  avancer();
});

// The worker itself stopped (out of memory in the browser).
function perdu(message) {
  arreter(TEXTES.arrete(message));
  avancer();
}

// The browser will not run the program at all: every waiting file, and the
// status line, say so; the next file chosen tries again.
function panne(sorte) {
  arreter(PANNES[sorte]);
  Object.assign(lot, { total: 0, faits: 0, copies: 0 });
  const ligne = 'Arrêt : ' + PANNES[sorte] + '. Choisir à nouveau les images pour réessayer.';
  dire(ligne);
  annoncer(ligne);
}
