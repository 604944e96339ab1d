// Test helper for Windows: the program's own code, its main renamed, with a
// main that gives, for each Windows code on the command line, the words a
// user reads for it, one line each: "CODE WORDS". Wine cannot make most of
// these codes happen; this passes them through the same path as a failure.
#define main filtre_bleu_principal
#include "../../main.cpp"
#undef main

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        DWORD code = DWORD(strtoul(argv[i], nullptr, 10));
        cout << code << ' ' << raison(numero_windows(code)) << '\n';
    }
    return cout.flush() ? 0 : 1;
}
