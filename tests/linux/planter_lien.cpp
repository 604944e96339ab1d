// Test helper for Linux, preloaded into the program: plays another user who
// has guessed the name of the temporary copy. On the first create of a file
// whose name ends in ".tmp", it plants a symbolic link at that exact name,
// pointing at the file that FILTRE_BLEU_CIBLE names, then lets the call go
// on. An open that follows the link would write into that file. (On 64-bit
// glibc, open64 is open.)
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool plante = false;

void planter(const char *nom, int drapeaux)
{
    size_t longueur = std::strlen(nom);
    const char *cible = std::getenv("FILTRE_BLEU_CIBLE");
    if (plante || cible == nullptr || (drapeaux & O_CREAT) == 0 || longueur < 4 ||
        std::strcmp(nom + longueur - 4, ".tmp") != 0)
        return;
    plante = true;
    (void)symlink(cible, nom);
}

// The next definition of `appel`, after the link is planted where it applies.
template <typename... Avant> int ouvrir(const char *appel, const char *nom, int drapeaux, va_list reste,
                                        Avant... avant)
{
    mode_t mode = (drapeaux & (O_CREAT | O_TMPFILE)) != 0 ? mode_t(va_arg(reste, int)) : 0;
    planter(nom, drapeaux);
    auto suivant = reinterpret_cast<int (*)(Avant..., const char *, int, ...)>(dlsym(RTLD_NEXT, appel));
    return suivant(avant..., nom, drapeaux, mode);
}

} // namespace

extern "C" {

int open(const char *nom, int drapeaux, ...)
{
    va_list reste;
    va_start(reste, drapeaux);
    int fd = ouvrir("open", nom, drapeaux, reste);
    va_end(reste);
    return fd;
}

int openat(int dossier, const char *nom, int drapeaux, ...)
{
    va_list reste;
    va_start(reste, drapeaux);
    int fd = ouvrir("openat", nom, drapeaux, reste, dossier);
    va_end(reste);
    return fd;
}
}
