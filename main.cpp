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

static void mettre_donnees_dans_tableau()
{
    off_t longueur = 0;
    orgBMPfile = ouvrir_entree(&longueur);
    if (orgBMPfile == nullptr)
        return;
    cout << "fichier ouvert :" << infilename << endl;

    // A file shorter than 14 bytes leaves the rest of the header at zero.
    bool lu = fread(fileheader, 1, sizeof fileheader, orgBMPfile) == sizeof fileheader || ferror(orgBMPfile) == 0;
    lu = lu && fseek(orgBMPfile, 0, SEEK_SET) == 0;
    taillefichier = lire_entete(2, 4);
    offset = lire_entete(10, 4);
    cout << "Taille du fichier = " << taillefichier << endl;
    cout << "Debut de l'image = " << offset << endl;

    if (lu) {
        // The buffer holds what is on disk; the declared size may be 0 or wrong.
        taillecontenu = size_t(longueur);
        filecontent = static_cast<unsigned char *>(malloc(max<size_t>(taillecontenu, 1)));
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

static void appliquer_motif(unsigned char *octets, size_t longueur, const motif &m)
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
// first two bytes are set.
static void filtrer_groupes()
{
    filtrer_lignes(offset, 1, taillecontenu, 0, faire_motif(3, 0xFFFF, 0xFFFF));
}

static void filtrer_bleu()
{
    if (statut != 0)
        return;
    filtrer_groupes();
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
