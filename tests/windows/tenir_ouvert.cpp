// Test helper for the Windows build: holds a file open, sharing nothing, as
// an image viewer might. Prints "tenu" once the file is held.
//
//   tenir_ouvert FILE              until its standard input ends
//   tenir_ouvert FILE PATTERN MS   until a file matching PATTERN shows in
//                                  the folder, then MS milliseconds more, as
//                                  a virus scanner holds a file just written;
//                                  exit status 3 if none shows within 20 s
#include <windows.h>

#include <cstdio>
#include <cstdlib>

static bool apparu(const char *motif)
{
    WIN32_FIND_DATAA trouve;
    HANDLE recherche = FindFirstFileA(motif, &trouve);
    if (recherche == INVALID_HANDLE_VALUE)
        return false;
    (void)FindClose(recherche);
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 4)
        return 2;
    HANDLE poignee = CreateFileA(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (poignee == INVALID_HANDLE_VALUE)
        return 1;
    std::puts("tenu");
    (void)std::fflush(stdout);
    int statut = 0;
    if (argc == 2) {
        while (std::getchar() != EOF) {
        }
    } else {
        DWORD debut = GetTickCount();
        bool vu = false;
        while (!(vu = apparu(argv[2])) && GetTickCount() - debut < 20000)
            Sleep(1);
        statut = vu ? 0 : 3;
        Sleep(DWORD(std::atoi(argv[3])));
    }
    (void)CloseHandle(poignee);
    return statut;
}
