// The producer's HTTP request layer, its process-wide hooks and its own
// console logger.
//
// The producer has no network code: every request goes through one HTTP post
// hook that the host installs with log_set_http_post_func(). The hook slots
// are process-wide; set them before creating a producer. They are stored
// atomically, so changing them while senders run is safe (a sender uses the
// hook it read for the whole request).
//
// The producer's logger is a front end of the process's one logger
// (Platform/foundation/log_sink.h) with the module "producer": a message of
// at most 1019 bytes, its trailing newlines removed, is logged when its
// level is at most obx_log_get_level(), which reads the one threshold on
// this logger's scale (FATAL and ERROR are the logger's errors, TRACE its
// verbose lines; 4 until set: FATAL, ERROR and WARN print). The producer
// never writes to standard output.
#ifndef TARVO_C_PRODUCER_LOG_API_H
#define TARVO_C_PRODUCER_LOG_API_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "c_producer/src/log_define.h"
#include "c_producer/src/log_sds.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _log_producer_config;
struct _lz4_log_buf;

// Response record of the HTTP post hook, allocated by the caller. The hook
// sets both strings to heap strings (malloc; the caller frees them with
// free()); a hook that leaves one null is read as an empty string.
typedef struct _log_http_response {
  int32_t statusCode;  // may be set by the hook; the return value is used
  char *errorMessage;  // reason or the answer's body
  char *requestID;     // the collector's request id header
} log_http_response;

// HTTP post hook: URL, header strings ("name:value"), header count, body,
// body length, response record. Answers the HTTP status, or 0 or a negative
// number when no HTTP answer arrived. Runs on the calling sender thread and
// blocks it until the request ends; may be called from several threads.
typedef int32_t (*LOG_HTTP_POST_FUNCTION)(const char *url, char **header_array,
                                          int32_t header_count, const void *data,
                                          size_t data_len, log_http_response *response);
// Time hook: seconds since 1970.
typedef uint32_t (*LOG_GET_TIME_FUNCTION)(void);
// Header injection hooks of the signed request form.
typedef void (*log_http_header_inject_func)(struct _log_producer_config *config,
                                            char **src_headers, int32_t src_count,
                                            char **dest_headers, int32_t *dest_count);
typedef void (*log_http_header_release_inject_func)(struct _log_producer_config *config,
                                                    char **dest_headers, int32_t dest_count);

void log_set_http_post_func(LOG_HTTP_POST_FUNCTION f);
void log_set_get_time_unix_func(LOG_GET_TIME_FUNCTION f);
void log_set_http_header_inject_func(log_http_header_inject_func f);
void log_set_http_header_release_inject_func(log_http_header_release_inject_func f);

// Calls the HTTP hook; without one answers 506 and sets both response
// strings to empty heap strings. A null response record answers 0 (no
// answer) without calling the hook.
int32_t LOG_OS_HttpPost(const char *url, char **header_array, int32_t header_count,
                        const void *data, size_t data_len, log_http_response *response);
// Wall-clock seconds from the time hook, or the system clock.
uint32_t LOG_GET_TIME(void);

// Calls the inject / release hook when set; otherwise *dest_count stays 0.
void log_http_inject_headers(struct _log_producer_config *config, char **src_headers,
                             int32_t src_count, char **dest_headers, int32_t *dest_count);
void log_http_release_inject_headers(struct _log_producer_config *config,
                                     char **dest_headers, int32_t dest_count);

// Result of one request, made per request; release with
// post_log_result_destroy(). errorMessage is never null; requestID is null
// when the hook gave none.
typedef struct _post_log_result {
  int32_t statusCode;
  log_sds errorMessage;
  log_sds requestID;
} post_log_result;

void post_log_result_destroy(post_log_result *result);

// Options handed to the request forms on every attempt, copied from the
// configuration.
typedef struct _log_post_option {
  char *interface;
  int32_t connect_timeout;
  int32_t operation_timeout;
  int32_t compress_type;
  int32_t ntp_time_offset;
  int32_t using_https;
  int32_t mode;
  char *shardKey;
} log_post_option;

// The RUM request form: posts the buffer to the endpoint exactly as given,
// with the headers "x-log-apiversion:0.6.0", "x-log-compresstype:lz4" (only
// when compress_type is 1) and "x-log-bodyrawsize:<raw length>". A null or
// empty endpoint answers 405 without calling the hook. Answers a new result,
// or null only when memory is exhausted.
post_log_result *post_logs_from_lz4buf_rum(const char *endpoint, struct _lz4_log_buf *buffer,
                                           log_post_option *option);

// Header list: copies of the strings, in append order.
struct cur_slist {
  char *data;
  struct cur_slist *next;
};
// Appends a copy of text; a null list starts a new one. Answers the list's
// head, or null when the copy failed (the old list is then unchanged).
struct cur_slist *cur_slist_append(struct cur_slist *list, const char *text);
void cur_slist_free_all(struct cur_slist *list);

// RFC 822 date: "Thu, 01 Jan 1970 00:00:00 GMT" (29 characters). out must
// hold at least 30 bytes.
void qmt_rfc822_date(char *out, const struct tm *gmt);
// The RFC 822 date of LOG_GET_TIME() + offset seconds, into out (size bytes).
void get_now_time_str(char *out, int32_t size, int32_t time_offset);

// Logger. The source file, line and function are not part of the line.
void obx_log_format(int level, const char *file, int line, const char *function,
                    const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 5, 6)))
#endif
    ;
// Sets the one threshold: up to 3 errors only, 4 warnings, 5 info, 6 debug,
// 7 everything.
void obx_log_set_level(int level);
int obx_log_get_level(void);

// Process environment hooks.
int qmt_log_init(void);
void qmt_log_destroy(void);
log_producer_result log_producer_env_init(void);
void log_producer_env_destroy(void);

#define OBX_LOG_FATAL 2
#define OBX_LOG_ERROR 3
#define OBX_LOG_WARN 4
#define OBX_LOG_INFO 5
#define OBX_LOG_DEBUG 6
#define OBX_LOG_TRACE 7

#define obx_log_at(level, ...)                                           \
  do {                                                                   \
    if ((level) <= obx_log_get_level())                                  \
      obx_log_format((level), __FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)
#define obx_fatal_log(...) obx_log_at(OBX_LOG_FATAL, __VA_ARGS__)
#define obx_error_log(...) obx_log_at(OBX_LOG_ERROR, __VA_ARGS__)
#define obx_warn_log(...) obx_log_at(OBX_LOG_WARN, __VA_ARGS__)
#define obx_info_log(...) obx_log_at(OBX_LOG_INFO, __VA_ARGS__)
#define obx_debug_log(...) obx_log_at(OBX_LOG_DEBUG, __VA_ARGS__)
#define obx_trace_log(...) obx_log_at(OBX_LOG_TRACE, __VA_ARGS__)

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TARVO_C_PRODUCER_LOG_API_H
