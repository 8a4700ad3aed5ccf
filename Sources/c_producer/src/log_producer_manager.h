// log_producer_manager: the batching core of a producer.
//
// Callers' threads add logs to one open log group; a group is closed by
// size, count, age or an explicit flush and queued for the flusher thread,
// which adds the configured tags, topic, source and a pack id, encodes and
// compresses the group into an upload buffer and hands it to the sender
// (log_producer_sender.h). Once more than maxBufferBytes are buffered, adds
// are dropped.
//
// Cost on the adding thread: an add takes its log's room in the open group
// with the manager mutex held (the group's counts and every closing
// decision are made there) and writes the log after releasing it, so adders
// on many threads write side by side; a log in runs that neither closes the
// group nor finds it at its age limit takes its room by a compare-and-swap
// without the mutex. A pair-list add that finds the mutex free encodes in
// the group at once; one that finds it taken encodes into a per-thread
// scratch buffer first (the answers are those of encoding in the group).
// Whoever reads, moves or destroys a group that was open first waits for
// the writes into it still under way. A thread whose logs in runs land
// between other threads' logs writes them into a chunk of its own instead,
// and the flusher copies them into their room before it reads the group
// (the group's bytes are the same either way). A new group starts with the logs
// buffer of a group the flusher finished (up to two are kept), else with
// one the flusher allocated and backed ahead, else with one allocated for a
// whole group and backed at once, so a group does not grow by repeated
// reallocation and adders seldom take the page faults of fresh memory.
//
// Threads: the add functions may be called from any number of threads;
// destroy_log_producer_manager() must not run while others add. The flusher
// thread owns the send ring; sender threads only pop the sender queue.
// Lock order: the manager mutex, then a queue's own lock; drain_lock is
// taken with no other lock held, and only a queue's own lock under it.
// Ages and waits run on the monotonic clock (log_clock.h).
#ifndef TARVO_C_PRODUCER_LOG_PRODUCER_MANAGER_H
#define TARVO_C_PRODUCER_LOG_PRODUCER_MANAGER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/foundation/deferred_thread.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/mutex.h"
#include "c_producer/src/log_builder.h"
#include "c_producer/src/log_define.h"
#include "c_producer/src/log_producer_config.h"
#include "c_producer/src/log_queue.h"

struct _log_producer_send_param;
typedef struct _log_producer_send_param log_producer_send_param;

// Test aid: replaces the sender's back-off wait; receives the wanted sleep.
typedef void (*log_producer_backoff_sleeper)(void *user, int32_t sleep_ms);

typedef struct _log_producer_manager {
  // Constant after construction.
  log_producer_config *producer_config;
  // Set by destroy and by network recovery; read by the flusher and senders.
  std::atomic<int32_t> shutdown{0};
  std::atomic<int32_t> networkRecover{0};
  // Bytes held in memory; changed only under `lock`, read without it by the
  // budget test of an add.
  std::atomic<int64_t> totalBufferSize{0};
  log_queue *loggroup_queue = nullptr;     // closed groups for the flusher
  log_queue *sender_data_queue = nullptr;  // send parameters, with sender threads only
  // Made by the thread starter: the thread that creates the client does not
  // wait for new threads (the agent creates its client in the host's start).
  std::vector<plat::DeferredThread> send_threads;
  plat::DeferredThread flush_thread;
  plat::Mutex lock;
  std::condition_variable triger_cond;  // wakes the flusher
  // The open group (its opening time, monotonic s, is its opened_at).
  log_group_builder *builder GUARDED_BY(lock) = nullptr;
  // The open group while adds may take room in it without the mutex (set
  // and cleared with the mutex held), else null.
  std::atomic<log_group_builder *> shared_group{nullptr};
  bool flusher_wake GUARDED_BY(lock) = false;  // a group was queued / a pass requested
  // Logs buffers of groups the flusher finished, handed to the next groups
  // adds open (an empty slot holds none). Two, because the flusher may
  // still be on the last group when an add closes the next one.
  log_tag spare_logs[2] GUARDED_BY(lock) = {};
  // A logs buffer the flusher allocated, with its first pages mapped, for a
  // new group, for when no finished group's buffer is free (the adders then
  // fill memory already mapped instead of taking page faults under the
  // manager mutex). Prepared when the flusher takes a group while both
  // slots above are empty.
  log_tag ready_logs GUARDED_BY(lock) = {};
  // Logs bytes of the group the flusher took last: new logs buffers get
  // pages mapped in advance as far as that group went (see the source).
  std::atomic<uint32_t> last_group_logs_bytes{0};
  // Groups whose adders wrote logs aside that the flusher has not yet
  // copied into them (see the manager's source).
  std::atomic<int> aside_groups{0};
  // Constant after construction.
  log_sds source = nullptr;
  char *pack_prefix = nullptr;
  // Flusher thread only.
  uint32_t pack_index = 0;
  // Constant after construction (null in the agent).
  log_producer_send_done_function send_done_function = nullptr;
  void *user_param = nullptr;
  // The persistence callback: told of every log with a uuid that is sent,
  // given up or dropped (also with the manager mutex held, so it must take
  // no lock but a leaf lock of its own).
  log_producer_send_done_persistent_function uuid_send_done_function = nullptr;
  void *uuid_user_param = nullptr;
  // The send ring: written by the flusher only; counts are atomic so the
  // destroying thread can watch the ring drain.
  log_producer_send_param **send_param_queue = nullptr;
  uint64_t send_param_queue_size = 0;
  std::atomic<uint64_t> send_param_queue_read{0};
  std::atomic<uint64_t> send_param_queue_write{0};
  // Back-off waits end early on shutdown or network recovery.
  std::mutex sleep_lock;
  std::condition_variable sleep_cond;
  // Drain watch: destroy waits on drain_cond until the group queue, the
  // send ring and the sender queue are empty and the flusher is not moving
  // groups from the queue into the ring. Whoever empties a stage
  // notifies it while holding drain_lock: the flusher after each pass, a
  // sender after each pop (a buffer a sender took is tried at least once,
  // even when the destroy goes on meanwhile).
  plat::Mutex drain_lock;
  std::condition_variable drain_cond;
  bool flusher_serializing GUARDED_BY(drain_lock) = false;
  // The senders' warning of a failed send that will be retried: once a
  // minute with the count of those held back, however fast they retry.
  plat::RepeatedLog retry_warning;
  // Test aids.
  std::atomic<uint64_t> flush_passes{0};
  std::atomic<uint64_t> aside_logs_placed{0};  // logs written aside, counted by the flusher
  std::atomic<log_producer_backoff_sleeper> backoff_sleeper{nullptr};
  std::atomic<void *> backoff_sleeper_user{nullptr};
} log_producer_manager;

// Makes a manager with its queues and threads running, or null. The
// manager reads config but does not own it.
log_producer_manager *create_log_producer_manager(log_producer_config *producer_config);
// Flushes, drains for a bounded time, stops and joins the threads and frees
// everything; buffers left unsent are reported as LOG_PRODUCER_SEND_EXIT_BUFFERED.
void destroy_log_producer_manager(log_producer_manager *manager);

log_producer_result log_producer_manager_add_log_int32(
    log_producer_manager *manager, uint32_t logTime, int32_t pair_count, char **keys,
    const uint32_t *key_lens, char **values, const uint32_t *val_lens, int flush, int64_t uuid);
log_producer_result log_producer_manager_add_log(log_producer_manager *manager, uint32_t logTime,
                                                 int32_t pair_count, char **keys,
                                                 const size_t *key_lens, char **values,
                                                 const size_t *val_lens, int flush, int64_t uuid);
// The log in runs (log_builder.h's add_log_runs).
log_producer_result log_producer_manager_add_log_runs(log_producer_manager *manager,
                                                      uint32_t logTime, const log_pair_run *runs,
                                                      size_t run_count, int flush, int64_t uuid);
log_producer_result log_producer_manager_add_log_raw(log_producer_manager *manager, char *logBuf,
                                                     size_t logSize, int flush, int64_t uuid);
// As the raw form, for a log this process's own encoder just wrote (the
// disk store's add): its bytes are taken without the raw form's check.
log_producer_result log_producer_manager_add_log_encoded(log_producer_manager *manager, char *logBuf,
                                                         size_t logSize, int flush, int64_t uuid);
// The same in two steps, so that the disk store, which hands its logs over
// under its own lock (the manager must see the uuids in order), holds that
// lock only for the step that takes the log's place in the group:
//  - add, under the store's lock: as log_producer_manager_add_log_encoded,
//    except that where the log keeps the group open its bytes may be left
//    to copy (into room taken for them, which whoever reads the group
//    waits for);
//  - finish, after the store's lock: copies them, before `logBuf` changes
//    (or the store copies them into handoff->room itself, in the pass that
//    writes its record, and releases the room).
// Every add is finished, whatever it answered.
typedef struct _log_producer_encoded_handoff {
  char *room = nullptr;    // where the bytes are still to go, or null
  void *writer = nullptr;  // the adding thread's writer slot, while room is set
  ptrdiff_t room_after = 0;  // the group's bytes free after the room
} log_producer_encoded_handoff;
log_producer_result log_producer_manager_add_prepared(log_producer_manager *manager, char *logBuf,
                                                      size_t logSize, int flush, int64_t uuid,
                                                      log_producer_encoded_handoff *handoff);
void log_producer_manager_finish_prepared(log_producer_encoded_handoff *handoff, const char *logBuf,
                                          size_t logSize);
// The finish of an add whose `logSize` bytes the caller has copied into
// handoff->room itself.
void log_producer_manager_release_prepared(log_producer_encoded_handoff *handoff, size_t logSize);
log_producer_result log_producer_manager_add_log_with_array(
    log_producer_manager *manager, uint32_t logTime, size_t logItemCount,
    const char *logItemsBuf, const uint32_t *logItemsSize, int flush, int64_t uuid);
// Sends a copy of an already serialized buffer at once on the calling thread.
log_producer_result log_producer_manager_send_raw_buffer(log_producer_manager *manager,
                                                         size_t log_bytes,
                                                         size_t compressed_bytes,
                                                         const unsigned char *raw_buffer);

// Group-queue slots for a budget and a group size (the send ring and the
// sender queue have twice as many). Computed in 64 bits.
int32_t log_producer_group_queue_slots(int32_t maxBufferBytes, int32_t logBytesPerPackage);
// Writes the 16 upper-case hex digits of the pack-id prefix made from the
// logstore (or "default_logstore") and a nanosecond value into out[17].
void log_producer_make_pack_prefix(const char *logstore, long nanos, char out[17]);

// Tells a destroy that is draining to look again; senders call it after
// taking a buffer off the sender queue. Any thread, no lock held.
void log_producer_manager_notify_drain(log_producer_manager *manager);

// Test aids: replace the back-off wait; ask the flusher for a pass now;
// the number of logs in the open group (0 when none is open), counting
// those added without the mutex.
void log_producer_manager_set_backoff_sleeper_for_testing(log_producer_manager *manager,
                                                          log_producer_backoff_sleeper sleeper,
                                                          void *user);
void log_producer_manager_wake_flusher_for_testing(log_producer_manager *manager);
uint64_t log_producer_manager_open_logs_for_testing(log_producer_manager *manager);
// Test aid: how many logs adders wrote aside (into chunks of their own, see
// the manager's source) and the flusher copied into their groups so far.
uint64_t log_producer_manager_aside_logs_for_testing(log_producer_manager *manager);

#endif  // TARVO_C_PRODUCER_LOG_PRODUCER_MANAGER_H
