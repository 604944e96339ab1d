// What the page and its worker share, put before each by the build
// (cmake/page.js), after PROGRAMME: the program's own names and the start
// of its refusal of another image format, which the build takes from
// main.cpp. Here, the sentences that both say.
const TEXTES = {
  // The browser's own failures, in a file's line.
  arrete: (raison) => 'le navigateur a arrêté le programme (' + raison + ')',
  illisible: (detail) => 'le navigateur n\'a pas pu lire ce fichier' + (detail ? ' (' + detail + ')' : '') +
    ' ; le choisir à nouveau, ou le copier d\'abord sur l\'appareil',
};
