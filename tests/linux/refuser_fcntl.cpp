// Test helper for Linux, preloaded into a build of the program that takes
// macOS's flush path (built with macOS's numbers for F_FULLFSYNC and
// F_BARRIERFSYNC, which Linux does not know). It answers those two commands
// as a Mac's file system would: FILTRE_BLEU_FCNTL is "COMMAND=ERRNO,...",
// and a command not listed succeeds. Each flush the program asks for is
// written, one line each, into the file FILTRE_BLEU_JOURNAL: "fcntl 85 5"
// (command, the error given or 0), "fsync 0".
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const int MAC_FULLFSYNC = 51;
const int MAC_BARRIERFSYNC = 85;

void noter(const char *appel, int commande, int erreur)
{
    const char *journal = std::getenv("FILTRE_BLEU_JOURNAL");
    if (journal == nullptr)
        return;
    int sauve = errno;
    if (FILE *f = std::fopen(journal, "a")) {
        if (commande >= 0)
            std::fprintf(f, "%s %d %d\n", appel, commande, erreur);
        else
            std::fprintf(f, "%s %d\n", appel, erreur);
        std::fclose(f);
    }
    errno = sauve;
}

// The error listed for `commande`, or 0.
int erreur_pour(int commande)
{
    const char *liste = std::getenv("FILTRE_BLEU_FCNTL");
    for (const char *p = liste; p != nullptr && *p != '\0';) {
        char *fin = nullptr;
        long c = std::strtol(p, &fin, 10);
        if (fin == p || *fin != '=')
            return 0;
        long e = std::strtol(fin + 1, &fin, 10);
        if (c == commande)
            return int(e);
        p = *fin == ',' ? fin + 1 : nullptr;
    }
    return 0;
}

int repondre(const char *appel, int fd, int commande, va_list reste)
{
    if (commande == MAC_FULLFSYNC || commande == MAC_BARRIERFSYNC) {
        int erreur = erreur_pour(commande);
        noter("fcntl", commande, erreur);
        if (erreur != 0) {
            errno = erreur;
            return -1;
        }
        return 0;
    }
    void *argument = va_arg(reste, void *);
    auto suivant = reinterpret_cast<int (*)(int, int, ...)>(dlsym(RTLD_NEXT, appel));
    return suivant(fd, commande, argument);
}

} // namespace

extern "C" {

int fcntl(int fd, int commande, ...)
{
    va_list reste;
    va_start(reste, commande);
    int r = repondre("fcntl", fd, commande, reste);
    va_end(reste);
    return r;
}

int fcntl64(int fd, int commande, ...)
{
    va_list reste;
    va_start(reste, commande);
    int r = repondre("fcntl64", fd, commande, reste);
    va_end(reste);
    return r;
}

int fsync(int fd)
{
    auto suivant = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    int r = suivant(fd);
    noter("fsync", -1, r == 0 ? 0 : errno);
    return r;
}
}
