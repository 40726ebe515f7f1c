#ifndef TOLVA_ZIPEXTRACT_P_H
#define TOLVA_ZIPEXTRACT_P_H

/*
 * Internals of the extraction layer, shared with the package check, the parallel unpacking
 * and the tests. Not part of the layer's public surface.
 */

#include <stddef.h>

#include "zipextract.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zip zip_t;

/* Result codes, -1 to -29; only these are returned by the extraction. */
enum {
    ZIP_EXTRACT_OK = 0,
    ZIP_EXTRACT_NOT_INITIALIZED = -1,
    ZIP_EXTRACT_INVALID_ENTRY_NAME = -2,
    ZIP_EXTRACT_ENTRY_NOT_FOUND = -3,
    ZIP_EXTRACT_FILE_NOT_FOUND = -19,
    ZIP_EXTRACT_OUT_OF_MEMORY = -21, /* the buffers of the paths could not be had */
    ZIP_EXTRACT_INVALID_ARCHIVE_NAME = -22,
    ZIP_EXTRACT_MAKE_DIR_ERROR = -23,
    ZIP_EXTRACT_CLOSE_ARCHIVE_ERROR = -25
};

#define ZIP_EXTRACT_CODE_COUNT 30

/* Indexed by the magnitude of a result code; entry 0 (success) has no text. */
extern const char *const zip_extract_error_texts[ZIP_EXTRACT_CODE_COUNT];

/* The text of a result code, or NULL for 0 and for values outside -1..-29. */
const char *zip_extract_error_text(int code);

/* ---- Names ---- */

/*
 * Room for any entry's name once decoded, NUL included: a stored name has at most 65,535
 * bytes, and no byte becomes more than three of UTF-8.
 */
#define ZIP_ENTRY_NAME_CAPACITY (3 * 65535 + 1)

/* The code page of a name read as UTF-8 (Windows' own number for it). */
#define ZIP_NAME_UTF8 65001u
/* IBM's PC code page, the ZIP format's own for names without the UTF-8 flag. */
#define ZIP_NAME_CP437 437u
/* Asks decode_entry_name for the system's code page: see system_name_code_page(). */
#define ZIP_NAME_SYSTEM_CODE_PAGE 0u

/*
 * The code page of the names that are not UTF-8, as this system reads them: on Windows the
 * ANSI code page, in which narrow file names have always been read there (936 on a Chinese
 * Windows), elsewhere 437.
 */
unsigned system_name_code_page(void);

/* Whether the bytes are UTF-8 as RFC 3629 has it: no overlong form, surrogate or code point past U+10FFFF. */
int is_valid_utf8(const char *text, size_t length);

/*
 * Reads a stored name (length bytes; libzip has already put the name of a valid Info-ZIP
 * Unicode path field in its place) into name as UTF-8, NUL-terminated: a name that is UTF-8
 * stays as it is; any other is decoded from code_page (ZIP_NAME_SYSTEM_CODE_PAGE for the
 * system's), or from code page 437 when it is not valid there or that code page is not known
 * here (only 437 is, outside Windows). capacity must be at least 3 * length + 1. Sets
 * *read_as to the code page the name was read in (ZIP_NAME_UTF8 for UTF-8) and returns the
 * decoded length.
 */
size_t decode_entry_name(const char *stored, size_t length, unsigned code_page, char *name,
                         size_t capacity, unsigned *read_as);

/*
 * Cleans a decoded entry name in place: drops leading separators and every empty,
 * "." and ".." component with its separator ('/' and '\\' both separate). Returns the new
 * length.
 */
size_t normalize_entry_name(char *name);

/* The rules a name is held to: those of the system it is unpacked on, or of another. */
typedef enum zip_name_rules {
    ZIP_NAME_RULES_SYSTEM = 0, /* this system's: Windows' on Windows, POSIX elsewhere */
    ZIP_NAME_RULES_POSIX,      /* a name may hold any character but a control character */
    ZIP_NAME_RULES_WINDOWS     /* as Windows names files; see check_entry_name */
} zip_name_rules;

typedef enum zip_name_fault {
    ZIP_NAME_ACCEPTED = 0,
    ZIP_NAME_CONTROL_CHARACTER,   /* U+0000 to U+001F, U+007F and U+0080 to U+009F, everywhere */
    ZIP_NAME_FORBIDDEN_CHARACTER, /* Windows: < > : " | ? * */
    ZIP_NAME_DEVICE,              /* Windows: a name kept for a device, such as CON or nul.txt */
    ZIP_NAME_DOTS_AND_SPACES      /* Windows: a name of dots and spaces alone */
} zip_name_fault;

/*
 * What is wrong with a name: the fault and where it lies, in bytes of the name (the
 * character, or the component that is kept for a device or made of dots and spaces).
 */
typedef struct zip_name_problem {
    zip_name_fault fault;
    size_t at;
    size_t length;
} zip_name_problem;

/*
 * Whether a decoded, cleaned entry name (UTF-8, length bytes) may be written by the rules: a
 * control character is refused everywhere (it shows something else than the name in a listing
 * or a log); on Windows also a character it forbids in file names (':' would write an
 * alternate data stream of another file), and a component that Windows opens as a device (CON,
 * PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and LPT0 to LPT9, also COM and LPT with a
 * superscript 1, 2 or 3, in any case, with any extension and with the dots and spaces that
 * Windows drops at the end of a name) or that is nothing once those are dropped. Fills
 * *problem (which may be NULL) and returns its fault.
 */
zip_name_fault check_entry_name(const char *name, size_t length, zip_name_rules rules,
                                zip_name_problem *problem);

/* ---- Paths ---- */

/*
 * What the system takes, in its own units (UTF-16 code units on Windows, bytes elsewhere):
 * a whole path, NUL not counted, and one name in it. On Windows that is a path of 32,767
 * units with the \\?\ prefix the layer adds and its NUL, less room for the device name the
 * system puts in place of the drive; elsewhere PATH_MAX and NAME_MAX.
 */
size_t system_path_limit(void);
size_t system_name_limit(void);

/* The length of a UTF-8 path in the units of the system. */
size_t system_path_units(const char *path, size_t length);

typedef enum zip_path_fit {
    ZIP_PATH_FITS,
    ZIP_PATH_TOO_LONG,     /* the whole path is longer than system_path_limit() */
    ZIP_PATH_NAME_TOO_LONG /* one of its names is longer than system_name_limit() */
} zip_path_fit;

/*
 * Whether the system takes the UTF-8 path; when it does not, *units is the length of what is
 * too long (the path, or its first name that is too long) in the system's units.
 */
zip_path_fit measure_system_path(const char *path, size_t *units);

#ifdef _WIN32
#include <wchar.h>
/*
 * The UTF-16 form of a UTF-8 path as the layer hands it to Windows: made absolute and cleaned
 * the way Windows cleans every path it is given (separators, "." and "..", the dots and
 * spaces that end a name), then prefixed with \\?\ (\\?\UNC\ for a share), so that it may be
 * as long as the file system allows. NULL when it cannot be converted; free() it.
 */
wchar_t *system_path_utf16(const char *path);
#endif

/* ---- Folders made by an extraction ---- */

/*
 * The folders that the threads unpacking one package have made or found in place, so that
 * each is made once (a package of 20,000 files in 5,900 folders otherwise asks the system for
 * each file's every folder again). Safe to use from several threads at once.
 */
typedef struct zip_made_folders zip_made_folders;

zip_made_folders *made_folders_new(void);
void made_folders_free(zip_made_folders *folders);
/* Whether the folder path (length bytes, no trailing separator) is known to be there. */
int made_folders_contains(zip_made_folders *folders, const char *path, size_t length);
/* Remembers it; a failure to remember costs only a later call to make it again. */
void made_folders_add(zip_made_folders *folders, const char *path, size_t length);
/* Counts one request to the system to make a folder. */
void made_folders_count_request(zip_made_folders *folders);
/* The requests to make a folder counted so far. */
unsigned long long made_folders_requests(zip_made_folders *folders);

/* ---- Extraction ---- */

/*
 * Unpacks every entry of the open archive below target_folder and closes the
 * archive, whatever happens.
 */
int extract_all_entries(zip_t *archive, const char *target_folder,
                        extract_entry_callback on_entry, void *arg);

/*
 * Unpacks every entry of an archive already open (from a file or from any libzip source),
 * reporting the bytes written as extract_zip_to_folder_with_progress does. The archive is
 * closed in every case.
 */
int extract_archive_with_progress(zip_t *archive, const char *target_folder,
                                  extract_entry_callback on_entry, void *entry_arg,
                                  extract_progress_callback on_progress, void *progress_arg);

/* Where the unpacking of an entry failed. */
typedef enum zip_entry_step {
    ZIP_STEP_NONE = 0,
    ZIP_STEP_DETAILS,    /* its details cannot be read */
    ZIP_STEP_EMPTY_NAME, /* its stored name is empty */
    ZIP_STEP_NAME,       /* its name is refused by this system's rules (see name_problem) */
    ZIP_STEP_PATH,       /* its path is longer than the system takes */
    ZIP_STEP_FOLDER,     /* a folder of its path cannot be made */
    ZIP_STEP_METHOD,     /* its compression or encryption is not supported */
    ZIP_STEP_CREATE,     /* its file cannot be created */
    ZIP_STEP_DATA,       /* its data cannot be read, or is not what its size and CRC-32 say */
    ZIP_STEP_WRITE,      /* its file cannot be written */
    ZIP_STEP_STOPPED     /* the caller stopped the unpacking */
} zip_entry_step;

/* The entry whose unpacking failed, and how, for the log. */
typedef struct zip_extract_failure {
    long long index; /* -1 while no entry has failed */
    zip_entry_step step;
    int system_error; /* the errno of the system's call that failed there, or 0 */
    zip_name_problem name_problem; /* with ZIP_STEP_NAME */
    char *name; /* decoded and cleaned, '/' for every separator; NULL when unknown */
} zip_extract_failure;

/* Sets up a record of no failure; extract_failure_release() frees what it holds. */
void extract_failure_init(zip_extract_failure *failure);
void extract_failure_release(zip_extract_failure *failure);

/*
 * Hands out the index of the next entry to unpack, or a negative value when there is none
 * left for the caller (or the unpacking stops).
 */
typedef long long (*extract_claim_callback)(void *arg);

/*
 * Unpacks the entries claim hands out, one after the other, as extract_archive_with_progress
 * unpacks all of them; the bytes reported are those of this call alone. Several threads may
 * unpack one package this way at once, each through an archive of its own and with a claim
 * and the record of made folders shared between them, as long as no two entries name the
 * same file. folders may be NULL for a record of this call's own. The entry that failed, if
 * one did, is recorded in failure (initialised; may be NULL). The archive is closed in every
 * case.
 */
int extract_claimed_with_progress(zip_t *archive, const char *target_folder,
                                  extract_claim_callback claim, void *claim_arg,
                                  zip_made_folders *folders,
                                  extract_progress_callback on_progress, void *progress_arg,
                                  zip_extract_failure *failure);

/* What the extraction does with an entry. */
typedef enum zip_entry_kind {
    ZIP_ENTRY_FILE,
    ZIP_ENTRY_DIRECTORY,
    ZIP_ENTRY_LINK /* made on Unix or OS X; nothing is written for it */
} zip_entry_kind;

typedef struct zip_entry_description {
    zip_entry_kind kind;
    unsigned long long size;     /* uncompressed */
    unsigned unix_mode;          /* the permission bits of an entry made on Unix or OS X, else 0 */
    unsigned name_read_as;       /* the code page of its stored name; ZIP_NAME_UTF8 for UTF-8 */
    zip_name_problem name_problem; /* why this system's rules refuse its name, if they do */
} zip_entry_description;

/*
 * Describes the entry at index as the extraction sees it: its name decoded and cleaned as it
 * would be written, with '/' for every separator, into name (capacity bytes, NUL included;
 * ZIP_ENTRY_NAME_CAPACITY is always enough), its kind, size, mode and how its name was read.
 * Returns 0, ZIP_EXTRACT_ENTRY_NOT_FOUND when its details cannot be read, or
 * ZIP_EXTRACT_INVALID_ENTRY_NAME when its stored name is empty, is refused by this system's
 * rules (check_entry_name; name and name_problem then say which and why) or does not fit
 * the capacity.
 */
int describe_entry(zip_t *archive, unsigned long long index, char *name, size_t capacity,
                   zip_entry_description *description);

#ifdef __cplusplus
}
#endif

#endif
