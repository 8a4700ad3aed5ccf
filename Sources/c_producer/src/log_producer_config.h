// log_producer_config: the plain record that describes a producer (where
// logs go, how they are batched, how much may be buffered, how the sender
// behaves).
//
// Ownership: made by create_log_producer_config(); every string setter
// copies the caller's text (the caller keeps its own); create_log_producer()
// takes the record over and frees it at destroy_log_producer().
// Thread safety: fill the record on one thread before handing it to
// create_log_producer(); afterwards only the security triple may change,
// through log_producer_config_reset_security_token(), under
// securityTokenLock (made together with the record).
// A null record is ignored by every setter.
#ifndef TARVO_C_PRODUCER_LOG_PRODUCER_CONFIG_H
#define TARVO_C_PRODUCER_LOG_PRODUCER_CONFIG_H

#include <pthread.h>
#include <stdint.h>

// Named relative to this folder, like the other public headers of the
// upload client, so the installed copy (include/tarvo/producer/) finds it.
#include "log_sds.h"
#include "tarvo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _log_producer_config_tag {
  log_sds key;
  log_sds value;
} log_producer_config_tag;

typedef struct _log_producer_config {
  log_sds endpoint;
  log_sds project;
  log_sds logstore;
  log_sds accessKeyId;
  log_sds accessKey;
  log_sds securityToken;
  log_sds topic;
  log_sds source;
  log_sds isRum;
  pthread_mutex_t *securityTokenLock;  // guards the three fields above it
  log_producer_config_tag *tags;
  int32_t tagAllocSize;
  int32_t tagCount;
  int32_t sendThreadCount;
  int32_t packageTimeoutInMS;
  int32_t logCountPerPackage;
  int32_t logBytesPerPackage;
  int32_t maxBufferBytes;
  int32_t flushIntervalInMS;
  int32_t logQueuePopIntervalInMS;
  log_sds netInterface;
  int32_t connectTimeoutSec;
  int32_t sendTimeoutSec;
  int32_t destroyFlusherWaitTimeoutSec;
  int32_t destroySenderWaitTimeoutSec;
  int32_t compressType;
  int32_t ntpTimeOffset;
  int32_t using_https;
  int32_t usePersistent;
  log_sds persistentFilePath;
  int32_t maxPersistentLogCount;
  int32_t maxPersistentFileSize;
  int32_t maxPersistentFileCount;
  int32_t forceFlushDisk;
  int32_t maxLogDelayTime;
  int32_t dropDelayLog;
  int32_t dropUnauthorizedLog;
  int32_t callbackFromSenderThread;
  int32_t webTracking;
  int32_t mode;
  log_sds shardKey;
} log_producer_config;

// New record with the defaults, or null when out of memory.
TARVO_EXPORT log_producer_config *create_log_producer_config(void);
TARVO_EXPORT void destroy_log_producer_config(log_producer_config *config);

TARVO_EXPORT void log_producer_config_set_endpoint(log_producer_config *config,
                                                   const char *endpoint);
TARVO_EXPORT void log_producer_config_set_project(log_producer_config *config, const char *project);
TARVO_EXPORT void log_producer_config_set_logstore(log_producer_config *config,
                                                   const char *logstore);
TARVO_EXPORT void log_producer_config_set_access_id(log_producer_config *config,
                                                    const char *access_id);
TARVO_EXPORT void log_producer_config_set_access_key(log_producer_config *config,
                                                     const char *access_key);
TARVO_EXPORT void log_producer_config_reset_security_token(log_producer_config *config,
                                                           const char *access_id,
                                                           const char *access_secret,
                                                           const char *security_token);
// Copies the security triple under the lock into *access_id, *access_secret
// and *security_token (made when null, set to null when the field is null).
// The caller owns the copies.
TARVO_EXPORT void log_producer_config_get_security(log_producer_config *config, log_sds *access_id,
                                                   log_sds *access_secret, log_sds *security_token);
TARVO_EXPORT void log_producer_config_set_topic(log_producer_config *config, const char *topic);
TARVO_EXPORT void log_producer_config_set_source(log_producer_config *config, const char *source);
TARVO_EXPORT void log_producer_config_set_isRum(log_producer_config *config, const char *isRum);
TARVO_EXPORT void log_producer_config_add_tag(log_producer_config *config, const char *key,
                                              const char *value);
TARVO_EXPORT void log_producer_config_set_send_thread_count(log_producer_config *config,
                                                            int32_t thread_count);
TARVO_EXPORT void log_producer_config_set_packet_timeout(log_producer_config *config,
                                                         int32_t time_out_ms);
TARVO_EXPORT void log_producer_config_set_packet_log_count(log_producer_config *config,
                                                           int32_t log_count);
TARVO_EXPORT void log_producer_config_set_packet_log_bytes(log_producer_config *config,
                                                           int32_t log_bytes);
// Takes a 64-bit value; values above INT32_MAX are clamped to INT32_MAX.
TARVO_EXPORT void log_producer_config_set_max_buffer_limit(log_producer_config *config,
                                                           int64_t max_buffer_bytes);
TARVO_EXPORT void log_producer_config_set_flush_interval(log_producer_config *config,
                                                         int32_t flush_interval_ms);
TARVO_EXPORT void log_producer_config_set_log_queue_interval(log_producer_config *config,
                                                             int32_t log_queue_interval_ms);
TARVO_EXPORT void log_producer_config_set_net_interface(log_producer_config *config,
                                                        const char *net_interface);
TARVO_EXPORT void log_producer_config_set_connect_timeout_sec(log_producer_config *config,
                                                              int32_t connect_timeout_sec);
TARVO_EXPORT void log_producer_config_set_send_timeout_sec(log_producer_config *config,
                                                           int32_t send_timeout_sec);
TARVO_EXPORT void log_producer_config_set_destroy_flusher_wait_sec(
    log_producer_config *config, int32_t destroy_flusher_wait_sec);
TARVO_EXPORT void log_producer_config_set_destroy_sender_wait_sec(log_producer_config *config,
                                                                  int32_t destroy_sender_wait_sec);
TARVO_EXPORT void log_producer_config_set_compress_type(log_producer_config *config,
                                                        int32_t compress_type);
TARVO_EXPORT void log_producer_config_set_ntp_time_offset(log_producer_config *config,
                                                          int32_t ntp_time_offset);
TARVO_EXPORT void log_producer_config_set_using_http(log_producer_config *config,
                                                     int32_t using_https);
TARVO_EXPORT void log_producer_config_set_persistent(log_producer_config *config,
                                                     int32_t persistent);
TARVO_EXPORT void log_producer_config_set_persistent_file_path(log_producer_config *config,
                                                               const char *file_path);
TARVO_EXPORT void log_producer_config_set_persistent_max_log_count(log_producer_config *config,
                                                                   int32_t max_log_count);
TARVO_EXPORT void log_producer_config_set_persistent_max_file_size(log_producer_config *config,
                                                                   int32_t file_size);
TARVO_EXPORT void log_producer_config_set_persistent_max_file_count(log_producer_config *config,
                                                                    int32_t file_count);
TARVO_EXPORT void log_producer_config_set_persistent_force_flush(log_producer_config *config,
                                                                 int32_t force);
TARVO_EXPORT void log_producer_config_set_max_log_delay_time(log_producer_config *config,
                                                             int32_t max_log_delay_time);
TARVO_EXPORT void log_producer_config_set_drop_delay_log(log_producer_config *config,
                                                         int32_t drop_or_rewrite);
TARVO_EXPORT void log_producer_config_set_drop_unauthorized_log(log_producer_config *config,
                                                                int32_t drop_or_not);
TARVO_EXPORT void log_producer_config_set_callback_from_sender_thread(
    log_producer_config *config, int32_t callback_from_sender_thread);
TARVO_EXPORT void log_producer_config_set_use_webtracking(log_producer_config *config,
                                                          int32_t webtracking);
TARVO_EXPORT void log_producer_config_set_mode(log_producer_config *config, int32_t mode);
TARVO_EXPORT void log_producer_config_set_shardkey(log_producer_config *config,
                                                   const char *shardkey);

// 1 when usable, else 0 (with an ERROR log line).
TARVO_EXPORT int log_producer_config_is_valid(log_producer_config *config);
// 1 when usePersistent is non-zero.
TARVO_EXPORT int log_producer_persistent_config_is_enabled(log_producer_config *config);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TARVO_C_PRODUCER_LOG_PRODUCER_CONFIG_H
