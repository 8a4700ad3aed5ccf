/* The cache file of the native configuration client ("config.dat" in its
 * storage folder): the current configuration set in the answer's encoding,
 * nothing else. Written to a temporary file in the same folder, synced and
 * renamed over the old file, so a reader never sees a half-written cache.
 *
 * Thread safety: one writer at a time per path (the client's pull thread);
 * readers always see a complete old or new file. */
#pragma once

#include "core/config/vyn_config_model.h"
#include "core/native/vyn_nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest encoding written; a larger set is not cached, and a larger file
 * is not read. */
#define VYN_CONFIG_CACHE_BUFFER_SIZE 102400

/* Answers 0, or -1 on any failure (the old file then stays as it was).
 * Temporary files that a killed writer left next to `path` are removed
 * first. */
VYN_NODISCARD int vyn_config_persistent_write(const vyn_config_base* set, const char* path);

/* Reads the file into `set` (which should be empty): only a regular file of
 * at most VYN_CONFIG_CACHE_BUFFER_SIZE bytes; a FIFO is not waited on. Answers 1 when it was
 * read, else 0; on a parse failure `set` is left empty (it stays the
 * caller's to free). */
VYN_NODISCARD int vyn_config_persistent_read(const char* path, vyn_config_base* set);

#ifdef __cplusplus
}
#endif
