// Test helper for Linux, preloaded into the program (or into Wine running
// it): holds the run at one moment, so that a test can cut the power or
// send a signal exactly then. FILTRE_BLEU_RETENIR names the call, "fsync"
// (fsync or fdatasync of a file whose name ends in ".tmp"), "rename" or
// "open" (the create of a file whose name ends in ".tmp", whose name the
// helper writes into the marker); at its first such call the helper
// creates the file FILTRE_BLEU_REPERE,
// then waits, until the test removes that file or for 60 s, before letting
// the call go on. A signal does not end the
// wait: the program's own handler ends the run, and Wine, which catches
// signals itself and hands Ctrl-C to a thread of the program's, must not
// see the call end early.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ouvertures.h"

namespace {

bool retenu = false;

void retenir(const char *appel, const char *nom = nullptr)
{
    const char *choisi = std::getenv("FILTRE_BLEU_RETENIR");
    const char *repere = std::getenv("FILTRE_BLEU_REPERE");
    if (retenu || choisi == nullptr || repere == nullptr || std::strcmp(choisi, appel) != 0)
        return;
    retenu = true;
    int fd = open(repere, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (nom != nullptr)
            (void)!write(fd, nom, std::strlen(nom));
        (void)close(fd);
    }
    // Until the test removes the file, 60 s at most.
    for (int i = 0; i < 6000 && access(repere, F_OK) == 0; i++) {
        timespec reste {0, 10000000};
        while (nanosleep(&reste, &reste) != 0)
            ;
    }
}

bool temporaire(int fd)
{
    char lien[64], nom[4096];
    (void)std::snprintf(lien, sizeof lien, "/proc/self/fd/%d", fd);
    ssize_t longueur = readlink(lien, nom, sizeof nom - 1);
    return longueur >= 4 && std::memcmp(nom + longueur - 4, ".tmp", 4) == 0;
}

template <typename Fonction> Fonction suivant(const char *appel)
{
    return reinterpret_cast<Fonction>(dlsym(RTLD_NEXT, appel));
}

} // namespace

void avant_ouverture(const char *nom, int drapeaux)
{
    if ((drapeaux & O_CREAT) != 0 && ouvertures::temporaire(nom))
        retenir("open", nom);
}

extern "C" {

int fsync(int fd)
{
    if (temporaire(fd))
        retenir("fsync");
    return suivant<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd)
{
    if (temporaire(fd))
        retenir("fsync");
    return suivant<int (*)(int)>("fdatasync")(fd);
}

int rename(const char *source, const char *cible)
{
    retenir("rename");
    return suivant<int (*)(const char *, const char *)>("rename")(source, cible);
}
}
