// Sender: sends each upload buffer to its end through the HTTP hook, maps
// the answer to a send class and sleeps out a class-specific back-off
// between attempts; re-stamps log times that drifted from the wall clock.
//
// Threads: one call of log_producer_send_fun() owns its parameter. The
// sender threads pop parameters from the manager's sender queue; with none,
// the flusher calls the send function itself.
#ifndef TARVO_C_PRODUCER_LOG_PRODUCER_SENDER_H
#define TARVO_C_PRODUCER_LOG_PRODUCER_SENDER_H

#include <cstdint>

#include "c_producer/src/log_api.h"
#include "c_producer/src/log_builder.h"
#include "c_producer/src/log_producer_manager.h"

#define LOG_PRODUCER_SEND_MAGIC_NUM 0x1b35487a

#define LOG_SEND_OK 0
#define LOG_SEND_NETWORK_ERROR 1
#define LOG_SEND_QUOTA_EXCEED 2
#define LOG_SEND_UNAUTHORIZED 3
#define LOG_SEND_SERVER_ERROR 4
#define LOG_SEND_DISCARD_ERROR 5
#define LOG_SEND_TIME_ERROR 6
#define LOG_SEND_PARAMETERS_ERROR 8

// Longest time a buffer keeps retrying one failure class (monotonic s).
#define LOG_SEND_GIVE_UP_SECONDS 86400

struct _log_producer_send_param {
  log_producer_config *producer_config;
  log_producer_manager *producer_manager;
  lz4_log_buf *log_buf;  // owned
  uint32_t magic_num;
  uint32_t builder_time;  // wall-clock seconds
  int64_t start_uuid;
  int64_t end_uuid;
};

// State of one send call for its buffer.
typedef struct _send_error_info {
  int32_t last_send_error;
  int32_t last_sleep_ms;
  int64_t first_error_time;  // monotonic seconds
} send_error_info;

// Takes ownership of log_buf; builder (may be null) gives time and uuids.
log_producer_send_param *create_log_producer_send_param(log_producer_config *producer_config,
                                                        log_producer_manager *producer_manager,
                                                        lz4_log_buf *log_buf,
                                                        log_group_builder *builder);
// Sends one buffer to its end and frees the buffer and the parameter.
void log_producer_send_fun(log_producer_send_param *send_param);
// The same, answering LOG_PRODUCER_OK.
log_producer_result log_producer_send_data(log_producer_send_param *send_param);
// Sender thread body.
void log_producer_send_thread(log_producer_manager *producer_manager);

int32_t ObxStatusToResult(post_log_result *result);
// Milliseconds to sleep before the next attempt, 0 when finished.
int32_t log_producer_on_send_done(log_producer_send_param *send_param, post_log_result *result,
                                  send_error_info *error_info);
// Re-stamps every log of a buffer with LOG_GET_TIME(); answers a new buffer
// in *out (owned by the caller) and 0, or -1 when the buffer could not be
// re-stamped (*out then stays null).
int _rebuild_time(lz4_log_buf *lz4_buf, lz4_log_buf **new_lz4_buf, int compressed);

#endif  // TARVO_C_PRODUCER_LOG_PRODUCER_SENDER_H
