// Result codes of the log upload client and the collector's error-code texts.
// Every producer function that can fail answers one of these codes; none of
// them throws.
#ifndef TARVO_C_PRODUCER_LOG_DEFINE_H
#define TARVO_C_PRODUCER_LOG_DEFINE_H

#include <stddef.h>
#include <stdint.h>

#include "tarvo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int log_producer_result;

TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_OK;                  // 0
TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_INVALID;             // 1
TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_WRITE_ERROR;         // 2
TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_DROP_ERROR;          // 3
TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_SEND_NETWORK_ERROR;  // 4
TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_SEND_QUOTA_ERROR;    // 5
TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_SEND_UNAUTHORIZED;   // 6
TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_SEND_SERVER_ERROR;   // 7
TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_SEND_DISCARD_ERROR;  // 8
TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_SEND_TIME_ERROR;     // 9
TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_SEND_EXIT_BUFFERED;  // 10
TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_PARAMETERS_INVALID;  // 11
TARVO_EXPORT extern const log_producer_result LOG_PRODUCER_PERSISTENT_ERROR;    // 99

TARVO_EXPORT extern const char *const LOGE_SERVER_BUSY;               // "ServerBusy"
TARVO_EXPORT extern const char *const LOGE_INTERNAL_SERVER_ERROR;     // "InternalServerError"
TARVO_EXPORT extern const char *const LOGE_UNAUTHORIZED;              // "Unauthorized"
TARVO_EXPORT extern const char *const LOGE_WRITE_QUOTA_EXCEED;        // "WriteQuotaExceed"
TARVO_EXPORT extern const char *const LOGE_SHARD_WRITE_QUOTA_EXCEED;  // "ShardWriteQuotaExceed"
TARVO_EXPORT extern const char *const LOGE_TIME_EXPIRED;              // "RequestTimeExpired"

// Send-done callback: the configuration's logstore, the result code, the
// raw and compressed lengths, the request id, the error message, the
// compressed bytes and the user pointer. Runs on the sending thread; the
// texts and bytes are valid only during the call.
typedef void (*log_producer_send_done_function)(const char *config_name,
                                                log_producer_result result, size_t log_bytes,
                                                size_t compressed_bytes, const char *req_id,
                                                const char *error_message,
                                                const unsigned char *raw_buffer,
                                                void *user_param);
// The persistence form of the callback, with the first and last log uuid.
typedef void (*log_producer_send_done_persistent_function)(
    const char *config_name, log_producer_result result, size_t log_bytes,
    size_t compressed_bytes, const char *req_id, const char *error_message,
    const unsigned char *raw_buffer, void *user_param, int64_t startId, int64_t endId);

// 1 for LOG_PRODUCER_OK, else 0.
TARVO_EXPORT int is_log_producer_result_ok(log_producer_result rst);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TARVO_C_PRODUCER_LOG_DEFINE_H
