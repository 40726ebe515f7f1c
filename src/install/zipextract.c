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
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/utime.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

/*
 * Entries are streamed through a stack buffer of this size, so memory use does not grow with
 * them; smaller pieces cost measurably more calls through the reader's layers.
 */
#define EXTRACT_CHUNK_SIZE (256 * 1024)
/* The unpacked data is handed to the disk's writeback in pieces of this size (see start_writeback). */
#define EXTRACT_WRITEBACK_SIZE (8 * 1024 * 1024)

/* The low byte of the external attributes holds DOS attributes on these hosts alone. */
#define DOS_DIRECTORY_ATTRIBUTE 0x10u
/* The upper half holds a Unix mode on these: the file type and the permissions. */
#define UNIX_TYPE_MASK 0170000u
#define UNIX_TYPE_DIRECTORY 0040000u
#define UNIX_TYPE_LINK 0120000u
#define UNIX_PERMISSION_MASK 07777u
#define UNIX_EXECUTE_BITS 0111u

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

/* ---- The file system, reached through UTF-8 paths ---- */

/* What asking for a folder came to. */
enum { FOLDER_THERE, FOLDER_PARENT_MISSING, FOLDER_FAILED };

#ifdef _WIN32
#define NATIVE_SEPARATOR '\\'

/* Files and folders are reached through their long form (system_path_utf16): no MAX_PATH here. */
static int open_output_file(const char *path, unsigned unix_mode)
{
    (void)unix_mode; /* Windows has no execute bits */
    wchar_t *wide = system_path_utf16(path);
    int file = -1;
    int error = wide != NULL ? _wsopen_s(&file, wide, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                                         _SH_DENYNO, _S_IREAD | _S_IWRITE)
                             : EINVAL;
    free(wide);
    if (error != 0) {
        errno = error;
        file = -1;
    }
    return file;
}

static int write_output(int file, const unsigned char *data, size_t length)
{
    return _write(file, data, (unsigned)length) == (int)length;
}

static int close_output_file(int file)
{
    return _close(file);
}

static void set_file_time(int file, time_t stamp)
{
    struct __utimbuf64 times;
    times.actime = stamp;
    times.modtime = stamp;
    _futime64(file, &times);
}

static int make_directory(const char *path)
{
    wchar_t *wide = system_path_utf16(path);
    int result = FOLDER_FAILED;
    int error = EINVAL;
    if (wide != NULL) {
        error = _wmkdir(wide) == 0 ? 0 : errno;
        if (error == 0 || error == EEXIST)
            result = FOLDER_THERE;
        else if (error == ENOENT)
            result = FOLDER_PARENT_MISSING;
    }
    free(wide);
    errno = error;
    return result;
}
#else
#define NATIVE_SEPARATOR '/'

/*
 * Nobody but the owner may write what is unpacked; it runs when its entry says so. A file
 * named twice is made anew for the last entry, which wins with its own mode.
 */
static int open_output_file(const char *path, unsigned unix_mode)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    const mode_t mode = (mode_t)(0644u | (unix_mode & UNIX_EXECUTE_BITS));
    int file = open(path, flags, mode);
    if (file < 0 && errno == EEXIST && unlink(path) == 0)
        file = open(path, flags, mode);
    return file;
}

static int write_output(int file, const unsigned char *data, size_t length)
{
    while (length > 0) {
        ssize_t written = write(file, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return 0;
        data += written;
        length -= (size_t)written;
    }
    return 1;
}

static int close_output_file(int file)
{
    return close(file);
}

static void set_file_time(int file, time_t stamp)
{
    struct timespec times[2];
    times[0].tv_sec = stamp;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    futimens(file, times);
}

static int make_directory(const char *path)
{
    if (mkdir(path, 0755) == 0 || errno == EEXIST)
        return FOLDER_THERE;
    return errno == ENOENT ? FOLDER_PARENT_MISSING : FOLDER_FAILED;
}
#endif

/*
 * Asks the system to start writing a piece of an output file to the disk, without waiting
 * for it. The installation makes every staged file durable once, before its swap; the data
 * handed to the disk while the unpacking goes on is then no longer waited for there.
 * Nothing is made durable by this alone.
 */
static void start_writeback(int file, zip_uint64_t offset, zip_uint64_t length)
{
#ifdef __linux__
    if (length > 0)
        sync_file_range(file, (off_t)offset, (off_t)length, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

/* ---- One extraction on one thread ---- */

/* The caller's hooks and the running count of bytes written, for one extraction. */
typedef struct extract_hooks {
    extract_entry_callback on_entry;
    void *entry_arg;
    extract_progress_callback on_progress;
    void *progress_arg;
    unsigned long long bytes_written;
} extract_hooks;

typedef struct extraction {
    zip_t *archive;
    /* The target folder and a separator (folder_length bytes), then the current entry's name. */
    char *output_path;
    size_t folder_length;
    char *name; /* the current entry's name, decoded and cleaned */
    zip_made_folders *folders;
    extract_hooks *hooks;
    /* Where the current entry failed, and the errno of the system's call that failed there. */
    zip_entry_step failed_step;
    int system_error;
    zip_name_problem name_problem;
} extraction;

/* Notes where the current entry failed; the system's error is taken from errno, or none. */
static void failed_at(extraction *x, zip_entry_step step, int system_failed)
{
    x->failed_step = step;
    x->system_error = system_failed ? errno : 0;
}

/* Returns 0 to go on, or -1 when the caller asked to stop. */
static int report_written(extract_hooks *hooks, size_t count)
{
    hooks->bytes_written += count;
    if (hooks->on_progress != NULL && hooks->on_progress(hooks->bytes_written, hooks->progress_arg) < 0)
        return -1;
    return 0;
}

static int is_separator(char c)
{
    return c == '/' || c == '\\';
}

static int has_drive_prefix(const char *path)
{
    char c = path[0];
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

/* The end of the next folder on the output path after the one ending at `after`: a separator, or `end`. */
static size_t next_folder_end(const char *path, size_t after, size_t end)
{
    size_t i = after + 1;
    while (i < end && !is_separator(path[i]))
        ++i;
    return i;
}

/* Asks the system for the folder named by the first `end` bytes of the output path. */
static int make_directory_at(extraction *x, size_t end)
{
    char kept = x->output_path[end];
    x->output_path[end] = '\0';
    made_folders_count_request(x->folders);
    int result = make_directory(x->output_path);
    if (result == FOLDER_THERE)
        made_folders_add(x->folders, x->output_path, end);
    x->output_path[end] = kept;
    return result;
}

/*
 * Makes the folder named by the first `end` bytes of the output path, and those above it that
 * are missing, the target folder included: each is asked for once per extraction, from the
 * deepest one known to be there. A separator at the start or right after a drive names no
 * folder to make. Returns 0 or ZIP_EXTRACT_MAKE_DIR_ERROR.
 */
static int make_folders(extraction *x, size_t end)
{
    const char *path = x->output_path;
    const size_t start = has_drive_prefix(path) ? 2 : 0;
    const size_t target_end = x->folder_length - 1; /* the separator after the target folder */

    if (end <= start)
        return ZIP_EXTRACT_OK;
    size_t at = target_end > start ? target_end : next_folder_end(path, target_end, end);
    for (size_t i = end; i >= target_end && i > start; --i) {
        if ((i == end || is_separator(path[i])) && made_folders_contains(x->folders, path, i)) {
            if (i == end)
                return ZIP_EXTRACT_OK;
            at = next_folder_end(path, i, end);
            break;
        }
    }

    /* Where a folder's parent is missing, the parents are made first (deepest first, then down). */
    int made_any = 0;
    for (;;) {
        int result = make_directory_at(x, at);
        if (result == FOLDER_PARENT_MISSING && !made_any) {
            size_t parent = at;
            while (parent > start + 1 && !is_separator(path[parent - 1]))
                --parent;
            if (parent <= start + 1)
                return ZIP_EXTRACT_MAKE_DIR_ERROR;
            at = parent - 1;
            continue;
        }
        if (result != FOLDER_THERE)
            return ZIP_EXTRACT_MAKE_DIR_ERROR;
        made_any = 1;
        if (at >= end)
            return ZIP_EXTRACT_OK;
        at = next_folder_end(path, at, end);
    }
}

/* ---- Entries ---- */

typedef struct entry_details {
    zip_stat_t stat;
    zip_uint8_t host_system;
    zip_uint32_t attributes;
    zip_entry_kind kind;
    unsigned unix_mode;
    unsigned name_read_as;
    size_t name_length; /* of the cleaned name */
    zip_name_problem name_problem;
    zip_entry_step failed_step; /* where reading it failed */
} entry_details;

/* Entries whose low byte of the external attributes holds DOS attributes. */
static int has_dos_attributes(zip_uint8_t host_system)
{
    return host_system == ZIP_OPSYS_DOS || host_system == ZIP_OPSYS_OS_2
        || host_system == ZIP_OPSYS_WINDOWS_NTFS || host_system == ZIP_OPSYS_VFAT;
}

/* Entries whose upper half of the external attributes holds a Unix mode. */
static int has_unix_mode(zip_uint8_t host_system)
{
    return host_system == ZIP_OPSYS_UNIX || host_system == ZIP_OPSYS_OS_X;
}

/*
 * Judged on the decoded name before cleaning: a name that cleans to something without a
 * separator may still be a folder. Attributes count only where the host that made the entry
 * gives them that meaning; other hosts' say nothing the extraction relies on.
 */
static zip_entry_kind kind_of(const entry_details *entry, const char *name, size_t length)
{
    if (length > 0 && is_separator(name[length - 1]))
        return ZIP_ENTRY_DIRECTORY;
    if (has_unix_mode(entry->host_system)) {
        switch ((entry->attributes >> 16) & UNIX_TYPE_MASK) {
        case UNIX_TYPE_DIRECTORY:
            return ZIP_ENTRY_DIRECTORY;
        case UNIX_TYPE_LINK:
            return ZIP_ENTRY_LINK;
        default:
            return ZIP_ENTRY_FILE;
        }
    }
    if (has_dos_attributes(entry->host_system) && (entry->attributes & DOS_DIRECTORY_ATTRIBUTE))
        return ZIP_ENTRY_DIRECTORY;
    return ZIP_ENTRY_FILE;
}

static int is_supported(const zip_stat_t *stat)
{
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD
        | ZIP_STAT_ENCRYPTION_METHOD;
    return (stat->valid & needed) == needed && stat->encryption_method == ZIP_EM_NONE
        && (stat->comp_method == ZIP_CM_STORE || stat->comp_method == ZIP_CM_DEFLATE);
}

/*
 * Reads the entry's details and its name, decoded and cleaned, into name
 * (ZIP_ENTRY_NAME_CAPACITY bytes); returns 0 or a result code, entry->failed_step saying where
 * it failed. A name that this system's rules refuse (a control character anywhere; on Windows
 * also what it cannot hold as a file name) is left in name, cleaned, with the reason in
 * entry->name_problem.
 */
static int read_entry(zip_t *archive, zip_uint64_t index, char *name, entry_details *entry)
{
    entry->failed_step = ZIP_STEP_DETAILS;
    entry->name_length = 0;
    memset(&entry->name_problem, 0, sizeof entry->name_problem);
    name[0] = '\0';
    zip_stat_init(&entry->stat);
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &entry->stat) != 0
        || !(entry->stat.valid & ZIP_STAT_NAME) || entry->stat.name == NULL
        || zip_file_get_external_attributes(archive, index, 0, &entry->host_system,
                                            &entry->attributes) != 0)
        return ZIP_EXTRACT_ENTRY_NOT_FOUND;

    entry->failed_step = ZIP_STEP_EMPTY_NAME;
    size_t stored_length = strlen(entry->stat.name);
    if (stored_length == 0 || 3 * stored_length + 1 > ZIP_ENTRY_NAME_CAPACITY)
        return ZIP_EXTRACT_INVALID_ENTRY_NAME;
    size_t length = decode_entry_name(entry->stat.name, stored_length, ZIP_NAME_SYSTEM_CODE_PAGE,
                                      name, ZIP_ENTRY_NAME_CAPACITY, &entry->name_read_as);
    entry->kind = kind_of(entry, name, length);
    entry->unix_mode = has_unix_mode(entry->host_system)
        ? (unsigned)(entry->attributes >> 16) & UNIX_PERMISSION_MASK : 0;
    entry->name_length = normalize_entry_name(name);
    entry->failed_step = ZIP_STEP_NAME;
    if (check_entry_name(name, entry->name_length, ZIP_NAME_RULES_SYSTEM, &entry->name_problem)
        != ZIP_NAME_ACCEPTED)
        return ZIP_EXTRACT_INVALID_ENTRY_NAME;
    entry->failed_step = ZIP_STEP_NONE;
    return ZIP_EXTRACT_OK;
}

int describe_entry(zip_t *archive, unsigned long long index, char *name, size_t capacity,
                   zip_entry_description *description)
{
    entry_details entry;
    description->name_problem.fault = ZIP_NAME_ACCEPTED;
    char *decoded = capacity >= ZIP_ENTRY_NAME_CAPACITY ? name : malloc(ZIP_ENTRY_NAME_CAPACITY);
    if (decoded == NULL)
        return ZIP_EXTRACT_OUT_OF_MEMORY;

    int result = read_entry(archive, (zip_uint64_t)index, decoded, &entry);
    int named = result == ZIP_EXTRACT_OK || entry.failed_step == ZIP_STEP_NAME;
    if (named && entry.name_length >= capacity) {
        result = ZIP_EXTRACT_INVALID_ENTRY_NAME;
        named = 0;
    }
    if (named) {
        for (size_t i = 0; i <= entry.name_length; ++i)
            name[i] = decoded[i] == '\\' ? '/' : decoded[i];
        description->kind = entry.kind;
        description->size = (entry.stat.valid & ZIP_STAT_SIZE) ? (unsigned long long)entry.stat.size : 0;
        description->unix_mode = entry.unix_mode;
        description->name_read_as = entry.name_read_as;
        description->name_problem = entry.name_problem;
    } else if (capacity > 0) {
        name[0] = '\0';
    }
    if (decoded != name)
        free(decoded);
    return result;
}

/*
 * The reader verifies the CRC only once a read reports the end of the entry, and not at
 * all for an entry without data, so the loop reads to that end and checks the size itself.
 * Returns whether all of it was copied; where it failed is noted in x.
 */
static int copy_entry_data(extraction *x, zip_file_t *source, int destination, const zip_stat_t *stat)
{
    unsigned char chunk[EXTRACT_CHUNK_SIZE];
    zip_uint64_t total = 0;
    zip_uint64_t handed_to_disk = 0;

    failed_at(x, ZIP_STEP_DATA, 0);
    for (;;) {
        zip_int64_t count = zip_fread(source, chunk, sizeof chunk);
        if (count < 0)
            return 0;
        if (count == 0)
            break;
        if ((zip_uint64_t)count > stat->size - total)
            return 0;
        total += (zip_uint64_t)count;
        if (!write_output(destination, chunk, (size_t)count)) {
            failed_at(x, ZIP_STEP_WRITE, 1);
            return 0;
        }
        if (total - handed_to_disk >= EXTRACT_WRITEBACK_SIZE) {
            start_writeback(destination, handed_to_disk, total - handed_to_disk);
            handed_to_disk = total;
        }
        if (report_written(x->hooks, (size_t)count) != 0) {
            failed_at(x, ZIP_STEP_STOPPED, 0);
            return 0;
        }
    }
    /*
     * A file written in one piece is left to the system's own writeback and the flush: for
     * thousands of small files a request each costs more than the flush saves (20,000 files
     * of 1 to 4 KB unpack and reach the disk in 0.85 s instead of 1.3 s).
     */
    if (total > EXTRACT_CHUNK_SIZE)
        start_writeback(destination, handed_to_disk, total - handed_to_disk);
    return total == stat->size && (total != 0 || stat->crc == 0);
}

static int extract_file(extraction *x, zip_uint64_t index, const entry_details *entry)
{
    failed_at(x, ZIP_STEP_METHOD, 0);
    if (!is_supported(&entry->stat))
        return ZIP_EXTRACT_FILE_NOT_FOUND;
    failed_at(x, ZIP_STEP_DATA, 0);
    zip_file_t *source = zip_fopen_index(x->archive, index, 0);
    if (source == NULL)
        return ZIP_EXTRACT_FILE_NOT_FOUND;

    int destination = open_output_file(x->output_path, entry->unix_mode);
    int copied = 0;
    if (destination < 0) {
        failed_at(x, ZIP_STEP_CREATE, 1);
    } else {
        copied = copy_entry_data(x, source, destination, &entry->stat);
        if (copied && (entry->stat.valid & ZIP_STAT_MTIME))
            set_file_time(destination, entry->stat.mtime);
        if (close_output_file(destination) != 0 && copied) {
            failed_at(x, ZIP_STEP_WRITE, 1);
            copied = 0;
        }
    }
    /* Closing reports a late CRC or read failure as a positive code. */
    if (zip_fclose(source) != 0 && copied) {
        failed_at(x, ZIP_STEP_DATA, 0);
        copied = 0;
    }
    return copied ? ZIP_EXTRACT_OK : ZIP_EXTRACT_FILE_NOT_FOUND;
}

/* Where '\\' separates nothing, a name made on Windows still has to unpack into folders. */
static void put_entry_name(char *destination, const char *name, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        destination[i] = (NATIVE_SEPARATOR == '/' && name[i] == '\\') ? '/' : name[i];
    destination[length] = '\0';
}

/* The name part of the output path, after the folder part, is rewritten for the entry. */
static int extract_entry(extraction *x, zip_uint64_t index)
{
    entry_details entry;
    int result = read_entry(x->archive, index, x->name, &entry);
    if (result != ZIP_EXTRACT_OK) {
        failed_at(x, entry.failed_step, 0);
        x->name_problem = entry.name_problem;
        return result;
    }
    put_entry_name(x->output_path + x->folder_length, x->name, entry.name_length);

    size_t units = 0;
    if (measure_system_path(x->output_path, &units) != ZIP_PATH_FITS) {
        failed_at(x, ZIP_STEP_PATH, 0);
        return ZIP_EXTRACT_INVALID_ENTRY_NAME;
    }

    /* A folder is made itself, a file gets the folders it goes into. */
    size_t end = x->folder_length + entry.name_length;
    if (entry.kind == ZIP_ENTRY_DIRECTORY) {
        if (is_separator(x->output_path[end - 1]))
            --end;
    } else {
        while (!is_separator(x->output_path[end - 1]))
            --end;
        --end;
    }
    if (make_folders(x, end) != ZIP_EXTRACT_OK) {
        failed_at(x, ZIP_STEP_FOLDER, 1);
        return ZIP_EXTRACT_MAKE_DIR_ERROR;
    }
    if (entry.kind != ZIP_ENTRY_FILE)
        return ZIP_EXTRACT_OK;
    return extract_file(x, index, &entry);
}

/* Records the entry that failed, with its name as far as it was read, where one is wanted. */
static void record_failure(extraction *x, zip_uint64_t index, zip_extract_failure *failure)
{
    if (failure == NULL || failure->index >= 0)
        return;
    failure->index = (long long)index;
    failure->step = x->failed_step;
    failure->system_error = x->system_error;
    failure->name_problem = x->name_problem;
    size_t length = strlen(x->name);
    failure->name = length > 0 ? malloc(length + 1) : NULL;
    if (failure->name != NULL) {
        for (size_t i = 0; i <= length; ++i)
            failure->name[i] = x->name[i] == '\\' ? '/' : x->name[i];
    }
}

static int extract_entries(extraction *x, zip_extract_failure *failure)
{
    zip_int64_t count = zip_get_num_entries(x->archive, 0);

    for (zip_int64_t index = 0; index < count; ++index) {
        int result = extract_entry(x, (zip_uint64_t)index);
        if (result != ZIP_EXTRACT_OK) {
            record_failure(x, (zip_uint64_t)index, failure);
            return result;
        }
        if (x->hooks->on_entry != NULL && x->hooks->on_entry(x->output_path, x->hooks->entry_arg) < 0)
            break;
    }
    return ZIP_EXTRACT_OK;
}

static int extract_claimed_entries(extraction *x, extract_claim_callback claim, void *claim_arg,
                                   zip_extract_failure *failure)
{
    zip_int64_t count = zip_get_num_entries(x->archive, 0);

    for (;;) {
        long long index = claim(claim_arg);
        if (index < 0 || index >= count)
            return ZIP_EXTRACT_OK;
        int result = extract_entry(x, (zip_uint64_t)index);
        if (result != ZIP_EXTRACT_OK) {
            record_failure(x, (zip_uint64_t)index, failure);
            return result;
        }
    }
}

void extract_failure_init(zip_extract_failure *failure)
{
    memset(failure, 0, sizeof *failure);
    failure->index = -1;
}

void extract_failure_release(zip_extract_failure *failure)
{
    free(failure->name);
    extract_failure_init(failure);
}

/* Returns 0 when the archive closed cleanly; the archive is released either way. */
static int close_archive(zip_t *archive)
{
    if (zip_close(archive) == 0)
        return 0;
    zip_discard(archive);
    return -1;
}

/* Whether a name of one character still fits after the folder and a separator. */
static int leaves_room_for_names(const char *target_folder, size_t length)
{
    return system_path_units(target_folder, length) + 2 <= system_path_limit();
}

static int run_extraction(extraction *x, const char *target_folder, extract_claim_callback claim,
                          void *claim_arg, zip_extract_failure *failure)
{
    size_t length = strlen(target_folder);
    if (length == 0)
        return ZIP_EXTRACT_INVALID_ARCHIVE_NAME;
    if (!leaves_room_for_names(target_folder, length))
        return ZIP_EXTRACT_INVALID_ENTRY_NAME;

    x->output_path = malloc(length + 1 + ZIP_ENTRY_NAME_CAPACITY);
    x->name = malloc(ZIP_ENTRY_NAME_CAPACITY);
    int result = ZIP_EXTRACT_OUT_OF_MEMORY;
    if (x->output_path != NULL && x->name != NULL) {
        memcpy(x->output_path, target_folder, length + 1);
        if (!is_separator(x->output_path[length - 1])) {
            x->output_path[length++] = NATIVE_SEPARATOR;
            x->output_path[length] = '\0';
        }
        x->folder_length = length;
        x->name[0] = '\0';
        result = claim != NULL ? extract_claimed_entries(x, claim, claim_arg, failure)
                               : extract_entries(x, failure);
    }
    free(x->output_path);
    free(x->name);
    return result;
}

/*
 * Every entry in order, or the ones claim hands out when it is given; folders is shared with
 * other threads, or NULL for one of this call's own. The archive is closed.
 */
static int extract_entries_hooked(zip_t *archive, const char *target_folder, extract_hooks *hooks,
                                  extract_claim_callback claim, void *claim_arg,
                                  zip_made_folders *folders, zip_extract_failure *failure)
{
    extraction x;
    memset(&x, 0, sizeof x);
    x.archive = archive;
    x.hooks = hooks;
    x.folders = folders != NULL ? folders : made_folders_new();

    int result = x.folders != NULL ? run_extraction(&x, target_folder, claim, claim_arg, failure)
                                   : ZIP_EXTRACT_OUT_OF_MEMORY;
    if (folders == NULL)
        made_folders_free(x.folders);
    if (close_archive(archive) != 0)
        result = ZIP_EXTRACT_CLOSE_ARCHIVE_ERROR;
    return result;
}

int extract_all_entries(zip_t *archive, const char *target_folder,
                        extract_entry_callback on_entry, void *arg)
{
    extract_hooks hooks = { on_entry, arg, NULL, NULL, 0 };
    return extract_entries_hooked(archive, target_folder, &hooks, NULL, NULL, NULL, NULL);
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
    return extract_entries_hooked(archive, target_folder, &hooks, NULL, NULL, NULL, NULL);
}

int extract_claimed_with_progress(zip_t *archive, const char *target_folder,
                                  extract_claim_callback claim, void *claim_arg,
                                  zip_made_folders *folders,
                                  extract_progress_callback on_progress, void *progress_arg,
                                  zip_extract_failure *failure)
{
    if (target_folder == NULL || target_folder[0] == '\0' || claim == NULL) {
        zip_discard(archive);
        return ZIP_EXTRACT_INVALID_ARCHIVE_NAME;
    }
    extract_hooks hooks = { NULL, NULL, on_progress, progress_arg, 0 };
    return extract_entries_hooked(archive, target_folder, &hooks, claim, claim_arg, folders, failure);
}
