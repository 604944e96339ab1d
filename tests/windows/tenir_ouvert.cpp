// Test helper for the Windows build: holds a file open, sharing nothing, as
// an image viewer might, until its standard input ends. Prints "tenu" once
// the file is held.
#include <windows.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    HANDLE poignee = CreateFileA(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (poignee == INVALID_HANDLE_VALUE)
        return 1;
    std::puts("tenu");
    (void)std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    (void)CloseHandle(poignee);
    return 0;
}
