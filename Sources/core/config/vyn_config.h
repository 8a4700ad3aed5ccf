/* The native configuration client: one instance per process that pulls the
 * remote configuration from the collector's "/agentconfig" endpoint on its
 * own pull thread, merges the answer into the current configuration set,
 * keeps that set in the cache file "config.dat" of its storage folder and
 * reports it through a changed callback.
 *
 * Use: vyn_config_options_new(), the setters, vyn_config_init(options),
 * vyn_config_start(); then vyn_config_request_now() whenever a pull is
 * wanted, and vyn_config_get() to read the current set (before the first
 * pull, the cache file of the previous run).
 *
 * Thread safety: every function may be called from any thread. The options
 * lock serialises init, start, stop, request and get; setters take it too.
 * A pull (HTTP call, merge, cache write, changed callback) runs on the pull
 * thread without that lock, on a private copy of the current set that is
 * swapped in when the pull is done, so a concurrent vyn_config_get() always
 * sees a complete set. The callback may call vyn_config_request_now() and
 * vyn_config_get(); vyn_config_stop() from inside it ends the thread after
 * the callback returns. */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "core/native/vyn_nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TVK_HTTP_CONFIG_PATH "/agentconfig"
#define VYN_CONFIG_REQUEST_BUFFER_SIZE 102400
#define VYN_CONFIG_DEFAULT_INSTANCE_ID "12345567890123456789"

/* The process logger: level (1 FATAL .. 6 TRACE), printf format, its
 * arguments and the user pointer given with it. */
typedef void (*vyn_config_logger_function)(int level, const char* format, va_list args, void* user);

/* What the HTTP function fills in. `error_message` and `body` must be heap
 * blocks from malloc (or NULL): vyn_config_http_response_free releases them. */
typedef struct vyn_config_http_response {
  int32_t status; /* HTTP status, 0 without an answer */
  char* error_message;
  uint8_t* body;
  size_t body_length;
} vyn_config_http_response;

/* Posts `body` to `url` and blocks until the answer is in, filling
 * `response`. The client always passes NULL headers and the number 2. */
typedef void (*vyn_config_http_function)(const char* url, void* headers, int number, const uint8_t* body,
                                         size_t body_length, vyn_config_http_response* response);

/* One entry of a package; the texts belong to the package. */
typedef struct vyn_config_s {
  char* type;
  int64_t version;
  char* content;
} vyn_config_s;

typedef struct vyn_config_package_s {
  char* opaque; /* the opaque token's text (the client IP), or NULL */
  vyn_config_s* configs;
  int count;
} vyn_config_package_s;

/* Called on the pull thread after every 2xx answer: `changed` is 1 when the
 * answer carried entries; `package` holds the whole current set and is
 * released by the client when the callback returns. */
typedef void (*vyn_config_changed_function)(int changed, int count, vyn_config_package_s* package, void* user);

typedef struct vyn_config_options_s vyn_config_options_s;
typedef struct vyn_config_manager vyn_config_manager;

/* ---- options ------------------------------------------------------------ */

/* Options with the defaults (agent type "rum", the default console logger)
 * and a new manager. NULL when memory fails. */
vyn_config_options_s* vyn_config_options_new(void);
/* The installed options live for the process and are not freed; options
 * that were never installed (vyn_config_init did not answer 0) are. */
void vyn_config_options_free(vyn_config_options_s* options);
/* Prefixes "https://" unless the text starts with "https://" or "http://". */
void vyn_config_options_set_endpoint(vyn_config_options_s* options, const char* endpoint);
void vyn_config_options_set_workspace(vyn_config_options_s* options, const char* workspace);
void vyn_config_options_set_service(vyn_config_options_s* options, const char* service);
void vyn_config_options_set_agent_type(vyn_config_options_s* options, const char* agent_type);
void vyn_config_options_set_instance_id(vyn_config_options_s* options, const char* instance_id);
/* Ignored for NULL. An empty path: no cache file at all (nothing is read
 * or written, and no default folder is made). */
void vyn_config_options_set_storage_path(vyn_config_options_s* options, const char* path);
void vyn_config_options_set_cache_path(vyn_config_options_s* options, const char* path);
/* Replaces the list of configuration types with copies. */
void vyn_config_options_set_config_type(vyn_config_options_s* options, const char* const* types, int count);
void vyn_config_options_set_http_function(vyn_config_options_s* options, vyn_config_http_function function);
/* The user pointer handed to the changed callback. */
void vyn_config_options_set_user_params(vyn_config_options_s* options, void* user);
void vyn_config_options_set_logger(vyn_config_options_s* options, vyn_config_logger_function logger, void* user);
void vyn_config_register_config_changed(vyn_config_options_s* options, vyn_config_changed_function callback);
void vyn_config_unregister_config_changed(vyn_config_options_s* options);

/* ---- lifecycle ---------------------------------------------------------- */

/* 0 success; 1 NULL options; -1 already initialised; 2 empty endpoint;
 * 3 empty workspace; 4 empty service; 5 empty agent type; 6 the default
 * storage folder (workspace/service/storage under the working folder)
 * cannot be made. */
VYN_NODISCARD int vyn_config_init(vyn_config_options_s* options);
void vyn_config_start(void);
/* Ends the pull thread (a pull in flight finishes first) and waits for it,
 * except when called on the pull thread itself. */
void vyn_config_stop(void);
/* Asks for a pull soon; does nothing unless started. Requests that arrive
 * before the pull thread takes the trigger give one pull. */
void vyn_config_request_now(void);

/* A package of copies of the current set (read from the cache file when no
 * pull has happened yet); answers the entry count, 0 (and *package NULL)
 * when there is nothing. `types` and `count` are not used. */
int vyn_config_get(const char* const* types, vyn_config_package_s** package, int count);
void vyn_config_free(vyn_config_s* configs, int count);
void vyn_config_package_free(vyn_config_package_s* package);

vyn_config_http_response* vyn_config_http_response_new(void);
void vyn_config_http_response_free(vyn_config_http_response* response);

/* ---- manager (used by the functions above) ------------------------------ */

vyn_config_manager* vyn_config_manager_new(void);
void vyn_config_manager_free(vyn_config_manager* manager);
void vyn_config_manager_init(vyn_config_manager* manager, vyn_config_options_s* options);
void vyn_config_manager_start(vyn_config_manager* manager);
void vyn_config_manager_stop(vyn_config_manager* manager);
void vyn_config_manager_update_now(vyn_config_manager* manager);
/* One pull, on the calling thread. */
void vyn_config_manager_pull_config(vyn_config_manager* manager);

struct vyn_config_base;
struct vyn_config_response;
/* Merges `answer` into `current`: an opaque in the answer replaces the
 * current one; when `changed`, each answer entry in order removes its type
 * (version -1; the set's last entry moves into its place), replaces it
 * (another version), keeps it (the same version) or is appended (a type the
 * set does not hold). */
void vyn_config_manager_merge_configs(int changed, struct vyn_config_base* current,
                                      const struct vyn_config_base* answer);

/* The installed options, taken under the options lock (recursive), and its
 * release. NULL (lock still taken) before vyn_config_init. */
vyn_config_options_s* vyn_config__options_lock(void);
void vyn_config__options_unlock(void);

/* Test only: stops the client, frees the installed options, its manager and
 * current set, and resets the sequence number, so the next
 * vyn_config_init() starts afresh. */
void vyn_config_TestOnlyReset(void);

#ifdef __cplusplus
}
#endif
