// Sender: status mapping, back-off and re-stamping. See log_producer_sender.h.
#include "c_producer/src/log_producer_sender.h"

#include <lz4.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Platform/foundation/mutex.h"
#include "c_producer/src/log_clock.h"
#include "c_producer/src/log_post_forms.h"
#include "c_producer/src/log_webtracking.h"

namespace {

// Turns a null string into an empty one, so the callbacks and the printf-style logs below never
// get a null pointer.
const char *S(const char *text) { return text ? text : ""; }

// Whole seconds on the monotonic clock, used to measure how long an error run has lasted before
// giving up.
int64_t SteadySeconds() { return obx::SteadyMillis() / 1000; }

// Reports one outcome to the plain callback and to the persistence callback, with the buffer's
// sizes, bytes and uuid range. With no buffer, sizes are 0 and data is null. Without a manager it
// does nothing.
void Notify(log_producer_send_param *param, log_producer_result result, const char *req_id,
            const char *message) {
  log_producer_manager *manager = param->producer_manager;
  if (manager == nullptr) return;
  const char *logstore = S(param->producer_config ? param->producer_config->logstore : nullptr);
  lz4_log_buf *buf = param->log_buf;
  size_t raw = buf ? static_cast<size_t>(buf->raw_length) : 0;
  size_t len = buf ? static_cast<size_t>(buf->length) : 0;
  const unsigned char *data = buf ? buf->data : nullptr;
  if (manager->send_done_function != nullptr) {
    manager->send_done_function(logstore, result, raw, len, S(req_id), S(message), data,
                                manager->user_param);
  }
  if (manager->uuid_send_done_function != nullptr) {
    manager->uuid_send_done_function(logstore, result, raw, len, S(req_id), S(message), data,
                                     manager->uuid_user_param, param->start_uuid, param->end_uuid);
  }
}

// Frees the buffer and then the param itself, so the param must not be touched after this.
void FreeParam(log_producer_send_param *param) {
  free_lz4_log_buf(param->log_buf);
  std::free(param);
}

// Waits out a back-off; ends early on shutdown or network recovery (the
// recovery flag is cleared when seen).
void BackoffSleep(log_producer_manager *manager, int32_t sleep_ms) {
  // A test sleeper replaces the whole wait. The recovery flag is still cleared afterwards.
  log_producer_backoff_sleeper sleeper = manager->backoff_sleeper.load();
  if (sleeper != nullptr) {
    sleeper(manager->backoff_sleeper_user.load(), sleep_ms);
  } else {
    std::unique_lock<std::mutex> lock(manager->sleep_lock);
    // The predicate makes the wait end early once shutdown or recovery is set. It also keeps a
    // spurious wakeup from cutting the back-off short.
    manager->sleep_cond.wait_for(lock, std::chrono::milliseconds(sleep_ms), [manager] {
      return manager->shutdown.load() != 0 || manager->networkRecover.load() != 0;
    });
  }
  // Cleared after every wait, so a recovery signal shortens only the waits under way when it
  // arrives.
  manager->networkRecover.store(0);
}

// Posts one attempt in the configured form: web tracking (the buffer
// converted to JSON; *converted gets the new buffer, freed by the caller),
// RUM, or signed with the security triple copied under its lock.
post_log_result *PostInForm(log_producer_config *config, lz4_log_buf *buffer,
                            log_post_option *option, lz4_log_buf **converted) {
  // If the JSON conversion fails (nonzero), the original protobuf buffer is posted unchanged. A
  // converted buffer is left in *converted for the caller to free.
  if (config->webTracking) {
    lz4_log_buf *body = buffer;
    if (pb_to_webtracking(buffer, converted, config->compressType == 1 ? 1 : 0) == 0) {
      body = *converted;
    }
    return post_logs_from_lz4buf_webtracking(config->endpoint, config->project, config->logstore,
                                             body, option);
  }
  // A non-null isRum selects the RUM form, which takes no project, logstore or credentials.
  if (config->isRum != nullptr) return post_logs_from_lz4buf_rum(config->endpoint, buffer, option);
  log_sds access_id = nullptr;
  log_sds access_key = nullptr;
  log_sds token = nullptr;
  // The credentials are copies taken under the config's lock. They are freed after the post
  // whatever it returned.
  log_producer_config_get_security(config, &access_id, &access_key, &token);
  post_log_result *result =
      post_logs_from_lz4buf_with_config(config, config->endpoint, config->project,
                                        config->logstore, access_id, access_key, token, buffer,
                                        option);
  log_sdsfree(access_id);
  log_sdsfree(access_key);
  log_sdsfree(token);
  return result;
}

}  // namespace

// calloc zeroes every field not set here. A builder supplies the group's time and uuid range;
// without one, the time is now and both uuids are -1.
log_producer_send_param *create_log_producer_send_param(log_producer_config *producer_config,
                                                        log_producer_manager *producer_manager,
                                                        lz4_log_buf *log_buf,
                                                        log_group_builder *builder) {
  auto *param = static_cast<log_producer_send_param *>(std::calloc(1, sizeof(log_producer_send_param)));
  if (param == nullptr) return nullptr;
  param->producer_config = producer_config;
  param->producer_manager = producer_manager;
  param->log_buf = log_buf;
  param->magic_num = LOG_PRODUCER_SEND_MAGIC_NUM;
  if (builder != nullptr) {
    param->builder_time = builder->builder_time;
    param->start_uuid = builder->start_uuid;
    param->end_uuid = builder->end_uuid;
  } else {
    param->builder_time = LOG_GET_TIME();
    param->start_uuid = -1;
    param->end_uuid = -1;
  }
  return param;
}

// Maps an HTTP answer to a send class. A null result or a status of 0 or less is a network error.
// 401 and 404 mean unauthorized, 403 and 429 mean quota, and 405 means parameters. Above 499, or
// with no request id, it is a server error. A remaining status whose message holds the
// time-expired code is a time error; anything else (e.g. 400 with a request id) is a discard.
int32_t ObxStatusToResult(post_log_result *result) {
  if (result == nullptr) return LOG_SEND_NETWORK_ERROR;
  int32_t status = result->statusCode;
  if (status >= 200 && status < 300) return LOG_SEND_OK;
  if (status <= 0) return LOG_SEND_NETWORK_ERROR;
  if (status == 401) return LOG_SEND_UNAUTHORIZED;
  // Too many requests is a quota answer too (with or without request id):
  // its longer back-off keeps every batch until the collector takes them.
  if (status == 403 || status == 429) return LOG_SEND_QUOTA_EXCEED;
  if (status == 404) return LOG_SEND_UNAUTHORIZED;
  if (status == 405) return LOG_SEND_PARAMETERS_ERROR;
  if (status > 499 || result->requestID == nullptr) return LOG_SEND_SERVER_ERROR;
  if (result->errorMessage != nullptr &&
      std::string_view(result->errorMessage, log_sdslen(result->errorMessage))
              .find(LOGE_TIME_EXPIRED) != std::string_view::npos) {
    return LOG_SEND_TIME_ERROR;
  }
  return LOG_SEND_DISCARD_ERROR;
}

int32_t log_producer_on_send_done(log_producer_send_param *send_param, post_log_result *result,
                                  send_error_info *error_info) {
  log_producer_manager *manager = send_param->producer_manager;
  log_producer_config *config = send_param->producer_config;
  int32_t code = ObxStatusToResult(result);
  const char *req_id = result ? result->requestID : nullptr;
  const char *message = result ? result->errorMessage : nullptr;
  // Every attempt, retried or not, is reported before any retry decision. A dropped buffer is
  // therefore reported twice: once here and once as a drop below.
  Notify(send_param, code == LOG_SEND_OK ? LOG_PRODUCER_OK : code + 3, req_id, message);
  // Unless the config drops unauthorized logs, an unauthorized answer is retried like a server
  // error.
  if (code == LOG_SEND_UNAUTHORIZED && !config->dropUnauthorizedLog) code = LOG_SEND_SERVER_ERROR;

  lz4_log_buf *buf = send_param->log_buf;
  const int buf_len = static_cast<int>(buf->length);
  const int raw_len = static_cast<int>(buf->raw_length);
  const int status = result ? result->statusCode : 0;
  int64_t now = SteadySeconds();

  // Retry classes with a doubling back-off; each gives up once more than a
  // day has passed since its first error.
  struct Backoff {
    int32_t state;
    int32_t first_ms;
    int32_t double_while;
    const char *what;
  };
  const Backoff *backoff = nullptr;
  static const Backoff kNetwork{LOG_SEND_NETWORK_ERROR, 300, 2999, "network"};
  static const Backoff kQuota{LOG_SEND_QUOTA_EXCEED, 500, 9999, "quota"};
  static const Backoff kParams{LOG_SEND_PARAMETERS_ERROR, 300, 2999, "parameters"};
  // Server errors share the network class and its state value, so alternating network and server
  // errors continue one back-off run.
  if (code == LOG_SEND_NETWORK_ERROR || code == LOG_SEND_SERVER_ERROR) backoff = &kNetwork;
  if (code == LOG_SEND_QUOTA_EXCEED) backoff = &kQuota;
  if (code == LOG_SEND_PARAMETERS_ERROR) backoff = &kParams;

  bool give_up = false;
  if (backoff != nullptr) {
    // The same class as the previous attempt doubles the sleep and keeps the run's start time. A
    // new class restarts the sleep at first_ms and restarts the give-up clock.
    if (error_info->last_send_error == backoff->state) {
      if (error_info->last_sleep_ms <= backoff->double_while) error_info->last_sleep_ms *= 2;
      if (now - error_info->first_error_time > LOG_SEND_GIVE_UP_SECONDS) give_up = true;
    } else {
      error_info->last_send_error = backoff->state;
      error_info->last_sleep_ms = backoff->first_ms;
      error_info->first_error_time = now;
    }
    if (!give_up) {
      // Without a manager, every retry is warned. With one, warnings go through the manager's
      // repeated-log limiter, and only when the warn level is on.
      if (manager == nullptr) {
        obx_warn_log("[sender] send %s error, project : %s, logstore : %s, buffer len : %d, raw len : %d, code : %d, error msg : %s",
                     backoff->what, S(config->project), S(config->logstore), buf_len, raw_len, status, S(message));
      } else if (obx_log_get_level() >= OBX_LOG_WARN) {
        manager->retry_warning.Logf(
            plat::LogLevel::kWarn, "producer",
            "[sender] send %s error, project : %s, logstore : %s, buffer len : %d, raw len : %d, code : %d, error msg : %s",
            backoff->what, S(config->project), S(config->logstore), buf_len, raw_len, status, S(message));
      }
      // A positive answer is the sleep in ms before the caller's next attempt.
      return error_info->last_sleep_ms;
    }
  } else if (code == LOG_SEND_TIME_ERROR) {
    // Re-stamped and retried every 500 ms, but not for ever: one bad clock
    // must not hold up every later upload.
    if (error_info->last_send_error != LOG_SEND_TIME_ERROR) {
      error_info->first_error_time = now;
    } else if (now - error_info->first_error_time > LOG_SEND_GIVE_UP_SECONDS) {
      give_up = true;
    }
    if (!give_up) {
      error_info->last_send_error = LOG_SEND_TIME_ERROR;
      error_info->last_sleep_ms = 500;
      return 500;
    }
  }

  // Read only for the warning below.
  const int64_t total = manager ? manager->totalBufferSize.load() : 0;
  if (code != LOG_SEND_OK) {
    // A discard-class answer after an attempt that left no error state gets one retry after 300
    // ms. A second discard, or a discard following a network, quota or parameter run, falls
    // through to the drop. A class that gave up also falls through, because its state is not OK.
    if (error_info->last_send_error == LOG_SEND_OK) {
      error_info->last_send_error = LOG_SEND_DISCARD_ERROR;
      error_info->last_sleep_ms = 300;
      error_info->first_error_time = now;
      obx_warn_log("[sender] send fail, the error is discard data, retry once, project : %s, logstore : %s, buffer len : %d, raw len : %d, total buffer : %d,code : %d, error msg : %s",
                   S(config->project), S(config->logstore), buf_len, raw_len,
                   static_cast<int>(total), status, S(message));
      return 300;
    }
  }

  // Reached only on a final outcome, sent or dropped. The buffer's bytes leave the budget under
  // the manager mutex, the only place totalBufferSize may change.
  if (manager != nullptr) {
    plat::MutexLock lock(manager->lock);
    manager->totalBufferSize.fetch_sub(static_cast<int64_t>(buf->length));
  }
  const int total_after = manager ? static_cast<int>(manager->totalBufferSize.load()) : 0;
  if (code != LOG_SEND_OK) {
    obx_warn_log("[sender] send fail, discard data, project : %s, logstore : %s, buffer len : %d, raw len : %d, total buffer : %d,code : %d, error msg : %s",
                 S(config->project), S(config->logstore), buf_len, raw_len, total_after, status,
                 S(message));
    // The drop notification carries the last answer's request id and message.
    Notify(send_param, LOG_PRODUCER_DROP_ERROR, req_id, message);
  } else {
    obx_debug_log("[sender] send success, project : %s, logstore : %s, buffer len : %d, raw len : %d, total buffer : %d,code : %d, error msg : %s",
                  S(config->project), S(config->logstore), buf_len, raw_len, total_after, status,
                  S(message));
  }
  // Zero means the buffer is finished; the caller frees the param.
  return 0;
}

// Makes a new buffer whose log times are now: it decompresses (or copies) the raw bytes, rewrites
// the times and recompresses. The input buffer is left untouched. On any failure it answers -1
// with *new_lz4_buf null.
int _rebuild_time(lz4_log_buf *lz4_buf, lz4_log_buf **new_lz4_buf, int compressed) {
  obx_debug_log("[sender] rebuild log.");
  if (new_lz4_buf == nullptr) return -1;
  *new_lz4_buf = nullptr;
  // These bounds keep both lengths within the int range the LZ4 calls take. An empty raw buffer is
  // refused too.
  if (lz4_buf == nullptr || lz4_buf->raw_length == 0 ||
      lz4_buf->raw_length > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE) ||
      lz4_buf->length > static_cast<uint64_t>(INT_MAX)) {
    return -1;
  }
  const int raw_len = static_cast<int>(lz4_buf->raw_length);
  char *raw = static_cast<char *>(std::malloc(static_cast<size_t>(raw_len)));
  if (raw == nullptr) return -1;
  if (compressed) {
    // Anything but exactly the recorded raw length is a failure.
    int n = LZ4_decompress_safe(reinterpret_cast<const char *>(lz4_buf->data), raw,
                                static_cast<int>(lz4_buf->length), raw_len);
    if (n != raw_len) {
      obx_fatal_log("[sender] LOG_LZ4_decompress_safe error");
      std::free(raw);
      return -1;
    }
  } else {
    // An uncompressed buffer must hold exactly its raw bytes, or the copy below would read the
    // wrong amount.
    if (lz4_buf->length != lz4_buf->raw_length) {
      obx_fatal_log("[sender] plain buffer length differs from its raw length");
      std::free(raw);
      return -1;
    }
    std::memcpy(raw, lz4_buf->data, static_cast<size_t>(raw_len));
  }
  // Works on the private raw copy, so a failure later leaves the caller's buffer intact.
  fix_log_group_time(raw, static_cast<size_t>(raw_len), LOG_GET_TIME());

  lz4_log_buf *out = nullptr;
  if (compressed) {
    int bound = LZ4_compressBound(raw_len);
    // The header is followed by room for the worst-case compressed size, written through the
    // trailing data member.
    out = static_cast<lz4_log_buf *>(std::malloc(sizeof(lz4_log_buf) + static_cast<size_t>(bound)));
    // A failed allocation is folded into n = 0, so one check covers both it and a compression
    // failure.
    int n = out ? LZ4_compress_default(raw, reinterpret_cast<char *>(out->data), raw_len, bound) : 0;
    if (n <= 0) {
      obx_fatal_log("[sender] LOG_LZ4_compress_default error");
      std::free(out);
      std::free(raw);
      return -1;
    }
    out->length = static_cast<uint64_t>(n);
  } else {
    out = static_cast<lz4_log_buf *>(std::malloc(sizeof(lz4_log_buf) + static_cast<size_t>(raw_len)));
    if (out == nullptr) {
      std::free(raw);
      return -1;
    }
    std::memcpy(out->data, raw, static_cast<size_t>(raw_len));
    out->length = static_cast<uint64_t>(raw_len);
  }
  out->raw_length = static_cast<uint64_t>(raw_len);
  std::free(raw);
  *new_lz4_buf = out;
  return 0;
}

namespace {

// Sends one buffer, retrying until it is done or a destroy begins. With
// `try_once` the first attempt is made even when the destroy already
// began: a sender thread that took the buffer off the queue let the
// draining destroy go on, and the buffer must not be left untried.
void SendBuffer(log_producer_send_param *send_param, bool try_once) {
  // Owns send_param: every path that reaches the attempt loop frees it.
  obx_debug_log("[sender] start send log data.");
  if (send_param == nullptr) return;
  // A param without the magic number is reported to both callbacks with no data and uuids of -1,
  // and is not otherwise used.
  if (send_param->magic_num != LOG_PRODUCER_SEND_MAGIC_NUM) {
    obx_fatal_log("[sender] invalid send param, magic num not found, num 0x%x",
                  send_param->magic_num);
    if (send_param->producer_manager != nullptr) {
      log_producer_manager *manager = send_param->producer_manager;
      if (manager->send_done_function != nullptr) {
        manager->send_done_function("", LOG_PRODUCER_INVALID, 0, 0, "",
                                    "invalid send param, magic num not found", nullptr,
                                    manager->user_param);
      }
      if (manager->uuid_send_done_function != nullptr) {
        manager->uuid_send_done_function("", LOG_PRODUCER_INVALID, 0, 0, "",
                                         "invalid send param, magic num not found", nullptr,
                                         manager->uuid_user_param, -1, -1);
      }
    }
    return;
  }
  log_producer_manager *manager = send_param->producer_manager;
  log_producer_config *config = send_param->producer_config;
  // An incomplete param is freed without notifying anyone.
  if (manager == nullptr || config == nullptr || send_param->log_buf == nullptr) {
    obx_error_log("[sender] send param without manager, config or buffer");
    FreeParam(send_param);
    return;
  }

  // Built once and shared by every attempt of this buffer.
  log_post_option option{};
  option.interface = config->netInterface;
  option.connect_timeout = config->connectTimeoutSec;
  option.operation_timeout = config->sendTimeoutSec;
  option.compress_type = config->compressType;
  option.ntp_time_offset = config->ntpTimeOffset;
  option.using_https = config->using_https;
  option.mode = config->mode;
  option.shardKey = config->shardKey;

  // Back-off and give-up state is per buffer, so each buffer starts with a fresh back-off.
  send_error_info error_info{};
  lz4_log_buf *converted = nullptr;  // the web-tracking body of one attempt
  // Example: shutdown is already set and try_once is true. One attempt is made; if it needs a
  // retry, BackoffSleep returns at once on the shutdown predicate, and the loop exits to the
  // exit-buffered path.
  for (bool first = true; (first && try_once) || manager->shutdown.load() == 0; first = false) {
    uint32_t now = LOG_GET_TIME();
    lz4_log_buf *attempt_buf = send_param->log_buf;
    lz4_log_buf *rebuilt = nullptr;
    // More than 600 s of drift either way, or a previous time error, re-stamps a copy.
    // builder_time is reset even if the rebuild fails, in which case the original buffer is
    // posted.
    int64_t drift = static_cast<int64_t>(now) - static_cast<int64_t>(send_param->builder_time);
    if (drift > 600 || drift < -600 || error_info.last_send_error == LOG_SEND_TIME_ERROR) {
      if (_rebuild_time(send_param->log_buf, &rebuilt, config->compressType == 1 ? 1 : 0) == 0) {
        attempt_buf = rebuilt;
      }
      send_param->builder_time = now;
    }
    post_log_result *result = PostInForm(config, attempt_buf, &option, &converted);
    // A null answer is judged as status 0, i.e. a network error.
    post_log_result no_answer{0, nullptr, nullptr};
    post_log_result *judged = result ? result : &no_answer;
    obx_debug_log("[sender] send data result: statusCode: %d, errorMessage: %s, requestID :%s",
                  judged->statusCode, S(judged->errorMessage), S(judged->requestID));
    int32_t sleep_ms = log_producer_on_send_done(send_param, judged, &error_info);
    post_log_result_destroy(result);
    // The attempt's own buffers are freed each time. The original stays in send_param for the next
    // attempt.
    free_lz4_log_buf(rebuilt);
    free_lz4_log_buf(converted);
    converted = nullptr;
    // Here on_send_done has already released the budget and sent any drop notification.
    if (sleep_ms <= 0) {
      FreeParam(send_param);
      return;
    }
    BackoffSleep(manager, sleep_ms);
  }

  // Reached only when shutdown ended the retries. The buffer's bytes leave the budget and it is
  // reported as unsent.
  obx_info_log("[sender] send fail but shutdown signal received, force exit");
  {
    plat::MutexLock lock(manager->lock);
    manager->totalBufferSize.fetch_sub(static_cast<int64_t>(send_param->log_buf->length));
  }
  Notify(send_param, LOG_PRODUCER_SEND_EXIT_BUFFERED,
         nullptr, "producer is being destroyed, producer has no time to send this buffer out");
  FreeParam(send_param);
}

}  // namespace

// Without try_once, a call after shutdown has begun makes no attempt and goes straight to the
// exit-buffered report.
void log_producer_send_fun(log_producer_send_param *send_param) { SendBuffer(send_param, false); }

// Always answers OK; the real outcome reaches the caller only through the callbacks.
log_producer_result log_producer_send_data(log_producer_send_param *send_param) {
  log_producer_send_fun(send_param);
  return LOG_PRODUCER_OK;
}

void log_producer_send_thread(log_producer_manager *producer_manager) {
  if (producer_manager == nullptr || producer_manager->sender_data_queue == nullptr) return;
  while (producer_manager->shutdown.load() == 0) {
    // The pop waits at most logQueuePopIntervalInMS, so shutdown is checked at least that often. A
    // null is such a timeout.
    auto *param = static_cast<log_producer_send_param *>(log_queue_pop(
        producer_manager->sender_data_queue, producer_manager->producer_config->logQueuePopIntervalInMS));
    if (param == nullptr) continue;
    // Tells a draining destroy the queue shrank before sending. try_once then guarantees the taken
    // buffer gets at least one attempt.
    log_producer_manager_notify_drain(producer_manager);
    SendBuffer(param, true);
  }
}
