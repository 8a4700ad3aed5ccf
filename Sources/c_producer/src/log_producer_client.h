// The producer's public function interface: create a producer from a
// configuration, add logs to it, signal a network recovery, destroy it.
//
// Ownership: create_log_producer() takes the configuration over (it is
// freed by destroy_log_producer()); when it answers null the caller keeps
// the configuration. Every add copies the caller's keys and values.
// Threads: the add functions may be called from any number of threads;
// destroy_log_producer() must not run while other threads add. After
// destroy the client pointer stays readable and every add on it answers
// LOG_PRODUCER_INVALID; the producer handle itself is freed.
// With usePersistent set, every add writes the log to the disk store
// (log_persistent_manager.h) before batching it and answers
// LOG_PRODUCER_OK only once its record is in the ring file (and synced,
// with forceFlushDisk); adds from several threads share one write (and one
// sync). Creating a producer replays what an earlier producer on the same
// path left unconfirmed.
#ifndef TARVO_C_PRODUCER_LOG_PRODUCER_CLIENT_H
#define TARVO_C_PRODUCER_LOG_PRODUCER_CLIENT_H

#include <stddef.h>
#include <stdint.h>

// The public headers of the upload client name each other relative to their
// own folder, so the installed copies (include/tarvo/producer/) find them.
#include "log_define.h"
#include "log_producer_config.h"
#include "tarvo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _log_producer_client {
  volatile int32_t valid_flag;  // 1 from creation until destroy; read atomically
  void *private_data;
} log_producer_client;

typedef struct _log_producer log_producer;

TARVO_EXPORT log_producer *create_log_producer(log_producer_config *config,
                                               log_producer_send_done_function send_done_function,
                                               void *user_param);
TARVO_EXPORT void destroy_log_producer(log_producer *producer);
TARVO_EXPORT log_producer_client *get_log_producer_client(log_producer *producer);

// Cuts a sender's back-off short: its next attempt starts at once.
TARVO_EXPORT void log_producer_client_network_recover(log_producer_client *client);

// Every add answers a result code: LOG_PRODUCER_OK when accepted,
// LOG_PRODUCER_DROP_ERROR when dropped (buffer budget, full queue, memory,
// size limit), LOG_PRODUCER_INVALID for a null or destroyed client or
// malformed input (null arrays with a count, null texts with a length,
// negative lengths, a malformed encoded log).
// NUL-terminated key, value, key, value ... (kv_count strings; an odd last
// one is ignored); time now; no flush.
TARVO_EXPORT log_producer_result log_producer_client_add_log(log_producer_client *client,
                                                             int32_t kv_count, ...);
TARVO_EXPORT log_producer_result log_producer_client_add_log_with_len(
    log_producer_client *client, int32_t pair_count, char **keys, size_t *key_lens, char **values,
    size_t *value_lens, int flush);
TARVO_EXPORT log_producer_result log_producer_client_add_log_with_len_int32(
    log_producer_client *client, int32_t pair_count, char **keys, int32_t *key_lens, char **values,
    int32_t *value_lens, int flush);
TARVO_EXPORT log_producer_result log_producer_client_add_log_with_len_time_int32(
    log_producer_client *client, uint32_t time_sec, int32_t pair_count, char **keys,
    int32_t *key_lens, char **values, int32_t *value_lens, int flush);
TARVO_EXPORT log_producer_result log_producer_client_add_log_with_array(
    log_producer_client *client, uint32_t logTime, size_t logItemCount, const char *logItemsBuf,
    const uint32_t *logItemsSize, int flush);
TARVO_EXPORT log_producer_result log_producer_client_add_log_raw(log_producer_client *client,
                                                                 char *logBuf, size_t logSize,
                                                                 int flush);
// Sends a copy of a whole serialized buffer at once on the calling thread.
TARVO_EXPORT log_producer_result
log_producer_client_add_raw_log_buffer(log_producer_client *client, size_t log_bytes,
                                       size_t compressed_bytes, const unsigned char *raw_buf);

#ifdef __cplusplus
}  // extern "C"

struct _log_producer_manager;
// Test aid: the manager behind a client (null for a null or destroyed one).
struct _log_producer_manager *log_producer_client_manager_for_testing(log_producer_client *client);
struct _log_persistent_manager;
// Test aid: the disk store behind a client (null without persistence).
struct _log_persistent_manager *log_producer_client_persistent_for_testing(
    log_producer_client *client);
#endif

#endif  // TARVO_C_PRODUCER_LOG_PRODUCER_CLIENT_H
