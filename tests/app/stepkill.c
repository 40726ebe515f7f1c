/*
 * Preloaded into the updater by the crash tests. Counts the steps through which an
 * installation's swap changes the disk: every rename(), and every removal (unlink, unlinkat,
 * rmdir) of something in the swap's work folder or the folder of replaced files. The step
 * numbered TOLVA_KILL_AT_STEP kills the process before it happens, as a power cut or the task
 * manager would; with TOLVA_STEP_LOG_FILE set, each step is appended there as it happens, one
 * line each: "rename <from> <to>" or "remove <path>".
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int steps;

static void *real(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

/* Before a step: the kill, if this is the one. */
static void begin_step(void)
{
    ++steps;
    const char *kill_at = getenv("TOLVA_KILL_AT_STEP");
    if (kill_at != NULL && atoi(kill_at) == steps)
        raise(SIGKILL);
}

static void log_step(const char *kind, const char *first, const char *second)
{
    const char *log_file = getenv("TOLVA_STEP_LOG_FILE");
    if (log_file == NULL)
        return;
    FILE *file = fopen(log_file, "a");
    if (file == NULL)
        return;
    if (second != NULL)
        fprintf(file, "%s %s %s\n", kind, first, second);
    else
        fprintf(file, "%s %s\n", kind, first);
    fclose(file);
}

/* Removals elsewhere (lock files, caches of libraries) are not steps of the swap. */
static int is_swap_path(const char *path)
{
    return strstr(path, ".update/") != NULL || strstr(path, "Tolva.replaced") != NULL;
}

static void resolve(int dirfd, const char *path, char *out, size_t size)
{
    if (path[0] == '/' || dirfd == AT_FDCWD) {
        snprintf(out, size, "%s", path);
        return;
    }
    char link[64];
    char folder[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t length = readlink(link, folder, sizeof folder - 1);
    folder[length > 0 ? length : 0] = '\0';
    snprintf(out, size, "%s/%s", folder, path);
}

int rename(const char *from, const char *to)
{
    static int (*real_rename)(const char *, const char *);
    if (real_rename == NULL)
        real_rename = (int (*)(const char *, const char *))real("rename");
    begin_step();
    const int result = real_rename(from, to);
    log_step("rename", from, to);
    return result;
}

int unlink(const char *path)
{
    static int (*real_unlink)(const char *);
    if (real_unlink == NULL)
        real_unlink = (int (*)(const char *))real("unlink");
    const int swap = is_swap_path(path);
    if (swap)
        begin_step();
    const int result = real_unlink(path);
    if (swap)
        log_step("remove", path, NULL);
    return result;
}

int rmdir(const char *path)
{
    static int (*real_rmdir)(const char *);
    if (real_rmdir == NULL)
        real_rmdir = (int (*)(const char *))real("rmdir");
    const int swap = is_swap_path(path);
    if (swap)
        begin_step();
    const int result = real_rmdir(path);
    if (swap)
        log_step("remove", path, NULL);
    return result;
}

int unlinkat(int dirfd, const char *path, int flags)
{
    static int (*real_unlinkat)(int, const char *, int);
    if (real_unlinkat == NULL)
        real_unlinkat = (int (*)(int, const char *, int))real("unlinkat");
    char full[PATH_MAX + 256];
    resolve(dirfd, path, full, sizeof full);
    const int swap = is_swap_path(full);
    if (swap)
        begin_step();
    const int result = real_unlinkat(dirfd, path, flags);
    if (swap)
        log_step("remove", full, NULL);
    return result;
}
