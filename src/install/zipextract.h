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

/*
 * Called after each piece of file data is written, with the number of bytes of file data
 * this extraction has written so far, and the caller's argument. A negative return stops
 * the extraction at once: the entry being written fails as a failed write does, and its
 * file stays partly written.
 */
typedef int (*extract_progress_callback)(unsigned long long bytes_written, void *arg);

/* Returns 0 on success or one of the negative result codes of the layer. */
int extract_zip_to_folder(const char *archive_path, const char *target_folder,
                          extract_entry_callback on_entry, void *arg);

/* The same, reporting the bytes written as it goes; on_progress may be absent. */
int extract_zip_to_folder_with_progress(const char *archive_path, const char *target_folder,
                                        extract_entry_callback on_entry, void *entry_arg,
                                        extract_progress_callback on_progress,
                                        void *progress_arg);

#ifdef __cplusplus
}
#endif

#endif
