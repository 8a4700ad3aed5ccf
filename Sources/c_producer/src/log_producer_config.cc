// Producer configuration record. See log_producer_config.h.
#include "c_producer/src/log_producer_config.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "c_producer/src/log_api.h"

namespace {

// Copies text into *field, reusing its buffer; a null text clears it.
void SetString(log_sds *field, const char *text) {
  // A null text frees the current buffer and leaves the field null, so the next non-null set
  // builds a fresh string with log_sdsnew.
  if (text == nullptr) {
    log_sdsfree(*field);
    *field = nullptr;
    return;
  }
  // An existing field is overwritten through log_sdscpy rather than freed and rebuilt. The
  // returned pointer replaces *field because the copy may move the buffer.
  log_sds updated = *field ? log_sdscpy(*field, text) : log_sdsnew(text);
  // On allocation failure *field keeps its earlier pointer and the setter only logs, so callers
  // get no error back.
  if (updated == nullptr) {
    obx_error_log("out of memory while setting a producer config string");
    return;
  }
  *field = updated;
}

// Copies a field into *out (made when null; null when the field is null).
void CopyOut(log_sds field, log_sds *out) {
  // A null destination means the caller does not want this value, so nothing is copied or freed.
  if (out == nullptr) return;
  // An unset field frees the caller's earlier copy and nulls it, so the caller can tell the field
  // is unset rather than holding an older value.
  if (field == nullptr) {
    log_sdsfree(*out);
    *out = nullptr;
    return;
  }
  // The copy goes by log_sdslen rather than to the first NUL, so the whole stored length is
  // carried over.
  log_sds updated = *out ? log_sdscpylen(*out, field, log_sdslen(field))
                         : log_sdsnewlen(field, log_sdslen(field));
  // If the copy cannot be allocated, *out is left as it was.
  if (updated != nullptr) *out = updated;
}

}  // namespace

extern "C" {

log_producer_config *create_log_producer_config(void) {
  // calloc zeroes every field, so all strings start null, the tag array starts empty, and every
  // field not set below starts at 0, including usePersistent, sendThreadCount and using_https.
  auto *config = static_cast<log_producer_config *>(std::calloc(1, sizeof(log_producer_config)));
  if (config == nullptr) return nullptr;
  // The security lock is made with the record, so a sender reading the
  // triple and a caller replacing it always share one lock.
  config->securityTokenLock = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
  // If malloc fails this frees a null pointer, which does nothing. If mutex init fails, the
  // uninitialised block is freed without being destroyed.
  if (config->securityTokenLock == nullptr ||
      pthread_mutex_init(config->securityTokenLock, nullptr) != 0) {
    std::free(config->securityTokenLock);
    std::free(config);
    return nullptr;
  }
  // The defaults in bytes and seconds: 3 * 1024 * 1024 = 3145728 bytes per package, 64 * 1024 *
  // 1024 = 67108864 bytes of buffer, and 7 * 24 * 3600 = 604800 seconds of allowed log delay.
  config->packageTimeoutInMS = 3000;
  config->logCountPerPackage = 2048;
  config->logBytesPerPackage = 3 * 1024 * 1024;
  config->maxBufferBytes = 64 * 1024 * 1024;
  config->flushIntervalInMS = 1000;
  config->logQueuePopIntervalInMS = 1000;
  config->connectTimeoutSec = 10;
  config->sendTimeoutSec = 15;
  config->destroyFlusherWaitTimeoutSec = 1;
  config->destroySenderWaitTimeoutSec = 1;
  // Compression defaults to 1, one of the only two values the compress-type setter accepts.
  config->compressType = 1;
  config->maxLogDelayTime = 7 * 24 * 3600;
  config->dropDelayLog = 1;
  config->dropUnauthorizedLog = 0;
  config->callbackFromSenderThread = 1;
  return config;
}

void destroy_log_producer_config(log_producer_config *config) {
  // A null record is ignored, matching the setters.
  if (config == nullptr) return;
  // This holds all twelve log_sds fields of the record; a new string field must be listed here or
  // its buffer is never freed.
  log_sds *strings[] = {&config->endpoint,    &config->project,        &config->logstore,
                        &config->accessKeyId, &config->accessKey,      &config->securityToken,
                        &config->topic,       &config->source,         &config->isRum,
                        &config->netInterface, &config->persistentFilePath, &config->shardKey};
  for (log_sds *s : strings) {
    log_sdsfree(*s);
    *s = nullptr;
  }
  // The lock is destroyed and freed only when present; create_log_producer_config never returns a
  // record without one.
  if (config->securityTokenLock != nullptr) {
    pthread_mutex_destroy(config->securityTokenLock);
    std::free(config->securityTokenLock);
  }
  // Only the first tagCount slots hold strings; the slots up to tagAllocSize were allocated but
  // never filled.
  for (int32_t i = 0; i < config->tagCount; ++i) {
    log_sdsfree(config->tags[i].key);
    log_sdsfree(config->tags[i].value);
  }
  std::free(config->tags);
  std::free(config);
}

// Each generated setter ignores a null record and clears the field when given a null value,
// through SetString.
#define TARVO_STRING_SETTER(name, field)                            \
  void name(log_producer_config *config, const char *value) {       \
    if (config == nullptr) return;                                  \
    SetString(&config->field, value);                               \
  }

TARVO_STRING_SETTER(log_producer_config_set_endpoint, endpoint)
TARVO_STRING_SETTER(log_producer_config_set_project, project)
TARVO_STRING_SETTER(log_producer_config_set_logstore, logstore)
TARVO_STRING_SETTER(log_producer_config_set_topic, topic)
TARVO_STRING_SETTER(log_producer_config_set_source, source)
TARVO_STRING_SETTER(log_producer_config_set_isRum, isRum)
TARVO_STRING_SETTER(log_producer_config_set_persistent_file_path, persistentFilePath)
TARVO_STRING_SETTER(log_producer_config_set_shardkey, shardKey)
#undef TARVO_STRING_SETTER

void log_producer_config_set_access_id(log_producer_config *config, const char *access_id) {
  if (config == nullptr) return;
  // The id is replaced under the same lock that log_producer_config_get_security takes, so a
  // reader never sees the string while it is being rewritten.
  pthread_mutex_lock(config->securityTokenLock);
  SetString(&config->accessKeyId, access_id);
  pthread_mutex_unlock(config->securityTokenLock);
}

void log_producer_config_set_access_key(log_producer_config *config, const char *access_key) {
  if (config == nullptr) return;
  pthread_mutex_lock(config->securityTokenLock);
  SetString(&config->accessKey, access_key);
  pthread_mutex_unlock(config->securityTokenLock);
}

void log_producer_config_set_net_interface(log_producer_config *config, const char *net_interface) {
  // Unlike the other string setters, a null value is ignored here, so this setter can never clear
  // netInterface.
  if (config == nullptr || net_interface == nullptr) return;
  SetString(&config->netInterface, net_interface);
}

void log_producer_config_reset_security_token(log_producer_config *config, const char *access_id,
                                              const char *access_secret,
                                              const char *security_token) {
  if (config == nullptr) return;
  // All three fields change inside one lock hold, so log_producer_config_get_security always
  // copies either the old triple or the new one, never a mix.
  pthread_mutex_lock(config->securityTokenLock);
  SetString(&config->accessKeyId, access_id);
  SetString(&config->accessKey, access_secret);
  SetString(&config->securityToken, security_token);
  pthread_mutex_unlock(config->securityTokenLock);
}

void log_producer_config_get_security(log_producer_config *config, log_sds *access_id,
                                      log_sds *access_secret, log_sds *security_token) {
  if (config == nullptr) return;
  // Each of the three outputs is handled on its own, so a caller may pass null for any field it
  // does not need.
  pthread_mutex_lock(config->securityTokenLock);
  CopyOut(config->accessKeyId, access_id);
  CopyOut(config->accessKey, access_secret);
  CopyOut(config->securityToken, security_token);
  pthread_mutex_unlock(config->securityTokenLock);
}

void log_producer_config_add_tag(log_producer_config *config, const char *key, const char *value) {
  if (config == nullptr || key == nullptr || value == nullptr) return;
  // The array grows only when full, doubling from 4: 4, 8, 16 and so on.
  if (config->tagCount == config->tagAllocSize) {
    int32_t cap = config->tagAllocSize == 0 ? 4 : config->tagAllocSize * 2;
    // Past INT32_MAX / 2 the doubled capacity would not fit in int32_t, so the tag is dropped
    // without a log line.
    if (config->tagAllocSize > INT32_MAX / 2) return;
    auto *tags = static_cast<log_producer_config_tag *>(
        std::realloc(config->tags, sizeof(log_producer_config_tag) * static_cast<size_t>(cap)));
    // On realloc failure the old array and tagCount stay unchanged.
    if (tags == nullptr) {
      obx_error_log("out of memory while adding a producer config tag");
      return;
    }
    config->tags = tags;
    config->tagAllocSize = cap;
  }
  // Both strings are built before the slot is written, so a failed allocation leaves tagCount and
  // the array as they were.
  log_sds k = log_sdsnew(key);
  log_sds v = log_sdsnew(value);
  if (k == nullptr || v == nullptr) {
    log_sdsfree(k);
    log_sdsfree(v);
    obx_error_log("out of memory while adding a producer config tag");
    return;
  }
  config->tags[config->tagCount].key = k;
  config->tags[config->tagCount].value = v;
  ++config->tagCount;
}

void log_producer_config_set_send_thread_count(log_producer_config *config, int32_t thread_count) {
  // Zero is accepted; a negative count is ignored and the earlier value stays.
  if (config == nullptr || thread_count < 0) return;
  config->sendThreadCount = thread_count;
}

void log_producer_config_set_packet_timeout(log_producer_config *config, int32_t time_out_ms) {
  if (config == nullptr || time_out_ms < 0) return;
  config->packageTimeoutInMS = time_out_ms;
}

void log_producer_config_set_packet_log_count(log_producer_config *config, int32_t log_count) {
  if (config == nullptr || log_count < 0) return;
  config->logCountPerPackage = log_count;
}

void log_producer_config_set_packet_log_bytes(log_producer_config *config, int32_t log_bytes) {
  if (config == nullptr || log_bytes < 0) return;
  config->logBytesPerPackage = log_bytes;
}

void log_producer_config_set_max_buffer_limit(log_producer_config *config, int64_t max_buffer_bytes) {
  // Negative budgets are ignored. For example, 5368709120 (5 GiB) is stored as INT32_MAX,
  // 2147483647.
  if (config == nullptr || max_buffer_bytes < 0) return;
  // The field is 32 bits wide: a larger budget is clamped rather than
  // wrapped into a small or negative one.
  config->maxBufferBytes =
      max_buffer_bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(max_buffer_bytes);
}

void log_producer_config_set_flush_interval(log_producer_config *config, int32_t flush_interval_ms) {
  // Values under 500 ms are ignored, so the interval keeps its earlier value (1000 by default).
  if (config == nullptr || flush_interval_ms < 500) return;
  config->flushIntervalInMS = flush_interval_ms;
}

void log_producer_config_set_log_queue_interval(log_producer_config *config,
                                                int32_t log_queue_interval_ms) {
  if (config == nullptr || log_queue_interval_ms < 500) return;
  config->logQueuePopIntervalInMS = log_queue_interval_ms;
}

void log_producer_config_set_connect_timeout_sec(log_producer_config *config, int32_t connect_timeout_sec) {
  // Zero and negative timeouts are ignored; the same rule holds for the three setters below.
  if (config == nullptr || connect_timeout_sec <= 0) return;
  config->connectTimeoutSec = connect_timeout_sec;
}

void log_producer_config_set_send_timeout_sec(log_producer_config *config, int32_t send_timeout_sec) {
  if (config == nullptr || send_timeout_sec <= 0) return;
  config->sendTimeoutSec = send_timeout_sec;
}

void log_producer_config_set_destroy_flusher_wait_sec(log_producer_config *config,
                                                      int32_t destroy_flusher_wait_sec) {
  if (config == nullptr || destroy_flusher_wait_sec <= 0) return;
  config->destroyFlusherWaitTimeoutSec = destroy_flusher_wait_sec;
}

void log_producer_config_set_destroy_sender_wait_sec(log_producer_config *config,
                                                     int32_t destroy_sender_wait_sec) {
  if (config == nullptr || destroy_sender_wait_sec <= 0) return;
  config->destroySenderWaitTimeoutSec = destroy_sender_wait_sec;
}

void log_producer_config_set_compress_type(log_producer_config *config, int32_t compress_type) {
  // Any value other than 0 or 1 is ignored.
  if (config == nullptr || (compress_type != 0 && compress_type != 1)) return;
  config->compressType = compress_type;
}

void log_producer_config_set_using_http(log_producer_config *config, int32_t using_https) {
  // Any non-negative value is stored as it is, not only 0 or 1.
  if (config == nullptr || using_https < 0) return;
  config->using_https = using_https;
}

// Unlike the setters above, these store any value, negative ones included, with no range check.
#define TARVO_INT_SETTER(name, field)                         \
  void name(log_producer_config *config, int32_t value) {     \
    if (config == nullptr) return;                            \
    config->field = value;                                    \
  }

TARVO_INT_SETTER(log_producer_config_set_ntp_time_offset, ntpTimeOffset)
TARVO_INT_SETTER(log_producer_config_set_persistent, usePersistent)
TARVO_INT_SETTER(log_producer_config_set_persistent_max_log_count, maxPersistentLogCount)
TARVO_INT_SETTER(log_producer_config_set_persistent_max_file_size, maxPersistentFileSize)
TARVO_INT_SETTER(log_producer_config_set_persistent_max_file_count, maxPersistentFileCount)
TARVO_INT_SETTER(log_producer_config_set_persistent_force_flush, forceFlushDisk)
TARVO_INT_SETTER(log_producer_config_set_max_log_delay_time, maxLogDelayTime)
TARVO_INT_SETTER(log_producer_config_set_drop_delay_log, dropDelayLog)
TARVO_INT_SETTER(log_producer_config_set_drop_unauthorized_log, dropUnauthorizedLog)
TARVO_INT_SETTER(log_producer_config_set_callback_from_sender_thread, callbackFromSenderThread)
TARVO_INT_SETTER(log_producer_config_set_use_webtracking, webTracking)
TARVO_INT_SETTER(log_producer_config_set_mode, mode)
#undef TARVO_INT_SETTER

int log_producer_config_is_valid(log_producer_config *config) {
  if (config == nullptr) {
    obx_error_log("invalid producer config");
    return 0;
  }
  // Neither line is a failure. The RUM form uses no project, logstore or
  // keys, so for it they are only details.
  const int params_level = config->isRum != nullptr ? OBX_LOG_DEBUG : OBX_LOG_ERROR;
  if (config->endpoint == nullptr || config->project == nullptr || config->logstore == nullptr) {
    obx_log_at(params_level, "invalid producer config destination params");
  }
  if (config->accessKey == nullptr || config->accessKeyId == nullptr) {
    obx_log_at(params_level, "invalid producer config authority params");
  }
  // Only negative values fail here; zero passes.
  if (config->packageTimeoutInMS < 0 || config->maxBufferBytes < 0 ||
      config->logCountPerPackage < 0 || config->logBytesPerPackage < 0) {
    obx_error_log("invalid producer config log merge and buffer params");
    return 0;
  }
  // Without persistence the record is valid at this point, whatever the persistent fields hold.
  if (config->usePersistent == 0) return 1;
  // Persistence needs a path and positive file count, log count and file size; any one missing
  // fails validation.
  if (config->persistentFilePath != nullptr && config->maxPersistentFileCount > 0 &&
      config->maxPersistentLogCount > 0 && config->maxPersistentFileSize > 0) {
    return 1;
  }
  obx_error_log("invalid producer persistent config params");
  return 0;
}

int log_producer_persistent_config_is_enabled(log_producer_config *config) {
  // A null record is logged and reported as not enabled.
  if (config == nullptr) {
    obx_error_log("invalid producer config");
    return 0;
  }
  return config->usePersistent != 0 ? 1 : 0;
}

}  // extern "C"
