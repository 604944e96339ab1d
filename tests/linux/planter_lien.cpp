// Test helper for Linux, preloaded into the program: plays another user who
// has guessed the name of the temporary copy. On the first create of a file
// whose name ends in ".tmp", it plants a symbolic link at that exact name,
// pointing at the file that FILTRE_BLEU_CIBLE names, then lets the call go
// on. An open that follows the link would write into that file.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <unistd.h>

#include <cstdlib>

#include "ouvertures.h"

namespace {

bool plante = false;

} // namespace

void avant_ouverture(const char *nom, int drapeaux)
{
    const char *cible = std::getenv("FILTRE_BLEU_CIBLE");
    if (plante || cible == nullptr || (drapeaux & O_CREAT) == 0 || !ouvertures::temporaire(nom))
        return;
    plante = true;
    (void)symlink(cible, nom);
}
