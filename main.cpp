// filtre_bleu: makes a blue-filtered copy of ballon.BMP as ballon_bleu.BMP.
//
// The whole input is loaded into one buffer, changed in place (blue and
// green at full intensity, everything else as it was) and written to a
// temporary file that replaces ballon_bleu.BMP only once it is complete, so
// that a failed run never costs an earlier output.

// 64-bit file offsets wherever the C library offers the choice (32-bit
// Linux, the Raspberry Pi's armhf): else an image of 2 GiB or more cannot
// even be opened. Here rather than in the build, so that `g++ main.cpp`
// alone makes the same program.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64 // NOLINT(bugprone-reserved-identifier): the C library's own switch
#endif
// Apple's headers hide F_FULLFSYNC, F_BARRIERFSYNC, DT_* and the network
// error numbers as soon as a build asks for strict POSIX
// (-D_POSIX_C_SOURCE): the flush would then fall back to an fsync that
// does not reach the disk, with no warning. The full set of names, always.
#if defined(__APPLE__) && !defined(_DARWIN_C_SOURCE)
#define _DARWIN_C_SOURCE 1 // NOLINT(bugprone-reserved-identifier): the C library's own switch
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <limits>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX // keeps min and max from being macros
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif
#endif
#if defined(__APPLE__) && !defined(F_FULLFSYNC)
#error "macOS without F_FULLFSYNC: the copy would never be flushed past the drive's cache"
#endif

// Error numbers that only some systems have: elsewhere a stand-in of the
// program's own, past its own reasons, which no call returns. Each is
// distinct, so that each still names its own row of `raisons`.
#ifndef EDQUOT
#define EDQUOT 100101
#endif
#ifndef ESTALE
#define ESTALE 100102
#endif
#ifndef EHOSTDOWN
#define EHOSTDOWN 100103
#endif
#ifndef ECOMM
#define ECOMM 100104
#endif
#ifndef EREMOTEIO
#define EREMOTEIO 100105
#endif
#ifndef ENOMEDIUM
#define ENOMEDIUM 100106
#endif
#ifndef EINTEGRITY
#define EINTEGRITY 100107
#endif
#ifndef EAUTH
#define EAUTH 100108
#endif
#ifndef ENEEDAUTH
#define ENEEDAUTH 100109
#endif
#ifndef EBADRPC
#define EBADRPC 100110
#endif
#ifndef ERPCMISMATCH
#define ERPCMISMATCH 100111
#endif
#ifndef EPROGUNAVAIL
#define EPROGUNAVAIL 100112
#endif
#ifndef EPROGMISMATCH
#define EPROGMISMATCH 100113
#endif
#ifndef EPROCUNAVAIL
#define EPROCUNAVAIL 100114
#endif
#ifndef EPWROFF
#define EPWROFF 100115
#endif
#ifndef EDEVERR
#define EDEVERR 100116
#endif

using namespace std;

/* ---------------------------------------------------------------- */
/* Program state                                                     */
/* ---------------------------------------------------------------- */

// Each file handle is used by one stage only, and kept here with the other
// names of the run, where a reader of the program looks for them.
static char infilename[11] = "ballon.BMP";
static FILE *orgBMPfile = nullptr;
static unsigned char fileheader[14];

static unsigned char *filecontent = nullptr; // the input as it is on disk
static size_t taillecontenu;                  // bytes in filecontent
static uint32_t taillefichier;                // file size as the header declares it
static uint32_t offset;                       // start of the pixel data, as declared

static char outfilename[16] = "ballon_bleu.BMP";
static FILE *blueBMPfile = nullptr;
// The temporary output. An interruption removes it while tempfilepresent
// is set, which happens only once the file exists.
static char tempfilename[64];
static atomic<bool> tempfilepresent {false};

static int statut; // exit status: 1 as soon as a stage has failed
static int raisonsortie; // why the report could not be written on standard output; 0 while it could

// The line for a missing input names the folder, cut past GARDE_DOSSIER
// characters, and up to PROCHES_MONTRES near names, cut past GARDE_NOM; a
// character takes at most 16 bytes once escaped (\xNN for each of 4 bytes).
// A path has at most CHEMIN_MAX UTF-16 units on Windows, a name at most
// NOM_MAX bytes of UTF-8 on any system (255 UTF-16 units on Windows).
enum { PROCHES_MONTRES = 3, GARDE_NOM = 60, GARDE_DOSSIER = 120, OCTETS_CARACTERE = 16 };
enum { CHEMIN_MAX = 32768, NOM_MAX = 255 * 3 + 1 };
enum { TAILLE_RECHERCHE = 256 + (GARDE_DOSSIER + PROCHES_MONTRES * (GARDE_NOM + 4)) * OCTETS_CARACTERE };

/* ---------------------------------------------------------------- */
/* Messages                                                          */
/* ---------------------------------------------------------------- */

// Reasons of the program's own, beside the system's error numbers, up to
// FIN_RAISONS; every one has its row in `raisons` (checked below).
enum {
    PAS_ORDINAIRE = 100000,
    FICHIER_LECTURE_SEULE,
    SUPPORT_ABSENT,
    ANTIVIRUS,
    FICHIER_EN_LIGNE,
    IMAGE_TROP_GRANDE,
    SORTIE_FERMEE,
    IDENTIFIANTS_REFUSES,
    CHANGE_PENDANT_LECTURE,
    FIN_RAISONS,
};
static_assert(FIN_RAISONS < 100100, "the program's own reasons run into the stand-ins of missing error numbers");
// A Windows code that no row knows is carried past this, to be shown as it is.
enum { CODE_WINDOWS = 1 << 24 };

// Text for the line that the system shows in its own way: names, as the
// console takes them (see "System differences").
struct texte_systeme {
    const char *utf8;
};
static void ecrire_texte(const char *utf8);
static void oublier_raison();
static int raison_systeme();

template <typename Morceau> static void ecrire_morceau(const Morceau &morceau)
{
    cerr << morceau;
}

static void ecrire_morceau(texte_systeme texte)
{
    ecrire_texte(texte.utf8);
}

// A message is written piece by piece, texts and numbers, and never built on
// the heap: a run that has run out of memory must still be able to say so.
template <typename... Morceaux> static void ecrire_ligne(const char *debut, const Morceaux &...morceaux)
{
    cerr << debut;
    (ecrire_morceau(morceaux), ...);
    cerr << endl;
}

// A line of the report on standard output. The first failure to write it
// is kept, to be told on standard error at the end.
template <typename... Morceaux> static void rapporter(const Morceaux &...morceaux)
{
    oublier_raison();
    (cout << ... << morceaux) << endl;
    // A bad descriptor there is no fault of the program's: whoever started
    // it closed its standard output.
    if (cout.fail() && raisonsortie == 0) {
        int numero = raison_systeme();
        raisonsortie = numero == EBADF ? SORTIE_FERMEE : numero;
    }
}

template <typename... Morceaux> static void signaler_erreur(const Morceaux &...morceaux)
{
    ecrire_ligne("erreur : ", morceaux...);
    statut = 1;
}

template <typename... Morceaux> static void signaler_attention(const Morceaux &...morceaux)
{
    ecrire_ligne("attention : ", morceaux...);
}

// Every reason a user may meet, in the program's own words, and the error
// numbers that mean it; errors that leave the user the same thing to do
// share a row. Windows codes are mapped to these numbers in "System
// differences".
struct sorte_raison {
    const char *mots;
    int numeros[20]; // the places left over are 0
};

static constexpr sorte_raison raisons[] = {
    {"fichier introuvable", {ENOENT}},
    {"acces refuse", {EACCES, EPERM}},
    {"compte ou mot de passe refuse par le partage reseau, s'y reconnecter", {IDENTIFIANTS_REFUSES, EAUTH, ENEEDAUTH}},
    {"un dossier porte ce nom", {EISDIR, ENOTEMPTY}},
    {"un element du chemin n'est pas un dossier", {ENOTDIR}},
    {"ce n'est pas un fichier ordinaire", {PAS_ORDINAIRE, ENODEV, ENXIO, ESPIPE}},
    {"disque plein", {ENOSPC}},
    {"quota de disque depasse, liberer de la place", {EDQUOT}},
    {"fichier trop grand", {EFBIG, EOVERFLOW}},
    {"support en lecture seule", {EROFS}},
    {"fichier en lecture seule", {FICHIER_LECTURE_SEULE}},
    {"fichier utilise par un autre programme", {EBUSY, ETXTBSY, EAGAIN, EWOULDBLOCK}},
    {"memoire insuffisante", {ENOMEM}},
    {"image trop grande pour la memoire que ce systeme donne a un programme", {IMAGE_TROP_GRANDE}},
    {"erreur du support, le disque ou la cle est peut-etre defectueux", {EIO, EREMOTEIO, EINTEGRITY}},
    {"erreur de l'appareil, le debrancher puis le rebrancher", {EDEVERR}},
    {"appareil eteint ou en veille, le rallumer", {EPWROFF}},
    {"support absent ou retire, le rebrancher", {SUPPORT_ABSENT, ENOMEDIUM}},
    {"partage reseau injoignable ou perdu, le reconnecter",
     {ESTALE, ENOLINK, ETIMEDOUT, EHOSTDOWN, EHOSTUNREACH, ENETDOWN, ENETUNREACH, ENETRESET, ECONNRESET, ECONNABORTED,
      ECONNREFUSED, ENOTCONN, ECOMM, EBADRPC, ERPCMISMATCH, EPROGUNAVAIL, EPROGMISMATCH, EPROCUNAVAIL}},
    {"trop de fichiers ouverts, fermer d'autres programmes", {EMFILE, ENFILE}},
    {"chemin trop long", {ENAMETOOLONG}},
    {"trop de liens dans le chemin", {ELOOP, EMLINK}},
    {"un fichier porte deja ce nom", {EEXIST}},
    {"interrompu, recommencer", {EINTR}},
    {"fichier modifie pendant sa lecture, recommencer", {CHANGE_PENDANT_LECTURE}},
    {"operation que ce disque ne permet pas", {EINVAL, ENOTSUP, EOPNOTSUPP, ENOSYS, EXDEV, ENOTTY}},
    {"plus aucun programme ne lit la sortie", {EPIPE}},
    {"fermee au lancement du programme", {SORTIE_FERMEE}},
    {"bloque par l'antivirus", {ANTIVIRUS}},
    {"fichier en ligne, pas encore sur cet appareil", {FICHIER_EN_LIGNE}},
    {"erreur interne du programme, a signaler", {EBADF, EFAULT, ERANGE, EDESTADDRREQ}},
};

// A table's check gives its first wrong row and what is wrong with it, or
// no row (-1) when every row is sound. The build's message names both, as
// the arguments of `rang_sain`: "[with Faute = faute_formats; Faute faute =
// SIGNATURE_CACHEE; int rang = 3]" is row 3 of formats_images, counted from
// 0 (for a reason of the program's own without a row, `rang` is its number).
template <typename Faute> struct bilan {
    int rang;
    Faute faute;
};

template <typename Faute, Faute faute, int rang> constexpr bool rang_sain()
{
    static_assert(rang < 0, "a row of a table is wrong: the table, the row and the fault are this function's arguments");
    return true;
}

// What a row of `raisons` could get wrong, checked by every build on every
// system: a number in two rows would always get the first row's words.
constexpr bool dans_rang(const sorte_raison &r, int numero)
{
    for (int n : r.numeros)
        if (n != 0 && n == numero)
            return true;
    return false;
}

constexpr int rangs_avec(int numero)
{
    int rangs = 0;
    for (const sorte_raison &r : raisons)
        rangs += dans_rang(r, numero) ? 1 : 0;
    return rangs;
}

enum faute_raisons {
    RAISON_SAINE,
    NUMERO_EN_DEUX_RANGS,    // the second row's words would never be shown
    RAISON_PROPRE_SANS_RANG, // it would be shown as "erreur systeme inconnue"
    MOTS_PAS_ASCII,
    MOTS_VIDES_OU_LONGS,     // more than 80 characters
    NUMERO_HORS_BORNES,      // negative, or where Windows codes are carried
};

// Short words in plain ASCII, and numbers that no Windows code carried past
// CODE_WINDOWS can take for its own.
constexpr bilan<faute_raisons> verifier_raisons()
{
    int i = 0;
    for (const sorte_raison &r : raisons) {
        int longueur = 0;
        for (const char *c = r.mots; *c != '\0'; c++, longueur++)
            if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) > 0x7E)
                return {i, MOTS_PAS_ASCII};
        if (longueur == 0 || longueur > 80)
            return {i, MOTS_VIDES_OU_LONGS};
        for (int n : r.numeros) {
            if (n < 0 || n >= CODE_WINDOWS)
                return {i, NUMERO_HORS_BORNES};
            if (n != 0 && rangs_avec(n) != 1)
                return {i, NUMERO_EN_DEUX_RANGS};
        }
        i++;
    }
    for (int n = PAS_ORDINAIRE; n < FIN_RAISONS; n++)
        if (rangs_avec(n) != 1)
            return {n, RAISON_PROPRE_SANS_RANG};
    return {-1, RAISON_SAINE};
}
static_assert(rang_sain<faute_raisons, verifier_raisons().faute, verifier_raisons().rang>(), "raisons");

// The row's words; for a number that no row knows, the system's own code,
// for the user to look up.
static const char *raison(int numero)
{
    for (const sorte_raison &r : raisons)
        if (dans_rang(r, numero))
            return r.mots;
    static char inconnue[64];
    if (numero >= CODE_WINDOWS)
        (void)snprintf(inconnue, sizeof inconnue, "erreur systeme inconnue (code Windows %d)", numero - CODE_WINDOWS);
    else
        (void)snprintf(inconnue, sizeof inconnue, "erreur systeme inconnue (errno %d)", numero);
    return inconnue;
}

/* ---------------------------------------------------------------- */
/* System differences                                                */
/* ---------------------------------------------------------------- */

// What differs between Windows and the POSIX systems, in small functions
// with one body each; optional calls are chosen by whether the system
// defines them. Each returns 0 or the reason of its failure.

#if defined(_WIN32)

// Codes that MinGW-w64's headers do not all name.
enum : DWORD {
    CODE_VIRUS_INFECTED = 225,
    CODE_VIRUS_DELETED = 226,
    CODE_DISK_RESOURCES_EXHAUSTED = 314,
    CODE_SMB1_NOT_AVAILABLE = 384,
    CODE_VIRTUALIZATION_INVALID_OPERATION = 385,
    CODE_DEVICE_HARDWARE_ERROR = 483,
    CODE_STOPPED_ON_SYMLINK = 681,
    CODE_ELEVATION_REQUIRED = 740,
    CODE_DISK_QUOTA_EXCEEDED = 1295,
    CODE_COMMITMENT_LIMIT = 1455,
};

// The ERROR_CLOUD_FILE_ family (OneDrive and the like), by what each means.
enum : DWORD {
    NUAGE_SYNC_ROOT_METADATA_CORRUPT = 358,
    NUAGE_PROVIDER_NOT_RUNNING = 362,
    NUAGE_METADATA_CORRUPT = 363,
    NUAGE_METADATA_TOO_LARGE = 364,
    NUAGE_PROPERTY_BLOB_TOO_LARGE = 365,
    NUAGE_PROPERTY_BLOB_CHECKSUM_MISMATCH = 366,
    NUAGE_TOO_MANY_PROPERTY_BLOBS = 374,
    NUAGE_PROPERTY_VERSION_NOT_SUPPORTED = 375,
    NUAGE_NOT_A_CLOUD_FILE = 376,
    NUAGE_NOT_IN_SYNC = 377,
    NUAGE_ALREADY_CONNECTED = 378,
    NUAGE_NOT_SUPPORTED = 379,
    NUAGE_INVALID_REQUEST = 380,
    NUAGE_READ_ONLY_VOLUME = 381,
    NUAGE_CONNECTED_PROVIDER_ONLY = 382,
    NUAGE_VALIDATION_FAILED = 383,
    NUAGE_AUTHENTICATION_FAILED = 386,
    NUAGE_INSUFFICIENT_RESOURCES = 387,
    NUAGE_NETWORK_UNAVAILABLE = 388,
    NUAGE_UNSUCCESSFUL = 389,
    NUAGE_NOT_UNDER_SYNC_ROOT = 390,
    NUAGE_IN_USE = 391,
    NUAGE_PINNED = 392,
    NUAGE_REQUEST_ABORTED = 393,
    NUAGE_PROPERTY_CORRUPT = 394,
    NUAGE_ACCESS_DENIED = 395,
    NUAGE_INCOMPATIBLE_HARDLINKS = 396,
    NUAGE_PROPERTY_LOCK_CONFLICT = 397,
    NUAGE_REQUEST_CANCELED = 398,
    NUAGE_PROVIDER_TERMINATED = 404,
    NUAGE_REQUEST_TIMEOUT = 426,
    NUAGE_DEHYDRATION_DISALLOWED = 427,
    NUAGE_US_MESSAGE_TIMEOUT = 475,
};

// What each Windows code means, as one of the numbers of `raisons`.
struct sorte_code {
    DWORD code;
    int numero;
};

static constexpr sorte_code codes_windows[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_NETWORK_ACCESS_DENIED, EACCES},
    {ERROR_PRIVILEGE_NOT_HELD, EACCES},
    {ERROR_CANT_ACCESS_FILE, EACCES},
    {ERROR_FILE_ENCRYPTED, EACCES},
    {ERROR_ENCRYPTION_FAILED, EACCES},
    {CODE_ELEVATION_REQUIRED, EACCES},
    {NUAGE_ACCESS_DENIED, EACCES},
    // A share that refuses the account: the user connects again, as someone
    // it knows.
    {ERROR_INVALID_PASSWORD, IDENTIFIANTS_REFUSES},
    {ERROR_SESSION_CREDENTIAL_CONFLICT, IDENTIFIANTS_REFUSES},
    {ERROR_NOT_AUTHENTICATED, IDENTIFIANTS_REFUSES},
    {ERROR_NO_SUCH_USER, IDENTIFIANTS_REFUSES},
    {ERROR_WRONG_PASSWORD, IDENTIFIANTS_REFUSES},
    {ERROR_LOGON_FAILURE, IDENTIFIANTS_REFUSES},
    {ERROR_ACCOUNT_RESTRICTION, IDENTIFIANTS_REFUSES},
    {ERROR_INVALID_LOGON_HOURS, IDENTIFIANTS_REFUSES},
    {ERROR_INVALID_WORKSTATION, IDENTIFIANTS_REFUSES},
    {ERROR_PASSWORD_EXPIRED, IDENTIFIANTS_REFUSES},
    {ERROR_ACCOUNT_DISABLED, IDENTIFIANTS_REFUSES},
    {ERROR_LOGON_NOT_GRANTED, IDENTIFIANTS_REFUSES},
    {ERROR_LOGON_TYPE_NOT_GRANTED, IDENTIFIANTS_REFUSES},
    {ERROR_ACCOUNT_EXPIRED, IDENTIFIANTS_REFUSES},
    {ERROR_PASSWORD_MUST_CHANGE, IDENTIFIANTS_REFUSES},
    {ERROR_ACCOUNT_LOCKED_OUT, IDENTIFIANTS_REFUSES},
    {ERROR_BAD_USERNAME, IDENTIFIANTS_REFUSES},
    {NUAGE_AUTHENTICATION_FAILED, IDENTIFIANTS_REFUSES},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {CODE_DISK_RESOURCES_EXHAUSTED, ENOSPC},
    {CODE_DISK_QUOTA_EXCEEDED, EDQUOT},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_WRITE_PROTECT, EROFS},
    {NUAGE_READ_ONLY_VOLUME, EROFS},
    {ERROR_FILE_READ_ONLY, FICHIER_LECTURE_SEULE},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},
    {ERROR_USER_MAPPED_FILE, EBUSY},
    {ERROR_DRIVE_LOCKED, EBUSY},
    {ERROR_BUSY, EBUSY},
    {ERROR_DELETE_PENDING, EBUSY},
    {ERROR_PATH_BUSY, EBUSY},
    {ERROR_DEVICE_IN_USE, EBUSY},
    {ERROR_FILE_CHECKED_OUT, EBUSY},
    {NUAGE_IN_USE, EBUSY},
    {NUAGE_PROPERTY_LOCK_CONFLICT, EBUSY},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_NO_SYSTEM_RESOURCES, ENOMEM},
    {ERROR_WORKING_SET_QUOTA, ENOMEM},
    {ERROR_NOT_ENOUGH_QUOTA, ENOMEM},
    {CODE_COMMITMENT_LIMIT, ENOMEM},
    {ERROR_CRC, EIO},
    {ERROR_SEEK, EIO},
    {ERROR_SECTOR_NOT_FOUND, EIO},
    {ERROR_WRITE_FAULT, EIO},
    {ERROR_READ_FAULT, EIO},
    {ERROR_GEN_FAILURE, EIO},
    {ERROR_IO_DEVICE, EIO},
    {ERROR_DISK_OPERATION_FAILED, EIO},
    {ERROR_FILE_CORRUPT, EIO},
    {ERROR_DISK_CORRUPT, EIO},
    {ERROR_UNRECOGNIZED_VOLUME, EIO},
    {CODE_DEVICE_HARDWARE_ERROR, EIO},
    {ERROR_NOT_READY, SUPPORT_ABSENT},
    {ERROR_BAD_UNIT, SUPPORT_ABSENT},
    {ERROR_WRONG_DISK, SUPPORT_ABSENT},
    {ERROR_DEV_NOT_EXIST, SUPPORT_ABSENT},
    {ERROR_MEDIA_CHANGED, SUPPORT_ABSENT},
    {ERROR_NO_MEDIA_IN_DRIVE, SUPPORT_ABSENT},
    {ERROR_FILE_INVALID, SUPPORT_ABSENT},
    {ERROR_DEVICE_NOT_CONNECTED, SUPPORT_ABSENT},
    {ERROR_DEVICE_REMOVED, SUPPORT_ABSENT},
    {ERROR_UNRECOGNIZED_MEDIA, SUPPORT_ABSENT},
    {ERROR_REM_NOT_LIST, ESTALE},
    {ERROR_BAD_NETPATH, ESTALE},
    {ERROR_NETWORK_BUSY, ESTALE},
    {ERROR_ADAP_HDW_ERR, ESTALE},
    {ERROR_BAD_NET_RESP, ESTALE},
    {ERROR_UNEXP_NET_ERR, ESTALE},
    {ERROR_NETNAME_DELETED, ESTALE},
    {ERROR_BAD_NET_NAME, ESTALE},
    {ERROR_TOO_MANY_NAMES, ESTALE},
    {ERROR_TOO_MANY_SESS, ESTALE},
    {ERROR_SHARING_PAUSED, ESTALE},
    {ERROR_REQ_NOT_ACCEP, ESTALE},
    {ERROR_NET_WRITE_FAULT, ESTALE},
    {ERROR_SEM_TIMEOUT, ESTALE},
    {ERROR_VC_DISCONNECTED, ESTALE},
    {ERROR_CONNECTION_UNAVAIL, ESTALE},
    {ERROR_NO_NET_OR_BAD_PATH, ESTALE},
    {ERROR_NO_NETWORK, ESTALE},
    {ERROR_CONNECTION_REFUSED, ESTALE},
    {ERROR_CONNECTION_INVALID, ESTALE},
    {ERROR_NETWORK_UNREACHABLE, ESTALE},
    {ERROR_HOST_UNREACHABLE, ESTALE},
    {ERROR_CONNECTION_ABORTED, ESTALE},
    {ERROR_HOST_DOWN, ESTALE},
    {ERROR_NO_LOGON_SERVERS, ESTALE},
    {ERROR_NOT_CONNECTED, ESTALE},
    {ERROR_NETWORK_NOT_AVAILABLE, ESTALE},
    {CODE_SMB1_NOT_AVAILABLE, ESTALE},
    {NUAGE_NETWORK_UNAVAILABLE, ESTALE},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
    {CODE_STOPPED_ON_SYMLINK, ELOOP},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_OPERATION_ABORTED, EINTR},
    {ERROR_REQUEST_ABORTED, EINTR},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_INVALID_FUNCTION, EINVAL},
    {ERROR_NOT_SUPPORTED, EINVAL},
    {ERROR_CALL_NOT_IMPLEMENTED, EINVAL},
    {ERROR_NOT_SAME_DEVICE, EINVAL},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NOT_DOS_DISK, EINVAL},
    {ERROR_EAS_NOT_SUPPORTED, EINVAL},
    {CODE_VIRTUALIZATION_INVALID_OPERATION, EINVAL},
    {NUAGE_NOT_A_CLOUD_FILE, EINVAL},
    {NUAGE_ALREADY_CONNECTED, EINVAL},
    {NUAGE_NOT_SUPPORTED, EINVAL},
    {NUAGE_INVALID_REQUEST, EINVAL},
    {NUAGE_CONNECTED_PROVIDER_ONLY, EINVAL},
    {NUAGE_NOT_UNDER_SYNC_ROOT, EINVAL},
    {NUAGE_PINNED, EINVAL},
    {NUAGE_INCOMPATIBLE_HARDLINKS, EINVAL},
    {NUAGE_DEHYDRATION_DISALLOWED, EINVAL},
    {CODE_VIRUS_INFECTED, ANTIVIRUS},
    {CODE_VIRUS_DELETED, ANTIVIRUS},
    // The file not on this computer, and its provider unable to bring it.
    {ERROR_FILE_OFFLINE, FICHIER_EN_LIGNE},
    {ERROR_REMOTE_STORAGE_NOT_ACTIVE, FICHIER_EN_LIGNE},
    {NUAGE_SYNC_ROOT_METADATA_CORRUPT, FICHIER_EN_LIGNE},
    {NUAGE_PROVIDER_NOT_RUNNING, FICHIER_EN_LIGNE},
    {NUAGE_METADATA_CORRUPT, FICHIER_EN_LIGNE},
    {NUAGE_METADATA_TOO_LARGE, FICHIER_EN_LIGNE},
    {NUAGE_PROPERTY_BLOB_TOO_LARGE, FICHIER_EN_LIGNE},
    {NUAGE_PROPERTY_BLOB_CHECKSUM_MISMATCH, FICHIER_EN_LIGNE},
    {NUAGE_TOO_MANY_PROPERTY_BLOBS, FICHIER_EN_LIGNE},
    {NUAGE_PROPERTY_VERSION_NOT_SUPPORTED, FICHIER_EN_LIGNE},
    {NUAGE_NOT_IN_SYNC, FICHIER_EN_LIGNE},
    {NUAGE_VALIDATION_FAILED, FICHIER_EN_LIGNE},
    {NUAGE_INSUFFICIENT_RESOURCES, FICHIER_EN_LIGNE},
    {NUAGE_UNSUCCESSFUL, FICHIER_EN_LIGNE},
    {NUAGE_REQUEST_ABORTED, FICHIER_EN_LIGNE},
    {NUAGE_PROPERTY_CORRUPT, FICHIER_EN_LIGNE},
    {NUAGE_REQUEST_CANCELED, FICHIER_EN_LIGNE},
    {NUAGE_PROVIDER_TERMINATED, FICHIER_EN_LIGNE},
    {NUAGE_REQUEST_TIMEOUT, FICHIER_EN_LIGNE},
    {NUAGE_US_MESSAGE_TIMEOUT, FICHIER_EN_LIGNE},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOACCESS, EFAULT},
    {ERROR_BAD_LENGTH, EFAULT},
    {ERROR_INSUFFICIENT_BUFFER, EFAULT},
};

// Every row gives a reason of `raisons`, and no code has two rows, of
// which the second would never be read. 0 is no failure: it has no row.
enum faute_codes_windows {
    CODE_SAIN,
    CODE_NUL_OU_HORS_BORNES,
    CODE_REPETE,
    NUMERO_SANS_RAISON, // a number that no row of raisons holds
};

constexpr bilan<faute_codes_windows> verifier_codes_windows()
{
    int i = 0;
    for (const sorte_code &c : codes_windows) {
        if (c.code == ERROR_SUCCESS || c.code >= DWORD(CODE_WINDOWS))
            return {i, CODE_NUL_OU_HORS_BORNES};
        if (rangs_avec(c.numero) != 1)
            return {i, NUMERO_SANS_RAISON};
        int fois = 0;
        for (const sorte_code &d : codes_windows)
            fois += d.code == c.code ? 1 : 0;
        if (fois != 1)
            return {i, CODE_REPETE};
        i++;
    }
    return {-1, CODE_SAIN};
}
static_assert(rang_sain<faute_codes_windows, verifier_codes_windows().faute, verifier_codes_windows().rang>(),
              "codes_windows");

// A code that no row knows is carried as CODE_WINDOWS + code, for the line
// to show it; a failure that set no code is taken for one of the disk, as
// on the POSIX systems.
static int numero_windows(DWORD code)
{
    if (code == ERROR_SUCCESS)
        return EIO;
    for (const sorte_code &c : codes_windows)
        if (code == c.code)
            return c.numero;
    return code < DWORD(numeric_limits<int>::max() - CODE_WINDOWS) ? CODE_WINDOWS + int(code) : EIO;
}

// Forgets the reasons of earlier failures, before a call of the C library
// whose failure is then read by raison_systeme.
static void oublier_raison()
{
    SetLastError(ERROR_SUCCESS);
    errno = 0;
}

// After a failed read, write or close of the C library, with the reasons
// forgotten before it. The last Windows error is the finer reason (the CRT
// calls a write-protected disk "access refused"); the CRT's errno serves
// where Windows reported none.
static int raison_systeme()
{
    DWORD code = GetLastError();
    if (code != ERROR_SUCCESS)
        return numero_windows(code);
    return errno != 0 ? errno : EIO;
}

// After a write cut short. Windows writes what fits on a full disk and
// reports no error; the CRT takes that for a full disk (Wine's says "invalid
// argument").
static int raison_ecriture()
{
    DWORD code = GetLastError();
    return code != ERROR_SUCCESS ? numero_windows(code) : ENOSPC;
}

// A stream in binary mode over a Windows handle, which it then owns.
static int ouvrir_flux(HANDLE poignee, int drapeaux, const char *mode, FILE **fichier)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(poignee), drapeaux);
    if (fd < 0) {
        (void)CloseHandle(poignee);
        return EMFILE;
    }
    (void)_setmode(fd, _O_BINARY); // no line-end translation, no end at ^Z
    *fichier = _fdopen(fd, mode);
    if (*fichier == nullptr) {
        int numero = errno;
        (void)_close(fd);
        return numero;
    }
    return 0;
}

// Only a regular file is read. Backup semantics let a directory open too,
// so that it can be named for what it is.
static int ouvrir_lecture(const char *nom, FILE **fichier, uint64_t *longueur)
{
    HANDLE poignee = CreateFileA(nom, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (poignee == INVALID_HANDLE_VALUE)
        return numero_windows(GetLastError());
    BY_HANDLE_FILE_INFORMATION info {};
    int numero = 0;
    if (GetFileInformationByHandle(poignee, &info) == 0)
        numero = numero_windows(GetLastError());
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        numero = EISDIR;
    else if (GetFileType(poignee) != FILE_TYPE_DISK)
        numero = PAS_ORDINAIRE;
    if (numero != 0) {
        (void)CloseHandle(poignee);
        return numero;
    }
    *longueur = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return ouvrir_flux(poignee, _O_RDONLY, "rb", fichier);
}

// A new file, never an existing one. Sharing delete lets an interruption
// remove it while it is still being written.
static int creer_exclusif(const char *nom, FILE **fichier)
{
    HANDLE poignee = CreateFileA(nom, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (poignee == INVALID_HANDLE_VALUE)
        return numero_windows(GetLastError());
    int numero = ouvrir_flux(poignee, 0, "wb", fichier);
    if (numero != 0)
        (void)DeleteFileA(nom); // made here, and of no use without its stream
    return numero;
}

// Windows answers "access refused" when another program holds the file
// open; an open for deletion, sharing everything, tells the two apart.
static bool tenu_ailleurs(const char *nom)
{
    HANDLE poignee = CreateFileA(nom, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (poignee == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    (void)CloseHandle(poignee);
    return false;
}

// The C library's rename will not replace an existing file here. Write
// through: the call returns once the replace is on the disk. A read-only
// output is the user's wish to keep it: Windows refuses to
// replace it, and is told so before trying.
//
// Another run replacing it at the same moment, or a virus scanner or an
// indexer looking at a file just written, holds it for a few milliseconds:
// a refusal is tried again for a quarter of a second before it is reported.
static int remplacer_fichier(const char *source, const char *cible)
{
    DWORD attributs = GetFileAttributesA(cible);
    if (attributs != INVALID_FILE_ATTRIBUTES && (attributs & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return EISDIR;
    if (attributs != INVALID_FILE_ATTRIBUTES && (attributs & FILE_ATTRIBUTE_READONLY) != 0)
        return FICHIER_LECTURE_SEULE;
    int numero = 0;
    for (int essai = 0; essai < 25; essai++) {
        if (MoveFileExA(source, cible, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
            return 0;
        numero = numero_windows(GetLastError());
        if (numero != EACCES && numero != EBUSY)
            return numero;
        Sleep(10);
    }
    return numero == EACCES && tenu_ailleurs(cible) ? EBUSY : numero;
}

// The copy, from the C library's buffer and Windows' cache to the disk.
static int vider_fichier(FILE *fichier)
{
    oublier_raison();
    if (fflush(fichier) != 0)
        return raison_systeme();
    intptr_t numero = _get_osfhandle(_fileno(fichier)); // the C library gives the handle as an integer
    HANDLE poignee = reinterpret_cast<HANDLE>(numero);  // NOLINT(performance-no-int-to-ptr)
    return FlushFileBuffers(poignee) != 0 ? 0 : numero_windows(GetLastError());
}

// The replace was written through: nothing is left to flush.
static int vider_dossier()
{
    return 0;
}

static long numero_processus()
{
    return long(GetCurrentProcessId());
}

// Windows names are UTF-16; the program's texts are UTF-8.
static void en_utf8(const wchar_t *texte, char *sortie, size_t taille)
{
    if (WideCharToMultiByte(CP_UTF8, 0, texte, -1, sortie, int(taille), nullptr, nullptr) == 0)
        sortie[0] = '\0';
}

static int lire_dossier_courant(char *sortie, size_t taille)
{
    static wchar_t dossier[CHEMIN_MAX];
    DWORD longueur = GetCurrentDirectoryW(DWORD(size(dossier)), dossier);
    if (longueur == 0 || longueur >= size(dossier))
        return numero_windows(GetLastError());
    en_utf8(dossier, sortie, taille);
    return 0;
}

// Calls `chaque` with the name of every file of the current folder, once.
static void parcourir_dossier(void (*chaque)(const char *nom))
{
    WIN32_FIND_DATAW trouve;
    HANDLE recherche = FindFirstFileExW(L"*", FindExInfoBasic, &trouve, FindExSearchNameMatch, nullptr,
                                        FIND_FIRST_EX_LARGE_FETCH);
    if (recherche == INVALID_HANDLE_VALUE)
        return;
    do {
        if ((trouve.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;
        char nom[NOM_MAX];
        en_utf8(trouve.cFileName, nom, sizeof nom);
        chaque(nom);
    } while (FindNextFileW(recherche, &trouve) != 0);
    (void)FindClose(recherche);
}

// UTF-8 text on standard error. A console shows it right only as UTF-16,
// whatever its code page; a file or a pipe gets the UTF-8.
static void ecrire_texte(const char *utf8)
{
    static wchar_t large[TAILLE_RECHERCHE]; // the end of a missing input's line, one unit a byte at most
    HANDLE erreur = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    int longueur = 0;
    if (GetConsoleMode(erreur, &mode) != 0)
        longueur = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, large, int(size(large)));
    if (longueur <= 1) {
        cerr << utf8;
        return;
    }
    cerr.flush();
    DWORD ecrits = 0;
    (void)WriteConsoleW(erreur, large, DWORD(longueur - 1), &ecrits, nullptr);
}

// The console is written in UTF-16, a file or a pipe in UTF-8.
static bool sortie_utf8()
{
    return true;
}

// A backslash parts a path's folders, and no name can hold one.
static bool barre_inverse_echappee()
{
    return false;
}

// Held by the run while its copy is put in place, and by an interruption.
static CRITICAL_SECTION remplacement;

// Ctrl-C, Ctrl-Break and closing the console window. The handler runs in a
// thread of its own, beside the run: it waits while the copy is being put
// in place, then ends the process as Windows would, holding the section so
// that the run cannot go on to find its temporary file gone.
static BOOL WINAPI interrompre(DWORD evenement)
{
    (void)evenement;
    EnterCriticalSection(&remplacement);
    if (tempfilepresent)
        (void)DeleteFileA(tempfilename); // shared for deletion: goes once closed
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

static void preparer_interruptions()
{
    InitializeCriticalSection(&remplacement);
    (void)SetConsoleCtrlHandler(interrompre, TRUE);
}

static void retenir_interruptions()
{
    EnterCriticalSection(&remplacement);
}

static void rendre_interruptions()
{
    LeaveCriticalSection(&remplacement);
}

#else // _WIN32: the POSIX systems, and the browser

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

static void oublier_raison()
{
    errno = 0;
}

// After a failed call of the C library; a failure that set no number is
// taken for one of the disk.
static int raison_systeme()
{
    return errno != 0 ? errno : EIO;
}

static int raison_ecriture()
{
    return raison_systeme();
}

static int fermer_sur_echec(int fd, int numero)
{
    (void)close(fd);
    return numero;
}

// Only a regular file is read: a device or a FIFO could never be read to its
// end, and O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
static int ouvrir_lecture(const char *nom, FILE **fichier, uint64_t *longueur)
{
    int fd = open(nom, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat etat {};
    if (fstat(fd, &etat) != 0)
        return fermer_sur_echec(fd, errno);
    if (S_ISDIR(etat.st_mode))
        return fermer_sur_echec(fd, EISDIR);
    if (!S_ISREG(etat.st_mode))
        return fermer_sur_echec(fd, PAS_ORDINAIRE);
    *fichier = fdopen(fd, "rb");
    if (*fichier == nullptr)
        return fermer_sur_echec(fd, errno);
    *longueur = uint64_t(etat.st_size);
    return 0;
}

// A new file, never an existing one nor through a link; 0666 as fopen
// would, less the umask.
static int creer_exclusif(const char *nom, FILE **fichier)
{
    int fd = open(nom, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    *fichier = fdopen(fd, "wb");
    if (*fichier != nullptr)
        return 0;
    int numero = fermer_sur_echec(fd, errno);
    (void)unlink(nom); // made here, and of no use without its stream
    return numero;
}

// rename replaces a symbolic link itself, never the file it points to.
static int remplacer_fichier(const char *source, const char *cible)
{
    return rename(source, cible) == 0 ? 0 : errno;
}

// macOS: fsync hands the data to the drive, whose own cache may write it
// late and out of order. A barrier is enough to keep the copy's blocks ahead
// of the rename; the folder's flush then asks the drive to write its cache
// out (F_FULLFSYNC), the copy's blocks with it, once per run. Only a file
// system that does not know the command gets fsync instead: any other
// failure (EIO, say) is the flush's own, and fsync's success would hide it.
#if defined(__EMSCRIPTEN__)
// A browser's page keeps its files in memory: nothing to flush.
static int synchroniser(int fd, bool jusquau_support)
{
    (void)fd;
    (void)jusquau_support;
    return 0;
}
#elif defined(F_FULLFSYNC)
static int synchroniser(int fd, bool jusquau_support)
{
#if defined(F_BARRIERFSYNC)
    int commande = jusquau_support ? F_FULLFSYNC : F_BARRIERFSYNC;
#else
    int commande = F_FULLFSYNC;
#endif
    if (fcntl(fd, commande) != -1)
        return 0;
    static const int inconnue[] = {ENOTSUP, EOPNOTSUPP, EINVAL, ENOTTY};
    if (find(begin(inconnue), end(inconnue), errno) == end(inconnue))
        return errno;
    return fsync(fd) == 0 ? 0 : errno;
}
#else
static int synchroniser(int fd, bool jusquau_support)
{
    (void)jusquau_support; // here fsync asks the drive to write its own cache out too
    return fsync(fd) == 0 ? 0 : errno;
}
#endif

// The copy, from the C library's buffer and the system's cache to the disk.
static int vider_fichier(FILE *fichier)
{
    if (fflush(fichier) != 0)
        return errno;
    return synchroniser(fileno(fichier), false);
}

// The folder, so that the rename itself is on the disk. Some file systems
// (FUSE ones among them) do not flush a folder and say so: that is no
// failure, there is nothing more to be done.
static int vider_dossier()
{
    int fd = open(".", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int numero = synchroniser(fd, true);
    (void)close(fd);
    static const int refus[] = {EINVAL, ENOTSUP, EOPNOTSUPP}; // the last two are one on Linux
    return find(begin(refus), end(refus), numero) != end(refus) ? 0 : numero;
}

static long numero_processus()
{
    return long(getpid());
}

static int lire_dossier_courant(char *sortie, size_t taille)
{
    return getcwd(sortie, taille) != nullptr ? 0 : errno;
}

// The file system, asked about one entry: a link is not followed, as an
// entry's type does not follow it.
static bool dossier_selon_etat(DIR *dossier, const char *nom)
{
    struct stat etat {};
    return fstatat(dirfd(dossier), nom, &etat, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(etat.st_mode);
}

// The entry's type where the listing gives it; some network and older file
// systems answer DT_UNKNOWN.
#if defined(DT_UNKNOWN) && defined(DT_DIR)
static bool est_dossier(DIR *dossier, const dirent *entree)
{
    if (entree->d_type == DT_UNKNOWN)
        return dossier_selon_etat(dossier, entree->d_name);
    return entree->d_type == DT_DIR;
}
#else
static bool est_dossier(DIR *dossier, const dirent *entree)
{
    return dossier_selon_etat(dossier, entree->d_name);
}
#endif

// Calls `chaque` with the name of every file of the current folder, once.
static void parcourir_dossier(void (*chaque)(const char *nom))
{
    DIR *dossier = opendir(".");
    if (dossier == nullptr)
        return;
    while (const dirent *entree = readdir(dossier))
        if (!est_dossier(dossier, entree))
            chaque(entree->d_name);
    (void)closedir(dossier);
}

// Names pass as the system gives their bytes.
static void ecrire_texte(const char *utf8)
{
    cerr << utf8;
}

// A name may hold a backslash, which would then look like an escape.
static bool barre_inverse_echappee()
{
    return true;
}

#if defined(__EMSCRIPTEN__)
// A browser's page, where the report is shown, has no terminal: it shows
// UTF-8.
static bool sortie_utf8()
{
    return true;
}
#else
// Whether the terminal shows UTF-8, by the locale's character set, as ls
// asks it; the program itself then goes on in the C locale.
static bool sortie_utf8()
{
    bool utf8 = false;
    if (setlocale(LC_CTYPE, "") != nullptr) {
        // glibc never answers null; POSIX lets another C library do so.
        const char *jeu = nl_langinfo(CODESET);
        utf8 = jeu != nullptr && strcmp(jeu, "UTF-8") == 0;
    }
    (void)setlocale(LC_CTYPE, "C");
    return utf8;
}
#endif

#if defined(__EMSCRIPTEN__)

// In a browser's page no signal ever comes, nor can the tab be closed
// between the close and the rename of a copy in memory: nothing to hold.
static void preparer_interruptions()
{
}

static void retenir_interruptions()
{
}

static void rendre_interruptions()
{
}

#else

extern "C" void interrompre(int numero)
{
    if (tempfilepresent)
        (void)unlink(tempfilename); // remove is not safe in a signal handler
    (void)signal(numero, SIG_DFL);
    (void)raise(numero);
}

// Ctrl-C, kill, the terminal closed, and Ctrl-\ (SIGQUIT).
static const int signaux_interruption[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
static sigset_t interruptions;

static void preparer_interruptions()
{
#ifdef SIGXFSZ
    // Past a file-size limit, a write fails with EFBIG instead of killing the run.
    (void)signal(SIGXFSZ, SIG_IGN);
#endif
    // A report that nobody reads costs nothing of the copy: a write to a
    // closed pipe fails with EPIPE instead of killing the run.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)sigemptyset(&interruptions);
    for (int numero : signaux_interruption)
        (void)sigaddset(&interruptions, numero);
    struct sigaction action {};
    action.sa_handler = interrompre;
    action.sa_mask = interruptions; // one interruption at a time
    action.sa_flags = SA_RESTART;
    for (int numero : signaux_interruption) {
        // One that the program was started with ignored (nohup, a script's
        // `cmd &`) stays ignored, as shells and their programs leave it.
        struct sigaction avant {};
        if (sigaction(numero, nullptr, &avant) == 0 && avant.sa_handler != SIG_IGN)
            (void)sigaction(numero, &action, nullptr);
    }
}

// An interruption that comes meanwhile is delivered when they are given
// back. The mask goes back to what it was, not to none: a signal that the
// caller blocked stays blocked for the whole run.
static sigset_t masqueavant;

static void retenir_interruptions()
{
    (void)sigprocmask(SIG_BLOCK, &interruptions, &masqueavant);
}

static void rendre_interruptions()
{
    (void)sigprocmask(SIG_SETMASK, &masqueavant, nullptr);
}

#endif

#endif // _WIN32

// The content buffer, released with free. Where the system takes the advice,
// a large one starts on a 2 MiB boundary and asks for transparent huge
// pages: faulting hundreds of MiB in 4 KiB at a time would cost about as
// much as reading the file.
#if defined(MADV_HUGEPAGE)
static unsigned char *allouer_contenu(size_t longueur)
{
    const size_t grande_page = size_t(2) << 20;
    if (longueur < grande_page)
        return static_cast<unsigned char *>(malloc(max<size_t>(longueur, 1)));
    if (longueur > numeric_limits<size_t>::max() - grande_page)
        return nullptr;
    size_t arrondi = (longueur + grande_page - 1) / grande_page * grande_page;
    void *tableau = nullptr;
    if (posix_memalign(&tableau, grande_page, arrondi) != 0)
        return nullptr;
    (void)madvise(tableau, arrondi, MADV_HUGEPAGE); // only advice: small pages work too
    return static_cast<unsigned char *>(tableau);
}
#else
static unsigned char *allouer_contenu(size_t longueur)
{
    return static_cast<unsigned char *>(malloc(max<size_t>(longueur, 1)));
}
#endif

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

// Whether the headers describe pixels at all, and where they end; false for
// no BM signature, an unknown header, no width or no height, headers cut short.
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
    return e.largeur > 0 && e.lignes != 0 && e.fin <= taillecontenu;
}


enum traitement {
    TABLE,   // the colours live in the colour table; indices and codes stay
    PIXELS,  // each pixel gets fixed bits cleared and set
    MASQUES, // each pixel gets the header's blue and green masks set
};

struct disposition {
    int bits;
    uint32_t compression;
    bool windows_seulement;
    bool compresse; // rows of codes, whose length only decoding tells
    traitement genre;
    uint64_t efface, pose; // for PIXELS: one pixel's bits, little-endian
};

// Every layout the filter changes in place; anything else with sound
// headers is refused rather than corrupted.
static constexpr disposition dispositions[] = {
    {1, 0, false, false, TABLE, 0, 0},
    {2, 0, false, false, TABLE, 0, 0},
    {4, 0, false, false, TABLE, 0, 0},
    {8, 0, false, false, TABLE, 0, 0},
    {8, 1, false, true, TABLE, 0, 0}, // RLE8
    {4, 2, false, true, TABLE, 0, 0}, // RLE4
    {1, 3, false, true, TABLE, 0, 0}, // OS/2 Huffman 1D (a 1-bit image cannot have bit fields)
    {16, 0, false, false, PIXELS, 0x03FF, 0x03FF},        // 5-5-5: blue in bits 0-4, green in 5-9
    {24, 0, false, false, PIXELS, 0xFFFF, 0xFFFF},        // blue, green, red
    {32, 0, false, false, PIXELS, 0xFFFF, 0xFFFF},        // blue, green, red, unused
    {64, 0, true, false, PIXELS, 0xFFFFFFFF, 0x20002000}, // 16-bit channels, s2.13: 1.0 is 0x2000
    {16, 3, true, false, MASQUES, 0, 0},                  // BI_BITFIELDS
    {32, 3, true, false, MASQUES, 0, 0},
    {16, 6, true, false, MASQUES, 0, 0}, // BI_ALPHABITFIELDS
    {32, 6, true, false, MASQUES, 0, 0},
};

// What a row of `dispositions` could get wrong: two rows for one layout
// (the second never used); a colour table for more than 8 bits; pixels of
// fixed bits that are not whole bytes, that do not tile the filter's
// 48-byte pattern, or whose bits lie past the pixel; masks on other depths
// than 16 and 32.
enum faute_dispositions {
    DISPOSITION_SAINE,
    DISPOSITION_REPETEE,
    BITS_HORS_BORNES,          // not 1 to 64
    TABLE_AU_DELA_DE_8_BITS,
    CODEES_SANS_TABLE,         // coded rows but for a colour table
    BITS_FIXES_HORS_MOTIF,     // not whole bytes that tile the pattern
    BITS_FIXES_HORS_PIXEL,
    MASQUES_HORS_16_ET_32_BITS,
};

constexpr bilan<faute_dispositions> verifier_dispositions()
{
    int i = 0;
    for (const disposition &d : dispositions) {
        int fois = 0;
        for (const disposition &autre : dispositions)
            fois += autre.bits == d.bits && autre.compression == d.compression ? 1 : 0;
        if (fois != 1)
            return {i, DISPOSITION_REPETEE};
        if (d.bits <= 0 || d.bits > 64)
            return {i, BITS_HORS_BORNES};
        if (d.genre == TABLE && d.bits > 8)
            return {i, TABLE_AU_DELA_DE_8_BITS};
        if (d.genre != TABLE && d.compresse)
            return {i, CODEES_SANS_TABLE};
        uint64_t pixel = d.bits == 64 ? ~uint64_t(0) : (uint64_t(1) << d.bits) - 1;
        if (d.genre == PIXELS && (d.bits % 8 != 0 || 48 % (d.bits / 8) != 0))
            return {i, BITS_FIXES_HORS_MOTIF};
        if (d.genre == PIXELS && ((d.efface | d.pose) & ~pixel) != 0)
            return {i, BITS_FIXES_HORS_PIXEL};
        if (d.genre == MASQUES && d.bits != 16 && d.bits != 32)
            return {i, MASQUES_HORS_16_ET_32_BITS};
        i++;
    }
    return {-1, DISPOSITION_SAINE};
}
static_assert(rang_sain<faute_dispositions, verifier_dispositions().faute, verifier_dispositions().rang>(),
              "dispositions");

static const disposition *trouver_disposition(int bits, uint32_t compression, famille f)
{
    for (const disposition &d : dispositions)
        if (d.bits == bits && d.compression == compression && (!d.windows_seulement || f == WINDOWS))
            return &d;
    return nullptr;
}

// The compression's name, or its number where it has none.
static const char *nom_compression(uint32_t compression, famille f)
{
    static char numero[24];
    static const char *const windows[] = {"sans compression", "RLE8", "RLE4", "BITFIELDS", "JPEG", "PNG",
                                          "ALPHABITFIELDS"};
    static const char *const os2[] = {"sans compression", "RLE8", "RLE4", "Huffman 1D", "RLE24"};
    if (f == WINDOWS && compression < size(windows))
        return windows[compression];
    if (f != WINDOWS && compression < size(os2))
        return os2[compression];
    (void)snprintf(numero, sizeof numero, "compression %lu", static_cast<unsigned long>(compression));
    return numero;
}

// Images of other formats, saved or renamed as ballon.BMP, by the bytes
// they begin with; and the extensions of their files, for the near names
// of a missing input. A signature's mask marks with 'x' each byte that must
// be as given and with '.' each that may be anything (given as 0), such as
// the size of a RIFF file or of an ISO file's first box.
struct signature {
    const char *octets;
    const char *masque;
};

// A file that is no picture is named for what it is, without the image
// words ("un document PDF"); plain text and an empty file are known by
// their content too, since neither has a signature of its own.
enum nature { IMAGE, AUTRE_SORTE, TEXTE };

// A value of a verdict's line, as text: a format's name among them.
enum { TAILLE_VALEUR = 64 };

struct format_image {
    const char *nom;
    signature signatures[8];
    const char *extensions[5]; // lower case; none but for pictures
    nature n = IMAGE;
};

static constexpr format_image formats_images[] = {
    {"PNG", {{"\x89PNG\r\n\x1a\n", "xxxxxxxx"}}, {"png", "apng"}},
    {"JPEG", {{"\xff\xd8\xff", "xxx"}}, {"jpg", "jpeg", "jpe", "jfif"}},
    {"GIF", {{"GIF87a", "xxxxxx"}, {"GIF89a", "xxxxxx"}}, {"gif"}},
    {"TIFF", {{"II*\0", "xxxx"}, {"MM\0*", "xxxx"}}, {"tif", "tiff"}},
    {"WebP", {{"RIFF\0\0\0\0WEBPVP8", "xxxx....xxxxxxx"}}, {"webp"}},
    // A phone's photos: an ISO file whose first box, ftyp, names its brand;
    // the box is far shorter than 16 MiB, so its size begins with a 0.
    {"HEIC",
     {{"\0\0\0\0ftypheic", "x...xxxxxxxx"}, {"\0\0\0\0ftypheix", "x...xxxxxxxx"},
      {"\0\0\0\0ftyphevc", "x...xxxxxxxx"}, {"\0\0\0\0ftypheim", "x...xxxxxxxx"},
      {"\0\0\0\0ftypheis", "x...xxxxxxxx"}, {"\0\0\0\0ftyphevm", "x...xxxxxxxx"},
      {"\0\0\0\0ftyphevs", "x...xxxxxxxx"}},
     {"heic", "hif"}},
    {"HEIF", {{"\0\0\0\0ftypmif1", "x...xxxxxxxx"}, {"\0\0\0\0ftypmsf1", "x...xxxxxxxx"}}, {"heif"}},
    {"AVIF", {{"\0\0\0\0ftypavif", "x...xxxxxxxx"}, {"\0\0\0\0ftypavis", "x...xxxxxxxx"}}, {"avif"}},
    {"ICO", {{"\0\0\1\0", "xxxx"}}, {"ico"}},
    {"CUR", {{"\0\0\2\0", "xxxx"}}, {"cur"}},
    {"PSD de Photoshop", {{"8BPS", "xxxx"}}, {"psd"}},
    {"JPEG XL", {{"\xff\x0a", "xx"}, {"\0\0\0\x0cJXL \r\n\x87\n", "xxxxxxxxxxxx"}}, {"jxl"}},
    {"JPEG 2000", {{"\0\0\0\x0cjP  \r\n\x87\n", "xxxxxxxxxxxx"}, {"\xff\x4f\xff\x51", "xxxx"}},
     {"jp2", "j2k", "jpf", "jpx"}},
    {"QOI", {{"qoif", "xxxx"}}, {"qoi"}},
    {"OpenEXR", {{"\x76\x2f\x31\x01", "xxxx"}}, {"exr"}},
    {"XCF de GIMP", {{"gimp xcf", "xxxxxxxx"}}, {"xcf"}},
    // Files that are no pictures, which a pupil may pick by mistake. An ISO
    // file that is none of the pictures above is a video: its row comes
    // after theirs.
    {"un document PDF", {{"%PDF-", "xxxxx"}}, {}, AUTRE_SORTE},
    {"un document DOCX ou ODT, ou une archive ZIP",
     {{"PK\x03\x04", "xxxx"}, {"PK\x05\x06", "xxxx"}, {"PK\x07\x08", "xxxx"}}, {}, AUTRE_SORTE},
    {"un son MP3", {{"ID3", "xxx"}, {"\xff\xfb", "xx"}, {"\xff\xf3", "xx"}, {"\xff\xf2", "xx"}}, {}, AUTRE_SORTE},
    {"une video MP4 ou MOV",
     {{"\0\0\0\0ftyp", "x...xxxx"}, {"\0\0\0\0moov", "x...xxxx"}, {"\0\0\0\0mdat", "x...xxxx"},
      {"\0\0\0\0wide", "x...xxxx"}},
     {},
     AUTRE_SORTE},
    {"un programme Windows", {{"MZ", "xx"}}, {}, AUTRE_SORTE},
    // Text with a byte-order mark; without one, by its bytes.
    {"du texte", {{"\xef\xbb\xbf", "xxx"}, {"\xff\xfe", "xx"}, {"\xfe\xff", "xx"}}, {}, TEXTE},
};

constexpr size_t longueur_texte(const char *texte)
{
    size_t n = 0;
    while (texte[n] != '\0')
        n++;
    return n;
}

constexpr bool memes_octets(const signature &a, const signature &b)
{
    size_t n = longueur_texte(a.masque);
    if (n != longueur_texte(b.masque))
        return false;
    for (size_t i = 0; i < n; i++)
        if (a.masque[i] != b.masque[i] || a.octets[i] != b.octets[i])
            return false;
    return true;
}

// The signature's bytes are as many as its mask says: reading one more
// byte than the text holds stops the build, and one fewer finds a byte that
// is not its end. Free bytes are 0, and the mask holds only 'x' and '.'.
constexpr bool signature_juste(const signature &s)
{
    size_t n = longueur_texte(s.masque);
    if (n == 0 || n > 32 || s.octets[n] != '\0')
        return false;
    for (size_t i = 0; i < n; i++)
        if ((s.masque[i] != 'x' && s.masque[i] != '.') || (s.masque[i] == '.' && s.octets[i] != '\0'))
            return false;
    return true;
}

// What a bitmap begins with: Windows' BM, and OS/2's array, icons and
// pointers. A file that begins otherwise is no bitmap at all.
static constexpr char signatures_bmp[][3] = {"BM", "BA", "CI", "CP", "IC", "PT"};

// A signature whose first two bytes could be a bitmap's would take a bitmap
// for another format.
constexpr bool exclut_bm(const signature &s)
{
    for (const char *bmp : signatures_bmp) {
        bool possible = true;
        for (size_t i = 0; i < 2 && s.masque[i] != '\0'; i++)
            possible = possible && (s.masque[i] == '.' || s.octets[i] == bmp[i]);
        if (possible)
            return false;
    }
    return true;
}

constexpr bool memes_textes(const char *a, const char *b)
{
    for (; *a != '\0' && *a == *b; a++, b++) {
    }
    return *a == *b;
}

constexpr bool extension_juste(const char *e)
{
    if (*e == '\0' || memes_textes(e, "bmp"))
        return false;
    for (; *e != '\0'; e++)
        if (!((*e >= 'a' && *e <= 'z') || (*e >= '0' && *e <= '9')))
            return false;
    return true;
}

// Whether every file that `t` matches is matched by `s` too: `s` no longer
// than `t`, and each byte that `s` fixes fixed the same in `t`. Checked
// first, `s` would keep `t`'s row from ever being found.
constexpr bool attrape(const signature &s, const signature &t)
{
    size_t n = longueur_texte(s.masque);
    if (n > longueur_texte(t.masque))
        return false;
    for (size_t i = 0; i < n; i++)
        if (s.masque[i] == 'x' && (t.masque[i] != 'x' || t.octets[i] != s.octets[i]))
            return false;
    return true;
}

// Whether a row before `f` has a signature that would catch one of `f`'s.
constexpr bool cache_par_un_rang_avant(const format_image &f)
{
    for (const format_image &avant : formats_images) {
        if (&avant == &f)
            return false;
        for (const signature &s : avant.signatures)
            for (const signature &t : f.signatures)
                if (s.octets != nullptr && t.octets != nullptr && attrape(s, t))
                    return true;
    }
    return false;
}

enum faute_formats {
    FORMAT_SAIN,
    SIGNATURE_CACHEE,         // an earlier row's signature catches it: never found
    NOM_TROP_LONG,            // for the line's value
    SANS_SIGNATURE,
    EXTENSIONS_ET_NATURE,     // extensions only, and always, on a picture's row
    SIGNATURE_FAUSSE,         // no mask, bytes not as many as the mask, free bytes not 0
    SIGNATURE_D_UN_BMP,       // a file that begins as a bitmap could match it
    SIGNATURE_REPETEE,
    EXTENSION_FAUSSE,         // not lower case letters and digits, or bmp
    EXTENSION_REPETEE,
};

constexpr bilan<faute_formats> verifier_formats()
{
    int i = 0;
    for (const format_image &f : formats_images) {
        if (cache_par_un_rang_avant(f))
            return {i, SIGNATURE_CACHEE};
        if (longueur_texte(f.nom) >= TAILLE_VALEUR)
            return {i, NOM_TROP_LONG};
        if (f.signatures[0].octets == nullptr)
            return {i, SANS_SIGNATURE};
        if ((f.extensions[0] == nullptr) != (f.n != IMAGE))
            return {i, EXTENSIONS_ET_NATURE};
        for (const signature &s : f.signatures) {
            if (s.octets == nullptr)
                continue;
            if (s.masque == nullptr || !signature_juste(s))
                return {i, SIGNATURE_FAUSSE};
            if (!exclut_bm(s))
                return {i, SIGNATURE_D_UN_BMP};
            int fois = 0;
            for (const format_image &g : formats_images)
                for (const signature &t : g.signatures)
                    fois += t.octets != nullptr && t.masque != nullptr && memes_octets(s, t) ? 1 : 0;
            if (fois != 1)
                return {i, SIGNATURE_REPETEE};
        }
        for (const char *e : f.extensions) {
            if (e == nullptr)
                continue;
            if (!extension_juste(e))
                return {i, EXTENSION_FAUSSE};
            int fois = 0;
            for (const format_image &g : formats_images)
                for (const char *autre : g.extensions)
                    fois += autre != nullptr && memes_textes(e, autre) ? 1 : 0;
            if (fois != 1)
                return {i, EXTENSION_REPETEE};
        }
        i++;
    }
    return {-1, FORMAT_SAIN};
}
static_assert(rang_sain<faute_formats, verifier_formats().faute, verifier_formats().rang>(), "formats_images");

// The row of plain text, found by the compiler: exactly one.
constexpr int rangs_de_texte()
{
    int n = 0;
    for (const format_image &f : formats_images)
        n += f.n == TEXTE ? 1 : 0;
    return n;
}

constexpr size_t rang_texte()
{
    size_t i = 0;
    while (formats_images[i].n != TEXTE)
        i++;
    return i;
}
static_assert(rangs_de_texte() == 1, "formats_images must have one row of plain text");
static constexpr const format_image *format_texte = &formats_images[rang_texte()];

static bool signature_trouvee(const signature &s)
{
    size_t n = strlen(s.masque);
    if (n > taillecontenu)
        return false;
    for (size_t i = 0; i < n; i++)
        if (s.masque[i] == 'x' && filecontent[i] != static_cast<unsigned char>(s.octets[i]))
            return false;
    return true;
}

// Whether the loaded file begins as a bitmap does.
static bool signature_bmp()
{
    for (const char *bmp : signatures_bmp)
        if (taillecontenu >= 2 && filecontent[0] == static_cast<unsigned char>(bmp[0]) &&
            filecontent[1] == static_cast<unsigned char>(bmp[1]))
            return true;
    return false;
}

// Text, by its first bytes: no control character but tabs, line ends and
// form feeds, in whatever 8-bit or UTF-8 encoding.
enum { DEBUT_TEXTE = 4096 };
static bool texte_brut()
{
    size_t n = min<size_t>(taillecontenu, DEBUT_TEXTE);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = filecontent[i];
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7F)
            return false;
    }
    return n > 0;
}

// The other format the loaded file is in, by its signature, or for a file
// that is no bitmap, plain text by its content; none for a bitmap and for
// data of no known format.
static const format_image *reconnaitre_format()
{
    for (const format_image &f : formats_images)
        for (const signature &s : f.signatures)
            if (s.octets != nullptr && signature_trouvee(s))
                return &f;
    return signature_bmp() || !texte_brut() ? nullptr : format_texte;
}

// What the headers make of the loaded file, from the worst: each verdict
// is one row of `messages_verdicts`.
enum verdict {
    VIDE,                 // no byte at all
    AUTRE_FORMAT,         // a picture of another format, by its signature
    AUTRE_SORTE_FICHIER,  // a file that is no picture: a document, a sound, a program, text
    PAS_UN_BMP,           // no bitmap's signature, and of no format the program knows
    PIXELS_DANS_ENTETES,  // sound headers, but the pixels would begin inside them
    NON_PRIS_EN_CHARGE,   // sound headers, of a layout the filter cannot change in place
    PIXELS_APRES_FIN,     // sound headers, but the pixels would begin past the file's end
    NON_DECRITS,          // headers that describe no pixels: the plain walk
    COURT_ET_SANS_LIGNES, // both of the next two
    LIGNES_MANQUANTES,    // fewer rows in the file than its header describes
    PLUS_COURT,           // shorter than its declared size, every row there
    SAIN,
    FIN_VERDICTS,
};

enum gravite { REFUS, AVERTISSEMENT, RIEN };

// In `texte`, @ stands for the input's name and each # for the next of the
// verdict's `valeurs` values. A refusal at loading (`au_chargement`) is a
// failure of loading: the report says "erreur" where the sizes would stand.
struct message_verdict {
    verdict v;
    gravite g;
    bool au_chargement;
    int valeurs;
    const char *texte;
};

static constexpr message_verdict messages_verdicts[] = {
    {VIDE, REFUS, true, 0, "@ est vide, rien n'est ecrit"},
    {AUTRE_FORMAT, REFUS, true, 1, "@ n'est pas un BMP, l'enregistrer d'abord au format BMP (c'est une image #)"},
    {AUTRE_SORTE_FICHIER, REFUS, true, 1, "@ n'est pas une image BMP, rien n'est ecrit (c'est #)"},
    {PAS_UN_BMP, REFUS, true, 1, "@ n'est pas une image BMP, rien n'est ecrit (il commence par \"#\", un BMP par \"BM\")"},
    {PIXELS_DANS_ENTETES, REFUS, false, 2,
     "@ : debut des pixels dans les en-tetes (octet #, les en-tetes vont jusqu'a l'octet #), rien n'est ecrit"},
    {NON_PRIS_EN_CHARGE, REFUS, false, 2, "@ : format non pris en charge (# bits, #), rien n'est ecrit"},
    {PIXELS_APRES_FIN, REFUS, false, 2,
     "@ : debut des pixels apres la fin du fichier (octet #, le fichier s'arrete a l'octet #), rien n'est ecrit"},
    {NON_DECRITS, AVERTISSEMENT, false, 0,
     "les en-tetes de @ ne decrivent pas ses pixels, ses octets sont changes 3 par 3 depuis le debut declare"},
    {COURT_ET_SANS_LIGNES, AVERTISSEMENT, false, 4,
     "@ n'a pas toutes ses lignes de pixels et est plus court que sa taille declaree (# sur # lignes, # octets "
     "sur #), les lignes presentes sont changees"},
    {LIGNES_MANQUANTES, AVERTISSEMENT, false, 2,
     "@ n'a pas toutes ses lignes de pixels (# sur #), les lignes presentes sont changees"},
    {PLUS_COURT, AVERTISSEMENT, false, 2, "@ est plus court que sa taille declaree (# octets sur #)"},
    {SAIN, RIEN, false, 0, ""},
};

constexpr int diese_dans(const char *texte)
{
    int n = 0;
    for (; *texte != '\0'; texte++)
        n += *texte == '#' ? 1 : 0;
    return n;
}

// One row a verdict, in their order; as many # as values, at most 4; the
// input named once in every line a user reads; plain ASCII.
enum faute_verdicts {
    VERDICT_SAIN,
    VERDICTS_EN_NOMBRE,    // not one row a verdict: `rang` is the rows' count
    VERDICT_HORS_ORDRE,    // its verdict is not its index in `verdict`
    TEXTE_PAS_ASCII,
    DIESES_ET_VALEURS,     // its # are not its values, or more than 4
    ENTREE_PAS_NOMMEE_UNE_FOIS,
    REFUS_APRES_CHARGEMENT, // only a refusal fails loading
};

constexpr bilan<faute_verdicts> verifier_verdicts()
{
    int rangs = sizeof messages_verdicts / sizeof messages_verdicts[0];
    if (rangs != FIN_VERDICTS)
        return {rangs, VERDICTS_EN_NOMBRE};
    for (int i = 0; i < FIN_VERDICTS; i++) {
        const message_verdict &m = messages_verdicts[i];
        int noms = 0;
        for (const char *c = m.texte; *c != '\0'; c++) {
            noms += *c == '@' ? 1 : 0;
            if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) > 0x7E)
                return {i, TEXTE_PAS_ASCII};
        }
        if (m.v != i)
            return {i, VERDICT_HORS_ORDRE};
        if (m.valeurs > 4 || diese_dans(m.texte) != m.valeurs)
            return {i, DIESES_ET_VALEURS};
        if (noms != (m.g == RIEN ? 0 : 1))
            return {i, ENTREE_PAS_NOMMEE_UNE_FOIS};
        if (m.au_chargement && m.g != REFUS)
            return {i, REFUS_APRES_CHARGEMENT};
    }
    return {-1, VERDICT_SAIN};
}
static_assert(rang_sain<faute_verdicts, verifier_verdicts().faute, verifier_verdicts().rang>(), "messages_verdicts");

// A verdict, the headers as they were read, the layout they describe, and
// the values of the verdict's line, as text.
struct constat {
    verdict v;
    entetes e;
    const disposition *d;
    char valeurs[4][TAILLE_VALEUR];
};

// What loading judged of the file, once, for the filter to act on.
static constat jugement;

static void montrer(constat &c, int i, const char *texte)
{
    (void)snprintf(c.valeurs[i], sizeof c.valeurs[i], "%s", texte);
}

static void montrer(constat &c, int i, uint64_t nombre)
{
    (void)snprintf(c.valeurs[i], sizeof c.valeurs[i], "%llu", static_cast<unsigned long long>(nombre));
}

// The file's first bytes, as the line shows them: printable ASCII as it
// is, every other byte, a quote and a backslash escaped.
enum { OCTETS_MONTRES = 4 };
static void montrer_debut(constat &c, int i)
{
    char *sortie = c.valeurs[i];
    size_t n = min<size_t>(taillecontenu, OCTETS_MONTRES);
    static_assert(size_t(OCTETS_MONTRES) * 4 < TAILLE_VALEUR, "the first bytes escaped must fit a value");
    for (size_t k = 0; k < n; k++) {
        unsigned char o = filecontent[k];
        if (o >= 0x20 && o <= 0x7E && o != '"' && o != '\\')
            *sortie++ = char(o);
        else
            sortie += snprintf(sortie, 5, "\\x%02x", o);
    }
    *sortie = '\0';
}

// The bits of a row's pixels, and the row's length in the file: padded to
// a multiple of 4 bytes.
static uint64_t bits_ligne(const entetes &e)
{
    return uint64_t(e.largeur) * uint64_t(e.bits);
}

static uint64_t pas_ligne(const entetes &e)
{
    return (bits_ligne(e) + 31) / 32 * 4;
}

// Rows of pixels that the file holds whole, from the offset on, which lies
// inside the file (a start past the end is refused before); a row's
// padding may be missing from the last one.
static uint64_t lignes_presentes(const entetes &e)
{
    uint64_t pas = pas_ligne(e), octets = (bits_ligne(e) + 7) / 8;
    uint64_t reste = taillecontenu - offset;
    return min<uint64_t>(e.lignes, reste / pas + (reste % pas >= octets ? 1 : 0));
}

// The one judgement of the loaded file, with what its message shows.
static constat classer_contenu()
{
    constat c {};
    entetes &e = c.e;
    if (taillecontenu == 0) {
        c.v = VIDE;
        return c;
    }
    if (const format_image *f = reconnaitre_format()) {
        c.v = f->n == IMAGE ? AUTRE_FORMAT : AUTRE_SORTE_FICHIER;
        montrer(c, 0, f->nom);
        return c;
    }
    if (!signature_bmp()) {
        c.v = PAS_UN_BMP;
        montrer_debut(c, 0);
        return c;
    }
    // Headers the program cannot read: the plain walk, unless it would
    // overwrite the signature and the size, or change nothing at all.
    if (!lire_entetes(e)) {
        c.v = offset < sizeof fileheader ? PIXELS_DANS_ENTETES : offset >= taillecontenu ? PIXELS_APRES_FIN
                                                                                        : NON_DECRITS;
        montrer(c, 0, offset);
        montrer(c, 1, c.v == PIXELS_DANS_ENTETES ? sizeof fileheader : taillecontenu);
        return c;
    }
    const disposition *d = c.d = trouver_disposition(e.bits, e.compression, e.f);
    if (offset < e.fin) {
        c.v = PIXELS_DANS_ENTETES;
        montrer(c, 0, offset);
        montrer(c, 1, e.fin);
    } else if (d == nullptr) {
        c.v = NON_PRIS_EN_CHARGE;
        montrer(c, 0, uint64_t(e.bits));
        montrer(c, 1, nom_compression(e.compression, e.f));
    } else if (offset >= taillecontenu) {
        c.v = PIXELS_APRES_FIN;
        montrer(c, 0, offset);
        montrer(c, 1, taillecontenu);
    } else {
        // Coded rows: how many there are, only decoding would tell.
        uint64_t lignes = d->compresse ? e.lignes : lignes_presentes(e);
        bool court = taillecontenu < taillefichier;
        int i = 0;
        if (lignes < e.lignes) {
            montrer(c, i++, lignes);
            montrer(c, i++, e.lignes);
        }
        if (court) {
            montrer(c, i++, taillecontenu);
            montrer(c, i++, taillefichier);
        }
        c.v = i == 4 ? COURT_ET_SANS_LIGNES : lignes < e.lignes ? LIGNES_MANQUANTES : court ? PLUS_COURT : SAIN;
    }
    return c;
}

// The verdict's line, if it has one, written piece by piece.
static void dire_verdict(const constat &c)
{
    const message_verdict &m = messages_verdicts[c.v];
    if (m.g == RIEN)
        return;
    cerr << (m.g == REFUS ? "erreur : " : "attention : ");
    int i = 0;
    for (const char *t = m.texte; *t != '\0'; t++) {
        if (*t == '@')
            cerr << infilename;
        else if (*t == '#')
            cerr << c.valeurs[i++];
        else
            cerr << *t;
    }
    cerr << endl;
    if (m.g == REFUS)
        statut = 1;
}

/* ---------------------------------------------------------------- */
/* Where the input was looked for                                    */
/* ---------------------------------------------------------------- */

// When ballon.BMP is not found, the line says which folder was searched and
// which of its files have nearly that name: another case of letters, an
// extension added (Explorer hides known ones), a second download's number.
// The names come from outside: control characters, quotes and bytes that
// are not UTF-8 are shown escaped, and a long name is cut in its middle, so
// that the line stays one short line and no name can act on the terminal.

static char nomsproches[PROCHES_MONTRES][NOM_MAX];
static int rangsproches[PROCHES_MONTRES];
static int montres;           // near names kept, best first
static unsigned long proches; // near names found in all
static char recherche[TAILLE_RECHERCHE]; // the end of the line
static size_t longueurrecherche;


static bool commence_par(const char *nom, const char *debut)
{
    for (; *debut != '\0'; nom++, debut++)
        if (tolower(static_cast<unsigned char>(*nom)) != *debut)
            return false;
    return true;
}

// Whether `extension` is one of another image format's, letters' case aside.
static bool extension_autre_format(const char *extension)
{
    for (const format_image &f : formats_images)
        for (const char *e : f.extensions)
            if (e != nullptr && commence_par(extension, e) && extension[strlen(e)] == '\0')
                return true;
    return false;
}

// How near a name is to ballon.BMP, letters' case aside, nearest first; 0
// for any other name, ballon_bleu.BMP among them.
enum {
    PROCHE_NOM = 1,      // that name itself
    PROCHE_EXTENSION,    // an extension added after it
    PROCHE_COPIE,        // a copy's mark before the extension: " (1)", "(2)", " - Copie", "_2"
    PROCHE_AUTRE_FORMAT, // ballon, a copy's mark or none, and another image format's extension
};
enum { MARQUE_MAX = 24 }; // longer than any copy's mark

static int rang_proche(const char *nom)
{
    static const char racine[] = "ballon", extension[] = ".bmp";
    if (strcmp(nom, infilename) == 0 || !commence_par(nom, racine))
        return 0; // the name itself is a link to nowhere
    const char *marque = nom + strlen(racine), *fin = marque;
    while (*fin != '\0' && fin - marque <= MARQUE_MAX) {
        if (strchr(" -_()[]0123456789", *fin) != nullptr)
            fin++;
        else if (commence_par(fin, "copie"))
            fin += 5;
        else if (commence_par(fin, "copy"))
            fin += 4;
        else
            break;
    }
    if (fin - marque > MARQUE_MAX)
        return 0;
    // A second download or a copy of a picture of another format.
    if (*fin == '.' && extension_autre_format(fin + 1))
        return PROCHE_AUTRE_FORMAT;
    const char *apres = fin + strlen(extension);
    if (!commence_par(fin, extension) || (*apres != '\0' && *apres != '.'))
        return 0;
    if (fin > marque)
        return PROCHE_COPIE;
    return *apres == '.' ? PROCHE_EXTENSION : PROCHE_NOM;
}

static bool avant(int rang, const char *nom, int i)
{
    return rang < rangsproches[i] || (rang == rangsproches[i] && strcmp(nom, nomsproches[i]) < 0);
}

// Keeps the few nearest names, in the order of rang_proche then of their bytes.
static void retenir_proche(const char *nom)
{
    int rang = rang_proche(nom);
    if (rang == 0)
        return;
    proches++;
    int i = montres;
    if (montres < PROCHES_MONTRES)
        montres++;
    else if (avant(rang, nom, PROCHES_MONTRES - 1))
        i = PROCHES_MONTRES - 1;
    else
        return;
    for (; i > 0 && avant(rang, nom, i - 1); i--) {
        memcpy(nomsproches[i], nomsproches[i - 1], sizeof nomsproches[i]);
        rangsproches[i] = rangsproches[i - 1];
    }
    (void)snprintf(nomsproches[i], sizeof nomsproches[i], "%s", nom);
    rangsproches[i] = rang;
}

static void ajouter_octets(const char *texte, size_t longueur)
{
    longueur = min(longueur, sizeof recherche - 1 - longueurrecherche);
    memcpy(recherche + longueurrecherche, texte, longueur);
    longueurrecherche += longueur;
}

static void ajouter(const char *texte)
{
    ajouter_octets(texte, strlen(texte));
}

// Characters that a UTF-8 terminal would not show as they are: the
// controls, the bidirectional ones that turn the rest of the line around,
// the zero-width and invisible ones, the line and paragraph separators
// that many viewers take for a line break. Unicode's own lists: the
// property Default_Ignorable_Code_Point and the general categories Cc, Cf,
// Zl and Zp, sorted and disjoint.
// Unicode 15.0.0, by script/invisibles.
static constexpr uint32_t invisibles[][2] = {
    {0x0000, 0x001F},
    {0x007F, 0x009F},
    {0x00AD, 0x00AD},
    {0x034F, 0x034F},
    {0x0600, 0x0605},
    {0x061C, 0x061C},
    {0x06DD, 0x06DD},
    {0x070F, 0x070F},
    {0x0890, 0x0891},
    {0x08E2, 0x08E2},
    {0x115F, 0x1160},
    {0x17B4, 0x17B5},
    {0x180B, 0x180F},
    {0x200B, 0x200F},
    {0x2028, 0x202E},
    {0x2060, 0x206F},
    {0x3164, 0x3164},
    {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},
    {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

enum faute_invisibles {
    PLAGES_SAINES,
    PLAGE_HORS_ORDRE, // before the end of the one above, or next to it: run script/invisibles
    PLAGE_A_L_ENVERS,
    PLAGE_HORS_UNICODE,
};

constexpr bilan<faute_invisibles> verifier_invisibles()
{
    uint32_t apres = 0;
    int i = 0;
    for (const auto &plage : invisibles) {
        if (plage[0] < apres)
            return {i, PLAGE_HORS_ORDRE};
        if (plage[1] < plage[0])
            return {i, PLAGE_A_L_ENVERS};
        if (plage[1] > 0x10FFFF)
            return {i, PLAGE_HORS_UNICODE};
        apres = plage[1] + 2; // neighbours would be one range
        i++;
    }
    return {-1, PLAGES_SAINES};
}
static_assert(rang_sain<faute_invisibles, verifier_invisibles().faute, verifier_invisibles().rang>(), "invisibles");

static bool invisible(uint32_t point)
{
    for (const auto &plage : invisibles)
        if (point >= plage[0] && point <= plage[1])
            return true;
    return false;
}

// Whether bytes above 0x7F may reach the terminal as UTF-8, and whether a
// backslash is shown escaped, decided once the input is found missing.
static bool nomsutf8, barreechappee;

// Length of the character at `p`, 1 to 4 bytes, and whether it is shown
// escaped: a control character (C0, DEL, C1), a quote, a backslash where a
// name may hold one (so that no name can look like an escape), an invisible
// character, or a byte that does not begin a valid UTF-8 sequence (which is
// then that one byte); every byte above 0x7F where the terminal does not
// take UTF-8.
static size_t longueur_caractere(const unsigned char *p, bool *echappe)
{
    *echappe = true;
    if (p[0] < 0x80) {
        *echappe = p[0] < 0x20 || p[0] == 0x7F || p[0] == '"' || (p[0] == '\\' && barreechappee);
        return 1;
    }
    if (!nomsutf8)
        return 1;
    size_t n = 0; // the sequence's length, by its first byte
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
        n = 2;
    else if (p[0] >= 0xE0 && p[0] <= 0xEF)
        n = 3;
    else if (p[0] >= 0xF0 && p[0] <= 0xF4)
        n = 4;
    if (n == 0)
        return 1;
    uint32_t point = p[0] & (0x7F >> n);
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 1; // the end of the name among them
        point = (point << 6) | (p[i] & 0x3F);
    }
    bool valide = n == 2 || (n == 3 && point >= 0x800 && (point < 0xD800 || point > 0xDFFF)) ||
                  (n == 4 && point >= 0x10000 && point <= 0x10FFFF);
    if (!valide)
        return 1;
    *echappe = point <= 0x9F || invisible(point);
    return n;
}

// A name in quotes, escaped; past `garde` characters, its middle is left out
// and "[...]" says so.
static void ajouter_nom(const char *nom, size_t garde)
{
    const unsigned char *octets = reinterpret_cast<const unsigned char *>(nom);
    bool echappe = false;
    size_t caracteres = 0;
    for (size_t i = 0; octets[i] != 0; i += longueur_caractere(octets + i, &echappe))
        caracteres++;
    size_t debut = caracteres > garde ? garde * 2 / 3 : caracteres;
    size_t reprise = caracteres > garde ? caracteres - (garde - debut) : caracteres;
    ajouter("\"");
    size_t k = 0;
    for (size_t i = 0; octets[i] != 0; k++) {
        size_t n = longueur_caractere(octets + i, &echappe);
        if (k == debut) // only reached when the name is cut: else debut is its length
            ajouter("[...]");
        bool garde_ici = k < debut || k >= reprise;
        if (garde_ici && !echappe)
            ajouter_octets(nom + i, n);
        for (size_t j = 0; garde_ici && echappe && j < n; j++) {
            char code[8];
            (void)snprintf(code, sizeof code, "\\x%02x", octets[i + j]);
            ajouter(code);
        }
        i += n;
    }
    ajouter("\"");
}

// ` dans le dossier "..." (noms proches : "...", "..." et 2 autres)`, read
// from the system only now that the input is missing.
static const char *decrire_recherche()
{
    static char dossier[CHEMIN_MAX * 3];
    nomsutf8 = sortie_utf8();
    barreechappee = barre_inverse_echappee();
    if (lire_dossier_courant(dossier, sizeof dossier) == 0) {
        ajouter(" dans le dossier ");
        ajouter_nom(dossier, GARDE_DOSSIER);
    }
    parcourir_dossier(retenir_proche);
    for (int i = 0; i < montres; i++) {
        ajouter(i == 0 ? " (noms proches : " : ", ");
        ajouter_nom(nomsproches[i], GARDE_NOM);
    }
    unsigned long autres = proches - static_cast<unsigned long>(montres);
    if (autres > 0) {
        char reste[48];
        (void)snprintf(reste, sizeof reste, " et %lu autre%s", autres, autres > 1 ? "s" : "");
        ajouter(reste);
    }
    if (find(rangsproches, rangsproches + montres, PROCHE_AUTRE_FORMAT) != rangsproches + montres)
        ajouter(" ; une image d'un autre format est a enregistrer d'abord en BMP");
    if (montres > 0)
        ajouter(")");
    recherche[longueurrecherche] = '\0';
    return recherche;
}

/* ---------------------------------------------------------------- */
/* Loading                                                           */
/* ---------------------------------------------------------------- */

template <typename... Morceaux> static void echec_lecture(const Morceaux &...morceaux)
{
    rapporter("erreur");
    signaler_erreur(morceaux...);
}

// The header read first, and the file read again from its start, must
// agree: a file rewritten in place meanwhile is neither one nor the other,
// and one cut below the header already read would be judged by a header it
// no longer has. (One that shrank past its header keeps what was read.)
static bool change_pendant_lecture(size_t entete)
{
    return taillecontenu < entete || memcmp(filecontent, fileheader, entete) != 0;
}

// The report's sizes stand once the file is loaded, and is a BMP or data
// for the plain walk; a failure of loading puts "erreur" in their place.
static void mettre_donnees_dans_tableau()
{
    uint64_t longueur = 0;
    int numero = ouvrir_lecture(infilename, &orgBMPfile, &longueur);
    if (numero != 0) {
        const char *ou = numero == ENOENT ? decrire_recherche() : "";
        echec_lecture("impossible d'ouvrir ", infilename, " : ", raison(numero), texte_systeme {ou});
        return;
    }
    rapporter("fichier ouvert :", infilename);

    // A file shorter than 14 bytes leaves the rest of the header at zero.
    oublier_raison();
    size_t entete = fread(fileheader, 1, sizeof fileheader, orgBMPfile);
    bool lu = entete == sizeof fileheader || ferror(orgBMPfile) == 0;
    lu = lu && fseek(orgBMPfile, 0, SEEK_SET) == 0;
    numero = lu ? 0 : raison_systeme();
    taillefichier = lire_entete(2, 4);
    offset = lire_entete(10, 4);

    if (lu) {
        // No object may be larger than the largest difference of two
        // pointers: 2 GiB on a 32-bit system, whatever memory it has.
        if (longueur > uint64_t(numeric_limits<ptrdiff_t>::max())) {
            (void)fclose(orgBMPfile); // the loading has failed already
            echec_lecture("impossible de charger ", infilename, " : ", raison(IMAGE_TROP_GRANDE), " (", longueur,
                          " octets)");
            return;
        }
        // The buffer holds what is on disk; the declared size may be 0 or wrong.
        filecontent = allouer_contenu(size_t(longueur));
        if (filecontent == nullptr) {
            (void)fclose(orgBMPfile); // the loading has failed already
            echec_lecture("impossible de charger ", infilename, " : ", raison(ENOMEM), " (", longueur, " octets)");
            return;
        }
        // The file may have shrunk since it was measured: keep what was read.
        oublier_raison();
        taillecontenu = fread(filecontent, 1, size_t(longueur), orgBMPfile);
        lu = ferror(orgBMPfile) == 0;
        numero = lu ? 0 : raison_systeme();
    }
    oublier_raison();
    if (fclose(orgBMPfile) != 0 && lu) {
        lu = false;
        numero = raison_systeme();
    }
    if (lu && change_pendant_lecture(entete)) {
        lu = false;
        numero = CHANGE_PENDANT_LECTURE;
    }
    if (!lu) {
        echec_lecture("lecture de ", infilename, " impossible : ", raison(numero));
        return;
    }
    // Another format would be overwritten by the filter or copied unchanged,
    // and the run would look like a success.
    jugement = classer_contenu();
    if (messages_verdicts[jugement.v].au_chargement) {
        rapporter("erreur");
        dire_verdict(jugement);
        return;
    }
    rapporter("Taille du fichier = ", taillefichier);
    rapporter("Debut de l'image = ", offset);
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

// `m` by value: a copy that cannot alias the buffer lets the compiler keep
// it in registers and vectorise the loop; a reference would not. The blocks
// go by 8-byte words, each byte where it was on any byte order: where
// there are no vector instructions (WebAssembly without SIMD), a word at a
// time is 3 times faster than a byte at a time.
enum { MOTS = PERIODE / 8 };
static_assert(PERIODE % 8 == 0, "a pattern of whole 8-byte words");
static void appliquer_motif(unsigned char *octets, size_t longueur, motif m)
{
    uint64_t et[MOTS], ou[MOTS];
    memcpy(et, m.et, sizeof et);
    memcpy(ou, m.ou, sizeof ou);
    size_t i = 0;
    for (; i + PERIODE <= longueur; i += PERIODE)
        for (size_t j = 0; j < size_t(MOTS); j++) {
            uint64_t mot;
            memcpy(&mot, octets + i + 8 * j, sizeof mot);
            mot = (mot & et[j]) | ou[j];
            memcpy(octets + i + 8 * j, &mot, sizeof mot);
        }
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

// The pattern over one run of `longueur` bytes from `debut`.
static void filtrer_plage(uint64_t debut, uint64_t longueur, const motif &m)
{
    filtrer_lignes(debut, 1, longueur, 0, m);
}

// The bytes from the offset to the end, as one run of 3-byte groups whose
// first two bytes are set: all that can be done when the headers do not
// describe a layout.
static void filtrer_groupes()
{
    filtrer_plage(offset, taillecontenu, faire_motif(3, 0xFFFF, 0xFFFF));
}

/* ---------------------------------------------------------------- */
/* Pixel layouts                                                     */
/* ---------------------------------------------------------------- */

// Every colour table entry gets blue and green at full intensity. The table
// ends where the pixels begin, even when it declares more entries.
static void filtrer_table(const entetes &e)
{
    uint64_t entree = e.f == OS2_1 ? 3 : 4;
    uint64_t nombre = lire_info(e, 32, 4);
    if (nombre == 0)
        nombre = uint64_t(1) << e.bits;
    uint64_t fin = min<uint64_t>(e.fin + nombre * entree, offset);
    filtrer_plage(e.fin, fin - e.fin, faire_motif(int(entree), 0xFFFF, 0xFFFF));
}

// Rows padded to a multiple of 4 bytes; the padding is left as loaded.
static void filtrer_pixels(const entetes &e, uint64_t efface, uint64_t pose)
{
    filtrer_lignes(offset, e.lignes, bits_ligne(e) / 8, pas_ligne(e), faire_motif(e.bits / 8, efface, pose));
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
    dire_verdict(jugement);
    if (statut != 0)
        return;
    // Data that may be meant for the plain walk: its declared size is no more
    // to be trusted than the rest of its headers.
    if (jugement.v == NON_DECRITS) {
        filtrer_groupes();
        return;
    }
    const entetes &e = jugement.e;
    const disposition *d = jugement.d;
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
    int numero = 0;
    for (unsigned long essai = 0; essai < 100; essai++) {
        (void)snprintf(tempfilename, sizeof tempfilename, "%s.%ld.%06lx.tmp", outfilename, numero_processus(),
                       (graine + essai * 7919UL) & 0xFFFFFFUL);
        // The flag is set once the file exists, and no interruption comes
        // between: it would remove the file too soon, or a file of that
        // name that another run made.
        retenir_interruptions();
        numero = creer_exclusif(tempfilename, &blueBMPfile);
        tempfilepresent = numero == 0;
        rendre_interruptions();
        if (numero != EEXIST)
            break;
    }
    return numero;
}

// After the failure's own line: a temporary file that stays is named, for
// the user to remove, never left in silence.
static void abandonner_temporaire()
{
    oublier_raison();
    int numero = remove(tempfilename) == 0 ? 0 : raison_systeme();
    tempfilepresent = false;
    if (numero != 0)
        signaler_attention("\"", tempfilename, "\" n'a pas pu etre supprime, ce fichier temporaire est a supprimer a "
                           "la main (", raison(numero), ")");
}

static void enregistrer_image_filtree()
{
    if (statut != 0)
        return; // nothing to write: an earlier output stays as it was
    int numero = creer_fichier_temporaire();
    if (numero != 0) {
        signaler_erreur("impossible de creer un fichier temporaire pour ", outfilename, " : ", raison(numero));
        return;
    }
    oublier_raison();
    bool ecrit = fwrite(filecontent, 1, taillecontenu, blueBMPfile) == taillecontenu;
    // On the disk before the rename, so that after a power cut the name
    // leads to the whole copy or to the earlier one, never to blocks not
    // yet written. An interruption meanwhile removes the file, as during
    // the write.
    numero = ecrit ? vider_fichier(blueBMPfile) : raison_ecriture();
    ecrit = ecrit && numero == 0;
    // From the close to the replace an interruption waits: it would remove
    // the file between the two, and the run would report a failure that is
    // not one.
    retenir_interruptions();
    oublier_raison();
    if (fclose(blueBMPfile) != 0 && ecrit) {
        ecrit = false;
        numero = raison_systeme();
    }
    int remplace = ecrit ? remplacer_fichier(tempfilename, outfilename) : 0;
    if (ecrit && remplace == 0)
        tempfilepresent = false;
    rendre_interruptions();
    if (!ecrit) {
        signaler_erreur("ecriture de ", outfilename, " impossible : ", raison(numero));
        abandonner_temporaire();
        return;
    }
    if (remplace != 0) {
        signaler_erreur("impossible de remplacer ", outfilename, " : ", raison(remplace));
        abandonner_temporaire();
        return;
    }
    // The copy is in place and whole; only a power cut could still undo the
    // rename.
    numero = vider_dossier();
    if (numero != 0)
        signaler_attention(outfilename, " est en place, mais une coupure de courant pourrait encore le perdre (",
                           raison(numero), ")");
}

/* ---------------------------------------------------------------- */
/* Closing                                                           */
/* ---------------------------------------------------------------- */

// The signals that the program handles end the run and never return here;
// one that it leaves alone, ignored since the start as under nohup, does
// not interrupt a read on a real system, but qemu-user (for s390x) cuts the
// read short with EINTR: the wait goes on until ENTREE or the end of the input.
static void attendre_entree()
{
    int c;
    do {
        errno = 0;
        c = getchar();
        if (c == EOF && errno == EINTR) {
            clearerr(stdin);
            c = 0;
        }
    } while (c != '\n' && c != EOF);
}

// The exit status: 0, or 1 once a stage has failed.
static int quitter()
{
    free(filecontent);
    rapporter("Appuyer sur la toucher ENTREE pour finir!");
    // Said where it may still be seen; the copy is made all the same.
    if (raisonsortie != 0)
        signaler_attention("le compte rendu n'a pas pu etre ecrit sur la sortie standard (", raison(raisonsortie),
                           ")");
    attendre_entree();
    return statut;
}

int main()
{
    preparer_interruptions();
    mettre_donnees_dans_tableau();
    filtrer_bleu();
    enregistrer_image_filtree();
    return quitter();
}
