// Test helper: the program's own code, its main renamed, with a main that
// gives, for each argument, the words a user reads for it, one line each:
// "ARGUMENT WORDS". An error number by its name (EDEVERR): this system's
// number, or the program's stand-in where the system has none. On Windows,
// a Windows code by its number (112), and a failure of the C library that
// set no Windows code, by its errno's name after "sans-code:" (the CRT's
// ENOSPC). Few of these can be made to happen where the tests run: each
// goes through the program's own path from a failure to its words.
#define main filtre_bleu_principal
#include "../main.cpp"
#undef main

#define NOM(e) {#e, e}
static const struct {
    const char *nom;
    int numero;
} noms[] = {
    NOM(ENOENT), NOM(EACCES), NOM(EPERM), NOM(EAUTH), NOM(ENEEDAUTH), NOM(ENOSPC), NOM(EDQUOT), NOM(EIO),
    NOM(EREMOTEIO), NOM(EINTEGRITY), NOM(EDEVERR), NOM(EPWROFF), NOM(ENOMEDIUM), NOM(ESTALE), NOM(ENOLINK),
    NOM(ETIMEDOUT), NOM(EHOSTDOWN), NOM(EHOSTUNREACH), NOM(ENETDOWN), NOM(ENETUNREACH), NOM(ENETRESET),
    NOM(ECONNRESET), NOM(ECONNABORTED), NOM(ECONNREFUSED), NOM(ENOTCONN), NOM(ECOMM), NOM(EBADRPC),
    NOM(ERPCMISMATCH), NOM(EPROGUNAVAIL), NOM(EPROGMISMATCH), NOM(EPROCUNAVAIL),
};
#undef NOM

static int numero_de(const char *nom)
{
    for (const auto &n : noms)
        if (strcmp(n.nom, nom) == 0)
            return n.numero;
    return -1;
}

#if defined(_WIN32)
// A Windows code, or a failure of the C library alone: its words as the
// program finds them on Windows.
static const char *raison_windows(const char *argument)
{
    const char *marque = "sans-code:";
    if (strncmp(argument, marque, strlen(marque)) == 0) {
        oublier_raison();
        errno = numero_de(argument + strlen(marque));
        return raison(raison_systeme());
    }
    return raison(numero_windows(DWORD(strtoul(argument, nullptr, 10))));
}
#endif

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *mots = nullptr;
        if (argv[i][0] == 'E')
            mots = numero_de(argv[i]) < 0 ? "(a name this helper lacks)" : raison(numero_de(argv[i]));
#if defined(_WIN32)
        else
            mots = raison_windows(argv[i]);
#endif
        cout << argv[i] << ' ' << (mots ? mots : "(not on this system)") << '\n';
    }
    return cout.flush() ? 0 : 1;
}
