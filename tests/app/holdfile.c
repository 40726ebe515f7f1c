/*
 * Holds a file open the way a virus scanner or a program that is closing does: for reading,
 * shared for reading and writing but not for deletion, so that nobody can rename or remove
 * it while it is held.
 *
 *   holdfile <file> <milliseconds>
 *
 * Writes "holding" on standard output once it holds the file, waits for a line on standard
 * input, holds the file for <milliseconds> more and lets go, writing "released". Exits with 0
 * when it held the file all that time, 1 when it could not open it, 2 on a wrong command line
 * and 3 when standard input closed before a line came.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

int main(void)
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 3) {
        fputs("usage: holdfile <file> <milliseconds>\n", stderr);
        return 2;
    }
    const long milliseconds = wcstol(argv[2], NULL, 10);

    const HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "holdfile: cannot open the file (error %lu)\n", GetLastError());
        return 1;
    }
    puts("holding");
    fflush(stdout);

    /* The one who started it says when the time starts: once the other program is at work. */
    char line[64];
    const int told = fgets(line, sizeof line, stdin) != NULL;
    if (told)
        Sleep((DWORD)(milliseconds > 0 ? milliseconds : 0));

    CloseHandle(file);
    puts("released");
    fflush(stdout);
    LocalFree(argv);
    return told ? 0 : 3;
}
