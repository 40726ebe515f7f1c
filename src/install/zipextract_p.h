#ifndef TOLVA_ZIPEXTRACT_P_H
#define TOLVA_ZIPEXTRACT_P_H

/*
 * Internals of the extraction layer, shared with its tests. Not part of the
 * layer's public surface.
 */

#include <stddef.h>

#include "zipextract.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zip zip_t;

/* Room of the output path and of the directory prefix, the terminating NUL not counted. */
#define ZIP_EXTRACT_PATH_CAPACITY 512

/* Result codes, -1 to -29; only these are returned by the extraction. */
enum {
    ZIP_EXTRACT_OK = 0,
    ZIP_EXTRACT_NOT_INITIALIZED = -1,
    ZIP_EXTRACT_INVALID_ENTRY_NAME = -2,
    ZIP_EXTRACT_ENTRY_NOT_FOUND = -3,
    ZIP_EXTRACT_FILE_NOT_FOUND = -19,
    ZIP_EXTRACT_INVALID_ARCHIVE_NAME = -22,
    ZIP_EXTRACT_MAKE_DIR_ERROR = -23,
    ZIP_EXTRACT_CLOSE_ARCHIVE_ERROR = -25
};

#define ZIP_EXTRACT_CODE_COUNT 30

/* Indexed by the magnitude of a result code; entry 0 (success) has no text. */
extern const char *const zip_extract_error_texts[ZIP_EXTRACT_CODE_COUNT];

/* The text of a result code, or NULL for 0 and for values outside -1..-29. */
const char *zip_extract_error_text(int code);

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

/*
 * Hands out the index of the next entry to unpack, or a negative value when there is none
 * left for the caller (or the unpacking stops).
 */
typedef long long (*extract_claim_callback)(void *arg);

/*
 * Unpacks the entries claim hands out, one after the other, as extract_archive_with_progress
 * unpacks all of them; the bytes reported are those of this call alone. Several threads may
 * unpack one package this way at once, each through an archive of its own and with a claim
 * shared between them, as long as no two entries name the same file. The archive is closed in
 * every case.
 */
int extract_claimed_with_progress(zip_t *archive, const char *target_folder,
                                  extract_claim_callback claim, void *claim_arg,
                                  extract_progress_callback on_progress, void *progress_arg);

/* What the extraction does with an entry. */
typedef enum zip_entry_kind {
    ZIP_ENTRY_FILE,
    ZIP_ENTRY_DIRECTORY,
    ZIP_ENTRY_LINK /* made on Unix or OS X; nothing is written for it */
} zip_entry_kind;

/*
 * Describes the entry at index as the extraction sees it: its name cleaned as it would be
 * written, with '/' for every separator, into name (capacity bytes, NUL included), its kind
 * and its uncompressed size. Returns 0, ZIP_EXTRACT_ENTRY_NOT_FOUND when its details cannot
 * be read, or ZIP_EXTRACT_INVALID_ENTRY_NAME when its stored name is empty, too long or holds
 * a control character.
 */
int describe_entry(zip_t *archive, unsigned long long index, char *name, size_t capacity,
                   zip_entry_kind *kind, unsigned long long *size);

/*
 * Cleans a stored entry name in place: drops leading separators and every empty,
 * "." and ".." component with its separator. Returns the new length.
 */
size_t normalize_entry_name(char *name);

/*
 * Creates every directory named by output_path up to its last separator.
 * Returns 0, or ZIP_EXTRACT_MAKE_DIR_ERROR.
 */
int create_parent_dirs(const char *output_path);

#ifdef __cplusplus
}
#endif

#endif
