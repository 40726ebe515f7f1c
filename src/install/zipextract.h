#ifndef TOLVA_ZIPEXTRACT_H
#define TOLVA_ZIPEXTRACT_H

/*
 * Unpacks every entry of a ZIP archive on disk into a target folder.
 * Paths are narrow strings: UTF-8 bytes handed to the file system as they are on
 * Linux, converted to UTF-16 on Windows.
 */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Called once for each entry handled without failure, with the entry's output path
 * (valid only during the call) and the caller's argument. A negative return stops the
 * extraction, which then still counts as a success.
 */
typedef int (*extract_entry_callback)(const char *output_path, void *arg);

/* Returns 0 on success or one of the negative result codes of the layer. */
int extract_zip_to_folder(const char *archive_path, const char *target_folder,
                          extract_entry_callback on_entry, void *arg);

#ifdef __cplusplus
}
#endif

#endif
