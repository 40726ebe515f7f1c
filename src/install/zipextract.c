/* sync_file_range() */
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE
#endif

#include "zipextract.h"
#include "zipextract_p.h"

#include <zip.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef _WIN32
#include <direct.h>
#include <sys/utime.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>
#endif

/*
 * Entries are streamed through a stack buffer of this size, so memory use does not grow with
 * them; smaller pieces cost measurably more calls through the reader's layers.
 */
#define EXTRACT_CHUNK_SIZE (256 * 1024)
/* The unpacked data is handed to the disk's writeback in pieces of this size (see start_writeback). */
#define EXTRACT_WRITEBACK_SIZE (8 * 1024 * 1024)

#define DOS_DIRECTORY_ATTRIBUTE 0x10u
/* A bit of the symbolic-link file type in the Unix mode held in the upper half. */
#define UNIX_SYMLINK_TYPE_BIT 0x20000000u

const char *const zip_extract_error_texts[ZIP_EXTRACT_CODE_COUNT] = {
    NULL,
    "not initialized",
    "invalid entry name",
    "entry not found",
    "invalid zip mode",
    "invalid compression level",
    "no zip 64 support",
    "memset error",
    "cannot write data to entry",
    "cannot initialize tdefl compressor",
    "invalid index",
    "header not found",
    "cannot flush tdefl buffer",
    "cannot write entry header",
    "cannot create entry header",
    "cannot write to central dir",
    "cannot open file",
    "invalid entry type",
    "extracting data using no memory allocation",
    "file not found",
    "no permission",
    "out of memory",
    "invalid zip archive name",
    "make dir error",
    "symlink error",
    "close archive error",
    "capacity size too small",
    "fseek error",
    "fread error",
    "fwrite error",
};

const char *zip_extract_error_text(int code)
{
    if (code >= 0 || code <= -ZIP_EXTRACT_CODE_COUNT)
        return NULL;
    return zip_extract_error_texts[-code];
}

/* ---- The file system, reached through narrow paths ---- */

#ifdef _WIN32
#define NATIVE_SEPARATOR '\\'

/*
 * Windows takes file names in UTF-16. The layer's paths are UTF-8, as the caller passes them
 * and as libzip reads the archive path, so a folder with non-ASCII characters works on both sides.
 */
static wchar_t *to_utf16(const char *path)
{
    int length = MultiByteToWideChar(CP_UTF8, 0, path, -1, NULL, 0);
    wchar_t *wide = length > 0 ? malloc(sizeof(wchar_t) * (size_t)length) : NULL;
    if (wide && MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, length) != length) {
        free(wide);
        wide = NULL;
    }
    return wide;
}

static FILE *open_output_file(const char *path)
{
    wchar_t *wide = to_utf16(path);
    FILE *file = NULL;
    /* _wfopen_s: the C run time deprecates _wfopen; nobody else needs the file meanwhile. */
    if (wide && _wfopen_s(&file, wide, L"wb") != 0)
        file = NULL;
    free(wide);
    return file;
}

static int make_directory(const char *path)
{
    wchar_t *wide = to_utf16(path);
    int made = wide && (_wmkdir(wide) == 0 || errno == EEXIST);
    free(wide);
    return made;
}

static void set_file_time(const char *path, time_t stamp)
{
    wchar_t *wide = to_utf16(path);
    struct _utimbuf times;
    times.actime = stamp;
    times.modtime = stamp;
    if (wide)
        _wutime(wide, &times);
    free(wide);
}
#else
#define NATIVE_SEPARATOR '/'

static FILE *open_output_file(const char *path)
{
    return fopen(path, "wb");
}

static int make_directory(const char *path)
{
    return mkdir(path, 0777) == 0 || errno == EEXIST;
}

static void set_file_time(const char *path, time_t stamp)
{
    struct utimbuf times;
    times.actime = stamp;
    times.modtime = stamp;
    utime(path, &times);
}
#endif

/* ---- Names and paths ---- */

static int is_separator(char c)
{
    return c == '/' || c == '\\';
}

static int is_dropped_component(const char *component, size_t length)
{
    return length == 0 || (length == 1 && component[0] == '.')
        || (length == 2 && component[0] == '.' && component[1] == '.');
}

size_t normalize_entry_name(char *name)
{
    const char *read = name;
    char *write = name;

    while (is_separator(*read))
        ++read;
    while (*read != '\0') {
        const char *component = read;
        while (*read != '\0' && !is_separator(*read))
            ++read;
        size_t length = (size_t)(read - component);
        if (!is_dropped_component(component, length)) {
            memmove(write, component, length);
            write += length;
            if (*read != '\0')
                *write++ = *read;
        }
        if (*read != '\0')
            ++read;
    }
    *write = '\0';
    return (size_t)(write - name);
}

static int has_drive_prefix(const char *path)
{
    char c = path[0];
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

int create_parent_dirs(const char *output_path)
{
    char prefix[ZIP_EXTRACT_PATH_CAPACITY + 1];
    size_t start = has_drive_prefix(output_path) ? 2 : 0;

    memset(prefix, 0, sizeof prefix);
    memcpy(prefix, output_path, start);
    for (size_t i = start; output_path[i] != '\0' && i < ZIP_EXTRACT_PATH_CAPACITY; ++i) {
        /* A separator right after the drive or at the very start names no directory to create. */
        if (is_separator(output_path[i]) && i > start && !make_directory(prefix))
            return ZIP_EXTRACT_MAKE_DIR_ERROR;
        prefix[i] = output_path[i];
    }
    return ZIP_EXTRACT_OK;
}

/* Where '\' separates nothing, a name made on Windows still has to unpack into folders. */
static void put_entry_name(char *destination, const char *name, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        destination[i] = (NATIVE_SEPARATOR == '/' && name[i] == '\\') ? '/' : name[i];
    destination[length] = '\0';
}

/* ---- Entries ---- */

/* The caller's hooks and the running count of bytes written, for one extraction. */
typedef struct extract_hooks {
    extract_entry_callback on_entry;
    void *entry_arg;
    extract_progress_callback on_progress;
    void *progress_arg;
    unsigned long long bytes_written;
} extract_hooks;

/* Returns 0 to go on, or -1 when the caller asked to stop. */
static int report_written(extract_hooks *hooks, size_t count)
{
    hooks->bytes_written += count;
    if (hooks->on_progress != NULL && hooks->on_progress(hooks->bytes_written, hooks->progress_arg) < 0)
        return -1;
    return 0;
}

typedef struct entry_details {
    zip_stat_t stat;
    zip_uint8_t host_system;
    zip_uint32_t attributes;
} entry_details;

static int read_entry_details(zip_t *archive, zip_uint64_t index, entry_details *entry)
{
    zip_stat_init(&entry->stat);
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &entry->stat) != 0
        || !(entry->stat.valid & ZIP_STAT_NAME) || entry->stat.name == NULL)
        return 0;
    return zip_file_get_external_attributes(archive, index, 0, &entry->host_system,
                                            &entry->attributes) == 0;
}

static int is_symbolic_link(const entry_details *entry)
{
    return (entry->host_system == ZIP_OPSYS_UNIX || entry->host_system == ZIP_OPSYS_OS_X)
        && (entry->attributes & UNIX_SYMLINK_TYPE_BIT) != 0;
}

/* Judged on the stored name: a name that cleans to something without '/' may still be a directory. */
static int is_directory(const entry_details *entry)
{
    size_t length = strlen(entry->stat.name);
    return (length > 0 && entry->stat.name[length - 1] == '/')
        || (entry->attributes & DOS_DIRECTORY_ATTRIBUTE) != 0;
}

static int is_supported(const zip_stat_t *stat)
{
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD
        | ZIP_STAT_ENCRYPTION_METHOD;
    return (stat->valid & needed) == needed && stat->encryption_method == ZIP_EM_NONE
        && (stat->comp_method == ZIP_CM_STORE || stat->comp_method == ZIP_CM_DEFLATE);
}

/*
 * The reader verifies the CRC only once a read reports the end of the entry, and not at
 * all for an entry without data, so the loop reads to that end and checks the size itself.
 */
/*
 * Asks the system to start writing a piece of an unbuffered output file to the disk, without
 * waiting for it. The installation makes every staged file durable once, before its swap; the
 * data handed to the disk while the unpacking goes on is then no longer waited for there.
 * Nothing is made durable by this alone.
 */
static void start_writeback(FILE *file, zip_uint64_t offset, zip_uint64_t length)
{
#ifdef __linux__
    if (length > 0)
        sync_file_range(fileno(file), (off_t)offset, (off_t)length, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

static int copy_entry_data(zip_file_t *source, FILE *destination, const zip_stat_t *stat,
                           extract_hooks *hooks)
{
    unsigned char chunk[EXTRACT_CHUNK_SIZE];
    zip_uint64_t total = 0;
    zip_uint64_t handed_to_disk = 0;

    for (;;) {
        zip_int64_t count = zip_fread(source, chunk, sizeof chunk);
        if (count < 0)
            return 0;
        if (count == 0)
            break;
        if ((zip_uint64_t)count > stat->size - total)
            return 0;
        total += (zip_uint64_t)count;
        if (fwrite(chunk, 1, (size_t)count, destination) != (size_t)count)
            return 0;
        if (total - handed_to_disk >= EXTRACT_WRITEBACK_SIZE) {
            start_writeback(destination, handed_to_disk, total - handed_to_disk);
            handed_to_disk = total;
        }
        if (report_written(hooks, (size_t)count) != 0)
            return 0;
    }
    start_writeback(destination, handed_to_disk, total - handed_to_disk);
    return total == stat->size && (total != 0 || stat->crc == 0);
}

static int extract_file(zip_t *archive, zip_uint64_t index, const zip_stat_t *stat,
                        const char *output_path, extract_hooks *hooks)
{
    if (!is_supported(stat))
        return ZIP_EXTRACT_FILE_NOT_FOUND;
    zip_file_t *source = zip_fopen_index(archive, index, 0);
    if (source == NULL)
        return ZIP_EXTRACT_FILE_NOT_FOUND;

    FILE *destination = open_output_file(output_path);
    int copied = 0;
    if (destination != NULL) {
        setvbuf(destination, NULL, _IONBF, 0);
        copied = copy_entry_data(source, destination, stat, hooks);
        if (fclose(destination) != 0)
            copied = 0;
    }
    /* Closing reports a late CRC or read failure as a positive code. */
    if (zip_fclose(source) != 0)
        copied = 0;
    if (!copied)
        return ZIP_EXTRACT_FILE_NOT_FOUND;
    if (stat->valid & ZIP_STAT_MTIME)
        set_file_time(output_path, stat->mtime);
    return ZIP_EXTRACT_OK;
}

/*
 * A line break, an escape sequence or a backspace in a file name shows something else than the
 * name in a listing or a log; no package needs one.
 */
static int has_control_character(const char *name)
{
    for (const unsigned char *c = (const unsigned char *)name; *c != '\0'; ++c) {
        if (*c < 0x20 || *c == 0x7f)
            return 1;
    }
    return 0;
}

/* Reads the entry's details and its cleaned name; returns 0 or a result code. */
static int read_cleaned_entry(zip_t *archive, zip_uint64_t index, entry_details *entry,
                              char name[ZIP_EXTRACT_PATH_CAPACITY], size_t *name_length)
{
    if (!read_entry_details(archive, index, entry))
        return ZIP_EXTRACT_ENTRY_NOT_FOUND;
    size_t stored_length = strlen(entry->stat.name);
    if (stored_length == 0 || stored_length >= ZIP_EXTRACT_PATH_CAPACITY
        || has_control_character(entry->stat.name))
        return ZIP_EXTRACT_INVALID_ENTRY_NAME;
    memcpy(name, entry->stat.name, stored_length + 1);
    *name_length = normalize_entry_name(name);
    return ZIP_EXTRACT_OK;
}

int describe_entry(zip_t *archive, unsigned long long index, char *name, size_t capacity,
                   zip_entry_kind *kind, unsigned long long *size)
{
    entry_details entry;
    char cleaned[ZIP_EXTRACT_PATH_CAPACITY];
    size_t length = 0;
    int result = read_cleaned_entry(archive, (zip_uint64_t)index, &entry, cleaned, &length);

    if (result != ZIP_EXTRACT_OK)
        return result;
    if (length >= capacity)
        return ZIP_EXTRACT_INVALID_ENTRY_NAME;
    for (size_t i = 0; i <= length; ++i)
        name[i] = cleaned[i] == '\\' ? '/' : cleaned[i];
    if (is_symbolic_link(&entry))
        *kind = ZIP_ENTRY_LINK;
    else if (is_directory(&entry))
        *kind = ZIP_ENTRY_DIRECTORY;
    else
        *kind = ZIP_ENTRY_FILE;
    *size = (entry.stat.valid & ZIP_STAT_SIZE) ? (unsigned long long)entry.stat.size : 0;
    return ZIP_EXTRACT_OK;
}

/* The name part of output_path, after folder_length characters, is rewritten for the entry. */
static int extract_entry(zip_t *archive, zip_uint64_t index, char *output_path,
                         size_t folder_length, extract_hooks *hooks)
{
    entry_details entry;
    char name[ZIP_EXTRACT_PATH_CAPACITY];
    size_t name_length = 0;
    int result = read_cleaned_entry(archive, index, &entry, name, &name_length);

    if (result != ZIP_EXTRACT_OK)
        return result;
    /* The folder part may already fill the buffer, so the sum is compared, not a difference. */
    if (folder_length + name_length > ZIP_EXTRACT_PATH_CAPACITY - 1)
        return ZIP_EXTRACT_INVALID_ENTRY_NAME;
    put_entry_name(output_path + folder_length, name, name_length);

    if (create_parent_dirs(output_path) != ZIP_EXTRACT_OK)
        return ZIP_EXTRACT_MAKE_DIR_ERROR;
    if (is_symbolic_link(&entry) || is_directory(&entry))
        return ZIP_EXTRACT_OK;
    return extract_file(archive, index, &entry.stat, output_path, hooks);
}

static int extract_entries(zip_t *archive, char *output_path, size_t folder_length,
                           extract_hooks *hooks)
{
    zip_int64_t count = zip_get_num_entries(archive, 0);

    for (zip_int64_t index = 0; index < count; ++index) {
        int result = extract_entry(archive, (zip_uint64_t)index, output_path, folder_length, hooks);
        if (result != ZIP_EXTRACT_OK)
            return result;
        if (hooks->on_entry != NULL && hooks->on_entry(output_path, hooks->entry_arg) < 0)
            break;
    }
    return ZIP_EXTRACT_OK;
}

static int extract_claimed_entries(zip_t *archive, char *output_path, size_t folder_length,
                                   extract_hooks *hooks, extract_claim_callback claim,
                                   void *claim_arg)
{
    zip_int64_t count = zip_get_num_entries(archive, 0);

    for (;;) {
        long long index = claim(claim_arg);
        if (index < 0 || index >= count)
            return ZIP_EXTRACT_OK;
        int result = extract_entry(archive, (zip_uint64_t)index, output_path, folder_length, hooks);
        if (result != ZIP_EXTRACT_OK)
            return result;
    }
}

/* Returns 0 when the archive closed cleanly; the archive is released either way. */
static int close_archive(zip_t *archive)
{
    if (zip_close(archive) == 0)
        return 0;
    zip_discard(archive);
    return -1;
}

/* Every entry in order, or the ones claim hands out when it is given. */
static int extract_entries_hooked(zip_t *archive, const char *target_folder, extract_hooks *hooks,
                                  extract_claim_callback claim, void *claim_arg)
{
    char output_path[ZIP_EXTRACT_PATH_CAPACITY + 1];
    size_t folder_length = strlen(target_folder);
    int result = ZIP_EXTRACT_INVALID_ENTRY_NAME;

    if (folder_length < ZIP_EXTRACT_PATH_CAPACITY) {
        memset(output_path, 0, sizeof output_path);
        memcpy(output_path, target_folder, folder_length);
        if (folder_length > 0 && !is_separator(output_path[folder_length - 1]))
            output_path[folder_length++] = NATIVE_SEPARATOR;
        result = claim != NULL
            ? extract_claimed_entries(archive, output_path, folder_length, hooks, claim, claim_arg)
            : extract_entries(archive, output_path, folder_length, hooks);
    }
    if (close_archive(archive) != 0)
        result = ZIP_EXTRACT_CLOSE_ARCHIVE_ERROR;
    return result;
}

int extract_all_entries(zip_t *archive, const char *target_folder,
                        extract_entry_callback on_entry, void *arg)
{
    extract_hooks hooks = { on_entry, arg, NULL, NULL, 0 };
    return extract_entries_hooked(archive, target_folder, &hooks, NULL, NULL);
}

int extract_zip_to_folder(const char *archive_path, const char *target_folder,
                          extract_entry_callback on_entry, void *arg)
{
    return extract_zip_to_folder_with_progress(archive_path, target_folder, on_entry, arg,
                                               NULL, NULL);
}

int extract_zip_to_folder_with_progress(const char *archive_path, const char *target_folder,
                                        extract_entry_callback on_entry, void *entry_arg,
                                        extract_progress_callback on_progress,
                                        void *progress_arg)
{
    /* An empty folder would turn every name into a path from the root. */
    if (archive_path == NULL || target_folder == NULL || target_folder[0] == '\0')
        return ZIP_EXTRACT_INVALID_ARCHIVE_NAME;

    /* Without ZIP_CHECKCONS: that check refuses valid archives with data descriptors or Zip64. */
    zip_t *archive = zip_open(archive_path, ZIP_RDONLY, NULL);
    if (archive == NULL)
        return ZIP_EXTRACT_NOT_INITIALIZED;
    return extract_archive_with_progress(archive, target_folder, on_entry, entry_arg, on_progress,
                                         progress_arg);
}

int extract_archive_with_progress(zip_t *archive, const char *target_folder,
                                  extract_entry_callback on_entry, void *entry_arg,
                                  extract_progress_callback on_progress, void *progress_arg)
{
    if (target_folder == NULL || target_folder[0] == '\0') {
        zip_discard(archive);
        return ZIP_EXTRACT_INVALID_ARCHIVE_NAME;
    }
    extract_hooks hooks = { on_entry, entry_arg, on_progress, progress_arg, 0 };
    return extract_entries_hooked(archive, target_folder, &hooks, NULL, NULL);
}

int extract_claimed_with_progress(zip_t *archive, const char *target_folder,
                                  extract_claim_callback claim, void *claim_arg,
                                  extract_progress_callback on_progress, void *progress_arg)
{
    if (target_folder == NULL || target_folder[0] == '\0' || claim == NULL) {
        zip_discard(archive);
        return ZIP_EXTRACT_INVALID_ARCHIVE_NAME;
    }
    extract_hooks hooks = { NULL, NULL, on_progress, progress_arg, 0 };
    return extract_entries_hooked(archive, target_folder, &hooks, claim, claim_arg);
}
