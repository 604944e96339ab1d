// For the test helpers preloaded into the program: open and openat, and
// their 64-bit names open64 and openat64, which the program calls as it asks
// for 64-bit file offsets; each first calls the helper's own
// avant_ouverture(name, flags), then the next definition, the C library's.
#ifndef OUVERTURES_H
#define OUVERTURES_H

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstring>

void avant_ouverture(const char *nom, int drapeaux);

namespace ouvertures {

// Whether `nom` is the name of a temporary file, as the program makes them.
inline bool temporaire(const char *nom)
{
    size_t longueur = std::strlen(nom);
    return longueur >= 4 && std::strcmp(nom + longueur - 4, ".tmp") == 0;
}

template <typename... Avant> int ouvrir(const char *appel, const char *nom, int drapeaux, va_list reste,
                                        Avant... avant)
{
    mode_t mode = (drapeaux & (O_CREAT | O_TMPFILE)) != 0 ? mode_t(va_arg(reste, int)) : 0;
    avant_ouverture(nom, drapeaux);
    auto suivant = reinterpret_cast<int (*)(Avant..., const char *, int, ...)>(dlsym(RTLD_NEXT, appel));
    return suivant(avant..., nom, drapeaux, mode);
}

} // namespace ouvertures

extern "C" {

int open(const char *nom, int drapeaux, ...)
{
    va_list reste;
    va_start(reste, drapeaux);
    int fd = ouvertures::ouvrir("open", nom, drapeaux, reste);
    va_end(reste);
    return fd;
}

int openat(int dossier, const char *nom, int drapeaux, ...)
{
    va_list reste;
    va_start(reste, drapeaux);
    int fd = ouvertures::ouvrir("openat", nom, drapeaux, reste, dossier);
    va_end(reste);
    return fd;
}

int open64(const char *nom, int drapeaux, ...)
{
    va_list reste;
    va_start(reste, drapeaux);
    int fd = ouvertures::ouvrir("open64", nom, drapeaux, reste);
    va_end(reste);
    return fd;
}

int openat64(int dossier, const char *nom, int drapeaux, ...)
{
    va_list reste;
    va_start(reste, drapeaux);
    int fd = ouvertures::ouvrir("openat64", nom, drapeaux, reste, dossier);
    va_end(reste);
    return fd;
}
}

#endif
