// filtre_bleu: makes a blue-filtered copy of ballon.BMP as ballon_bleu.BMP.
//
// The whole input is loaded into one buffer, changed in place (blue and
// green at full intensity, everything else as it was) and written to a
// temporary file that replaces ballon_bleu.BMP only once it is complete, so
// that a failed run never costs an earlier output.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std;

/* ---------------------------------------------------------------- */
/* Program state                                                     */
/* ---------------------------------------------------------------- */

static char infilename[11] = "ballon.BMP";
static FILE *orgBMPfile = nullptr;
static unsigned char fileheader[14];

static unsigned char *filecontent = nullptr; // the input as it is on disk
static size_t taillecontenu;                  // bytes in filecontent
static uint32_t taillefichier;                // file size as the header declares it
static uint32_t offset;                       // start of the pixel data, as declared

static char outfilename[16] = "ballon_bleu.BMP";
static FILE *blueBMPfile = nullptr;
// Name of the temporary output while it exists; the signal handler removes it.
static char tempfilename[64];

static int statut; // exit status: 1 as soon as a stage has failed

/* ---------------------------------------------------------------- */
/* Messages                                                          */
/* ---------------------------------------------------------------- */

static void signaler_erreur(const string &message)
{
    cerr << "erreur : " << message << endl;
    statut = 1;
}

static void signaler_attention(const string &message)
{
    cerr << "attention : " << message << endl;
}

static string raison(int numero)
{
    return strerror(numero);
}

/* ---------------------------------------------------------------- */
/* Header reading                                                    */
/* ---------------------------------------------------------------- */

// Unsigned little-endian integer of `longueur` bytes (1 to 4) at `octets`.
static uint32_t lire_octets(const unsigned char *octets, int longueur)
{
    uint32_t resultat = 0;
    for (int i = 0; i < longueur; i++)
        resultat |= uint32_t(octets[i]) << (8 * i);
    return resultat;
}

static uint32_t lire_entete(int debut, int longueur)
{
    return lire_octets(fileheader + debut, longueur);
}

// The information header's size tells its family, and the family what
// compressions 3 and 4 mean and how the colour table is stored.
enum famille { OS2_1, OS2_2, WINDOWS };

// A little-endian field of the content buffer, where the information header
// is read once the file is loaded; 0 where the buffer ends first.
static uint32_t lire_champ(uint64_t position, int longueur)
{
    if (position + uint64_t(longueur) > taillecontenu)
        return 0;
    return lire_octets(filecontent + position, longueur);
}

static int64_t signe32(uint32_t valeur)
{
    return valeur >= 0x80000000U ? int64_t(valeur) - 0x100000000LL : int64_t(valeur);
}

// What the headers say, read once.
struct entetes {
    famille f;
    uint32_t taille;       // of the information header
    int64_t largeur;
    uint64_t lignes;       // the height, whatever the row order
    int bits;
    uint32_t compression;
    uint64_t fin;          // end of the headers and bit masks: the colour table starts here
};

// Field `position` bytes into the information header; 0 when the header is
// too short to hold it, as the shorter OS/2 2.x headers are.
static uint32_t lire_info(const entetes &e, uint32_t position, int longueur)
{
    return position + uint32_t(longueur) <= e.taille ? lire_champ(14 + position, longueur) : 0;
}

// False when the buffer is not a BMP whose headers add up.
static bool lire_entetes(entetes &e)
{
    if (taillecontenu < 18 || filecontent[0] != 'B' || filecontent[1] != 'M')
        return false;
    e.taille = lire_champ(14, 4);
    if (e.taille == 12)
        e.f = OS2_1;
    else if (e.taille == 40 || e.taille == 52 || e.taille == 56 || e.taille == 108 || e.taille == 124)
        e.f = WINDOWS;
    else if (e.taille >= 16 && e.taille <= 64)
        e.f = OS2_2;
    else
        return false;
    if (e.f == OS2_1) {
        e.largeur = lire_info(e, 4, 2);
        e.lignes = lire_info(e, 6, 2);
        e.bits = int(lire_info(e, 10, 2));
        e.compression = 0;
    } else {
        e.largeur = signe32(lire_info(e, 4, 4));
        int64_t hauteur = signe32(lire_info(e, 8, 4));
        e.lignes = uint64_t(hauteur < 0 ? -hauteur : hauteur);
        e.bits = int(lire_info(e, 14, 2));
        e.compression = lire_info(e, 16, 4);
    }
    e.fin = 14 + uint64_t(e.taille);
    // The masks follow a 40-byte header, and lie inside the longer ones.
    bool masques = (e.bits == 16 || e.bits == 32) && (e.compression == 3 || e.compression == 6);
    if (e.f == WINDOWS && e.taille == 40 && masques)
        e.fin += e.compression == 3 ? 12 : 16;
    return e.largeur > 0 && e.lignes > 0 && e.fin <= taillecontenu && offset >= e.fin;
}

/* ---------------------------------------------------------------- */
/* Loading                                                           */
/* ---------------------------------------------------------------- */

static void echec_lecture(const string &message)
{
    cout << "erreur" << endl;
    signaler_erreur(message);
}

// Opens the input for reading, only if it is a regular file: a directory, a
// device or a FIFO could never be read to its end.
static FILE *ouvrir_entree(off_t *longueur)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    int fd = open(infilename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        echec_lecture(string("impossible d'ouvrir ") + infilename + " : " + raison(errno));
        return nullptr;
    }
    struct stat etat {};
    if (fstat(fd, &etat) != 0) {
        echec_lecture(string("impossible d'examiner ") + infilename + " : " + raison(errno));
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(etat.st_mode)) {
        echec_lecture(string(infilename) + " n'est pas un fichier ordinaire");
        close(fd);
        return nullptr;
    }
    FILE *fichier = fdopen(fd, "rb");
    if (fichier == nullptr) {
        echec_lecture(string("impossible d'ouvrir ") + infilename + " : " + raison(errno));
        close(fd);
        return nullptr;
    }
    *longueur = etat.st_size;
    return fichier;
}

// The content buffer. A large one starts on a 2 MiB boundary and asks for
// transparent huge pages: faulting hundreds of MiB in 4 KiB at a time would
// cost about as much as reading the file. Released with free either way.
static unsigned char *allouer_contenu(size_t longueur)
{
    const size_t grande_page = size_t(2) << 20;
    if (longueur < grande_page)
        return static_cast<unsigned char *>(malloc(max<size_t>(longueur, 1)));
    if (longueur > numeric_limits<size_t>::max() - grande_page)
        return nullptr;
    size_t arrondi = (longueur + grande_page - 1) / grande_page * grande_page;
    void *tableau = aligned_alloc(grande_page, arrondi);
    if (tableau != nullptr)
        (void)madvise(tableau, arrondi, MADV_HUGEPAGE); // only advice: small pages work too
    return static_cast<unsigned char *>(tableau);
}

static void mettre_donnees_dans_tableau()
{
    off_t longueur = 0;
    orgBMPfile = ouvrir_entree(&longueur);
    if (orgBMPfile == nullptr)
        return;
    cout << "fichier ouvert :" << infilename << endl;

    // A file shorter than 14 bytes leaves the rest of the header at zero.
    size_t entete = fread(fileheader, 1, sizeof fileheader, orgBMPfile);
    bool lu = entete == sizeof fileheader || ferror(orgBMPfile) == 0;
    lu = lu && fseek(orgBMPfile, 0, SEEK_SET) == 0;
    taillefichier = lire_entete(2, 4);
    offset = lire_entete(10, 4);
    cout << "Taille du fichier = " << taillefichier << endl;
    cout << "Debut de l'image = " << offset << endl;

    if (lu) {
        // The buffer holds what is on disk; the declared size may be 0 or wrong.
        taillecontenu = size_t(longueur);
        filecontent = allouer_contenu(taillecontenu);
        if (filecontent == nullptr) {
            signaler_erreur(string("memoire insuffisante pour charger ") + infilename + " (" +
                            to_string(taillecontenu) + " octets)");
            (void)fclose(orgBMPfile); // the loading has failed already
            return;
        }
        // The file may have shrunk since it was measured: keep what was read.
        taillecontenu = fread(filecontent, 1, taillecontenu, orgBMPfile);
        lu = ferror(orgBMPfile) == 0;
    }
    int numero = errno;
    if (fclose(orgBMPfile) != 0 && lu) {
        lu = false;
        numero = errno;
    }
    if (!lu) {
        echec_lecture(string("lecture de ") + infilename + " impossible : " + raison(numero));
        return;
    }
    if (taillecontenu < taillefichier)
        signaler_attention(string(infilename) + " est plus court que sa taille declaree (" +
                           to_string(taillecontenu) + " octets sur " + to_string(taillefichier) + ")");
}

/* ---------------------------------------------------------------- */
/* Filter                                                            */
/* ---------------------------------------------------------------- */

// Each byte becomes (byte & et) | ou, with a pattern that repeats every
// `taille` bytes. 48 bytes hold a whole number of pixels of every size
// used (2, 3, 4 and 8 bytes), which lets the inner loop run over fixed,
// branch-free blocks that the compiler vectorises.
enum { PERIODE = 48 };
struct motif {
    unsigned char et[PERIODE];
    unsigned char ou[PERIODE];
};

// `efface` and `pose` are one pixel's bits to clear and to set, little-endian.
static motif faire_motif(int taille, uint64_t efface, uint64_t pose)
{
    motif m {};
    for (int j = 0; j < PERIODE; j++) {
        int octet = j % taille;
        m.et[j] = static_cast<unsigned char>(~(efface >> (8 * octet)));
        m.ou[j] = static_cast<unsigned char>(pose >> (8 * octet));
    }
    return m;
}

static void appliquer_motif(unsigned char *octets, size_t longueur, motif m)
{
    size_t i = 0;
    for (; i + PERIODE <= longueur; i += PERIODE)
        for (int j = 0; j < PERIODE; j++)
            octets[i + j] = static_cast<unsigned char>((octets[i + j] & m.et[j]) | m.ou[j]);
    for (int j = 0; i < longueur; i++, j++)
        octets[i] = static_cast<unsigned char>((octets[i] & m.et[j]) | m.ou[j]);
}

// Applies the pattern to `lignes` runs of `octetsligne` bytes, `pas` bytes
// apart, from `debut` on; whatever lies past the end of the buffer is skipped.
static void filtrer_lignes(uint64_t debut, uint64_t lignes, uint64_t octetsligne, uint64_t pas,
                           const motif &m)
{
    for (uint64_t ligne = 0; ligne < lignes && debut < taillecontenu; ligne++, debut += pas)
        appliquer_motif(filecontent + debut, size_t(min<uint64_t>(octetsligne, taillecontenu - debut)), m);
}

// The bytes from the offset to the end, as one run of 3-byte groups whose
// first two bytes are set: all that can be done when the headers do not
// describe a layout.
static void filtrer_groupes()
{
    filtrer_lignes(offset, 1, taillecontenu, 0, faire_motif(3, 0xFFFF, 0xFFFF));
}

/* ---------------------------------------------------------------- */
/* Pixel layouts                                                     */
/* ---------------------------------------------------------------- */

enum traitement {
    TABLE,   // the colours live in the colour table; indices and codes stay
    PIXELS,  // each pixel gets fixed bits cleared and set
    MASQUES, // each pixel gets the header's blue and green masks set
};

struct disposition {
    int bits;
    uint32_t compression;
    bool windows_seulement;
    traitement genre;
    uint64_t efface, pose; // for PIXELS: one pixel's bits, little-endian
};

// Every layout the filter changes in place; anything else with sound
// headers is refused rather than corrupted.
static const disposition dispositions[] = {
    {1, 0, false, TABLE, 0, 0},
    {2, 0, false, TABLE, 0, 0},
    {4, 0, false, TABLE, 0, 0},
    {8, 0, false, TABLE, 0, 0},
    {8, 1, false, TABLE, 0, 0}, // RLE8
    {4, 2, false, TABLE, 0, 0}, // RLE4
    {1, 3, false, TABLE, 0, 0}, // OS/2 Huffman 1D (a 1-bit image cannot have bit fields)
    {16, 0, false, PIXELS, 0x03FF, 0x03FF},     // 5-5-5: blue in bits 0-4, green in 5-9
    {24, 0, false, PIXELS, 0xFFFF, 0xFFFF},     // blue, green, red
    {32, 0, false, PIXELS, 0xFFFF, 0xFFFF},     // blue, green, red, unused
    {64, 0, true, PIXELS, 0xFFFFFFFF, 0x20002000}, // 16-bit channels, s2.13: 1.0 is 0x2000
    {16, 3, true, MASQUES, 0, 0}, // BI_BITFIELDS
    {32, 3, true, MASQUES, 0, 0},
    {16, 6, true, MASQUES, 0, 0}, // BI_ALPHABITFIELDS
    {32, 6, true, MASQUES, 0, 0},
};

static const disposition *trouver_disposition(int bits, uint32_t compression, famille f)
{
    for (const disposition &d : dispositions)
        if (d.bits == bits && d.compression == compression && (!d.windows_seulement || f == WINDOWS))
            return &d;
    return nullptr;
}

static string nom_compression(uint32_t compression, famille f)
{
    static const char *const windows[] = {"sans compression", "RLE8", "RLE4", "BITFIELDS", "JPEG", "PNG",
                                          "ALPHABITFIELDS"};
    static const char *const os2[] = {"sans compression", "RLE8", "RLE4", "Huffman 1D", "RLE24"};
    if (f == WINDOWS && compression < size(windows))
        return windows[compression];
    if (f != WINDOWS && compression < size(os2))
        return os2[compression];
    return "compression " + to_string(compression);
}

// Every colour table entry gets blue and green at full intensity. The table
// ends where the pixels begin, even when it declares more entries.
static void filtrer_table(const entetes &e)
{
    uint64_t entree = e.f == OS2_1 ? 3 : 4;
    uint64_t nombre = lire_info(e, 32, 4);
    if (nombre == 0)
        nombre = uint64_t(1) << e.bits;
    uint64_t fin = min<uint64_t>(e.fin + nombre * entree, offset);
    filtrer_lignes(e.fin, 1, fin - e.fin, 0, faire_motif(int(entree), 0xFFFF, 0xFFFF));
}

// Rows padded to a multiple of 4 bytes; the padding is left as loaded.
static void filtrer_pixels(const entetes &e, uint64_t efface, uint64_t pose)
{
    uint64_t bitsligne = uint64_t(e.largeur) * uint64_t(e.bits);
    uint64_t pas = (bitsligne + 31) / 32 * 4;
    filtrer_lignes(offset, e.lignes, bitsligne / 8, pas, faire_motif(e.bits / 8, efface, pose));
}

// Blue and green bits as the masks give them; red and alpha bits are
// never touched, even where a mask overlaps them.
static void filtrer_masques(const entetes &e)
{
    uint64_t rouge = lire_champ(54, 4), vert = lire_champ(58, 4), bleu = lire_champ(62, 4);
    bool avec_alpha = e.taille >= 56 || (e.taille == 40 && e.compression == 6);
    uint64_t alpha = avec_alpha ? lire_champ(66, 4) : 0;
    uint64_t pixel = e.bits == 16 ? 0xFFFF : 0xFFFFFFFF;
    uint64_t pose = (vert | bleu) & ~(rouge | alpha) & pixel;
    filtrer_pixels(e, pose, pose);
}

static void filtrer_bleu()
{
    if (statut != 0)
        return;
    entetes e {};
    if (!lire_entetes(e)) {
        filtrer_groupes();
        return;
    }
    const disposition *d = trouver_disposition(e.bits, e.compression, e.f);
    if (d == nullptr) {
        signaler_erreur(string(infilename) + " : format non pris en charge (" + to_string(e.bits) +
                        " bits, " + nom_compression(e.compression, e.f) + "), rien n'est ecrit");
        return;
    }
    switch (d->genre) {
    case TABLE:
        filtrer_table(e);
        break;
    case PIXELS:
        filtrer_pixels(e, d->efface, d->pose);
        break;
    case MASQUES:
        filtrer_masques(e);
        break;
    }
}

/* ---------------------------------------------------------------- */
/* Saving                                                            */
/* ---------------------------------------------------------------- */

// A new file beside the output, under a name no other run can be using.
static int creer_fichier_temporaire()
{
    unsigned long graine = static_cast<unsigned long>(time(nullptr)) ^ static_cast<unsigned long>(clock());
    for (unsigned long essai = 0; essai < 100; essai++) {
        (void)snprintf(tempfilename, sizeof tempfilename, "%s.%ld.%06lx.tmp", outfilename, long(getpid()),
                       (graine + essai * 7919UL) & 0xFFFFFFUL);
        // 0666 as fopen would, less the umask; O_EXCL never follows a link.
        int fd = open(tempfilename, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    int numero = errno;
    tempfilename[0] = '\0';
    errno = numero;
    return -1;
}

static void abandonner_temporaire()
{
    unlink(tempfilename);
    tempfilename[0] = '\0';
}

static void enregistrer_image_filtree()
{
    if (statut != 0)
        return; // nothing to write: an earlier output stays as it was
    int fd = creer_fichier_temporaire();
    if (fd < 0) {
        signaler_erreur(string("impossible de creer un fichier temporaire pour ") + outfilename + " : " +
                        raison(errno));
        return;
    }
    blueBMPfile = fdopen(fd, "wb");
    if (blueBMPfile == nullptr) {
        int numero = errno;
        close(fd);
        abandonner_temporaire();
        signaler_erreur(string("impossible d'ecrire ") + outfilename + " : " + raison(numero));
        return;
    }
    bool ecrit = fwrite(filecontent, 1, taillecontenu, blueBMPfile) == taillecontenu;
    int numero = errno;
    if (fclose(blueBMPfile) != 0 && ecrit) {
        ecrit = false;
        numero = errno;
    }
    if (!ecrit) {
        abandonner_temporaire();
        signaler_erreur(string("ecriture de ") + outfilename + " impossible : " + raison(numero));
        return;
    }
    // rename replaces a symbolic link itself, never the file it points to.
    if (rename(tempfilename, outfilename) != 0) {
        numero = errno;
        abandonner_temporaire();
        signaler_erreur(string("impossible de remplacer ") + outfilename + " : " + raison(numero));
        return;
    }
    tempfilename[0] = '\0';
}

/* ---------------------------------------------------------------- */
/* Closing                                                           */
/* ---------------------------------------------------------------- */

static int quitter()
{
    free(filecontent);
    cout << "Appuyer sur la toucher ENTREE pour finir!" << endl;
    cin.ignore(numeric_limits<streamsize>::max(), '\n');
    return 0;
}

// An interrupted run leaves no temporary file behind.
extern "C" void interrompre(int numero)
{
    if (tempfilename[0] != '\0')
        unlink(tempfilename);
    (void)signal(numero, SIG_DFL);
    (void)raise(numero);
}

int main()
{
    // Past a file-size limit, a write fails with EFBIG instead of killing the run.
    (void)signal(SIGXFSZ, SIG_IGN);
    for (int numero : {SIGINT, SIGTERM, SIGHUP})
        (void)signal(numero, interrompre);

    mettre_donnees_dans_tableau();
    filtrer_bleu();
    enregistrer_image_filtree();
    quitter();
    return statut;
}
