/*
 * Preloaded into the updater by the crash tests. Counts the calls of rename(), through which
 * every step of an installation's swap goes: the call numbered TOLVA_KILL_AT_RENAME kills the
 * process before it renames, as a power cut or the task manager would; with
 * TOLVA_RENAME_COUNT_FILE set, the number of calls so far is written there after each one.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static int calls;

int rename(const char *from, const char *to)
{
    static int (*real_rename)(const char *, const char *);
    if (real_rename == NULL)
        real_rename = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");

    ++calls;
    const char *kill_at = getenv("TOLVA_KILL_AT_RENAME");
    if (kill_at != NULL && atoi(kill_at) == calls)
        raise(SIGKILL);

    int result = real_rename(from, to);
    const char *count_file = getenv("TOLVA_RENAME_COUNT_FILE");
    if (count_file != NULL) {
        FILE *file = fopen(count_file, "w");
        if (file != NULL) {
            fprintf(file, "%d\n", calls);
            fclose(file);
        }
    }
    return result;
}
