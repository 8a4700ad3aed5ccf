// log_persistent_manager: the producer's disk persistence.
//
// With usePersistent set, every log is encoded, given the next uuid and
// written as one record into a ring of fixed-size files
// ("<persistentFilePath>_000", "_001", ...) before it is batched; a
// checkpoint of what the collector has confirmed is appended to
// "<persistentFilePath>.idx" (rewritten through ".idx.bak" every 1024
// records). When a producer is created, the records after the checkpoint
// are replayed into its manager, so logs not yet delivered survive a
// restart or a killed process.
//
// Durability: a record is in the files once the writer thread has written
// it, normally moments after its add (log_persistent_manager_sync_for_testing
// waits for it); a process killed before that loses the records still in
// memory. A power loss also loses what the system had not synced, unless
// forceFlushDisk syncs every write.
//
// Record: 32-byte little-endian header (magic 0xf7216a5b76df67f5, uuid,
// length, a 64-bit check of uuid, length and body), then the encoded Log.
// Checkpoint: 96 bytes (three zero words, start offset, now offset, start
// uuid, now uuid, check sum of those four, four zero words).
//
// Threads and locks:
//  - `lock` is the store's lock; the client takes it before the manager
//    mutex. An add encodes its log in a builder of its own thread without
//    the lock, then under it appends the record to an in-memory pending
//    area and hands the log to the manager; it never touches a file.
//  - One writer thread per store owns the ring and the index file: it
//    writes the pending records in passes of at most 16 chunks (4 MiB),
//    syncs each pass when forceFlushDisk is set, moves the checkpoint
//    forward over confirmed uuids and removes ring files wholly before the
//    checkpoint. It takes `lock` only to take pending chunks, to give
//    written chunks back for reuse and to read the offset table.
//  - on_log_persistent_manager_send_done_uuid() takes only `confirm_lock`
//    and then `wake_lock`, both leaf locks: it may be called from a sender
//    thread and from a thread that holds the store's lock and the manager
//    mutex (a refused add).
//    Confirmations may arrive in any order (several senders, groups dropped
//    while older ones are in flight); the checkpoint moves over the longest
//    run of confirmed uuids, and confirmations below it are ignored.
// Files are created 0600.
#ifndef TARVO_C_PRODUCER_LOG_PERSISTENT_MANAGER_H
#define TARVO_C_PRODUCER_LOG_PERSISTENT_MANAGER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "c_producer/src/log_builder.h"
#include "c_producer/src/log_define.h"
#include "c_producer/src/log_persistent_record.h"
#include "c_producer/src/log_producer_config.h"

struct _log_producer_manager;

#define LOG_PERSISTENT_MAX_UUID_JUMP 1048576
#define LOG_PERSISTENT_INDEX_MAX_SIZE 98304

// ---- ring file -------------------------------------------------------------
// Ring offsets grow without end; offset o lies in file (o / file_size) %
// file_count at position o % file_size. Thread safety: none; the owner
// (recovery at creation, then the writer thread) serialises every call.
typedef struct _log_ring_file {
  std::string base_path;
  int32_t file_count = 0;
  int32_t file_size = 0;
  int32_t sync_write = 0;
  int32_t now_file_index = -1;  // file of the open descriptor
  int64_t now_offset = 0;       // ring offset the open descriptor is at
  int fd = -1;
  bool fd_writable = false;
  bool *file_removed = nullptr;
  bool *file_use_flags = nullptr;  // scratch of log_ring_file_clean
} log_ring_file;

log_ring_file *log_ring_file_open(const char *path, int32_t file_count, int32_t file_size,
                                  int32_t sync_write);
// Writes the buffers back to back at `offset`, overwriting in place (a file
// is never truncated: its bytes after the write may still be needed).
// Answers the bytes written or -1.
int64_t log_ring_file_write(log_ring_file *ring, int64_t offset, int buffer_count,
                            const void *const *buffers, const size_t *lengths);
int64_t log_ring_file_write_single(log_ring_file *ring, int64_t offset, const void *buffer,
                                   size_t length);
// Reads up to `length` bytes at `offset`: the bytes read, 0 at the end of
// the data or for a missing file, -1 on error.
int64_t log_ring_file_read(log_ring_file *ring, int64_t offset, void *buffer, size_t length);
// fsync of the open file: 0, or -1.
int log_ring_file_flush(log_ring_file *ring);
// Removes the files wholly before new_start that the ring does not use.
int log_ring_file_clean(log_ring_file *ring, int64_t old_start, int64_t new_start);
void log_ring_file_remove_file(log_ring_file *ring, int32_t index);
int log_ring_file_open_fd(log_ring_file *ring, int64_t offset, int32_t file_index,
                          int64_t file_position, bool for_write);
void log_ring_file_close(log_ring_file *ring);

// ---- checkpoint ------------------------------------------------------------
typedef struct _log_persistent_checkpoint {
  int64_t reserved0 = 0;
  int64_t reserved1 = 0;
  int64_t reserved2 = 0;
  int64_t start_file_offset = 0;
  int64_t now_file_offset = 0;
  int64_t start_log_uuid = 0;
  int64_t now_log_uuid = 0;
  int64_t check_sum = 0;
  int64_t reserved3[4] = {0, 0, 0, 0};
} log_persistent_checkpoint;
static_assert(sizeof(log_persistent_checkpoint) == 96, "checkpoint record is 96 bytes");

// The wrapping sum of the four fields before check_sum.
int64_t log_persistent_checkpoint_sum(const log_persistent_checkpoint *checkpoint);

// ---- store -----------------------------------------------------------------
// Whole records queued for the writer, in ring order.
struct log_persistent_chunk {
  std::string bytes;
  int64_t end_uuid = 0;  // the uuid after its last record
};

typedef struct _log_persistent_manager {
  // Constant after construction.
  log_producer_config *config = nullptr;
  std::string index_path;  // persistentFilePath + ".idx"

  // The store's lock (taken by the client before the manager mutex).
  plat::Mutex lock;
  // Logical state: the now offset and uuid include the pending records.
  log_persistent_checkpoint checkpoint GUARDED_BY(lock);
  // Offset just after each log not yet confirmed, indexed by uuid %
  // maxPersistentLogCount.
  int64_t *in_buffer_log_offsets GUARDED_BY(lock) = nullptr;
  std::deque<log_persistent_chunk> pending GUARDED_BY(lock);  // records not yet written
  int64_t pending_size GUARDED_BY(lock) = 0;              // their bytes
  std::vector<std::string> spare_chunks GUARDED_BY(lock);  // written chunks for reuse
  int64_t pending_offset GUARDED_BY(lock) = 0;            // ring offset of pending[0]

  // Set when the store is found inconsistent; the client then bypasses it.
  std::atomic<bool> is_invalid{false};
  // The next uuid an add will take, for the range check of confirmations.
  std::atomic<int64_t> now_log_uuid_hint{0};

  // Confirmations not yet applied, as first uuid -> last uuid.
  plat::Mutex confirm_lock;
  std::map<int64_t, int64_t> confirmed GUARDED_BY(confirm_lock);

  // Wakes the writer.
  std::mutex wake_lock;
  std::condition_variable wake_cond;
  bool wake = false;      // guarded by wake_lock
  std::atomic<bool> writer_waiting{false};
  std::atomic<int64_t> pending_bytes{0};  // size of `pending`, set under lock
  bool shutdown = false;  // guarded by wake_lock
  std::condition_variable idle_cond;
  uint64_t write_passes = 0;  // passes started; guarded by wake_lock
  uint64_t passes_done = 0;   // guarded by wake_lock
  std::thread writer;

  // Writer thread only (recovery before it starts).
  std::vector<log_persistent_chunk> batch;  // the chunks being written
  log_ring_file *ring = nullptr;
  int index_fd = -1;
  int64_t index_file_size = 0;
  bool checkpoint_saved = false;  // a checkpoint was saved since start
  log_persistent_checkpoint durable;  // what the files hold
} log_persistent_manager;

// A store for the configuration (not yet recovered, writer not started), or
// null when persistence is off or the store could not be made. The store
// reads config but does not own it.
log_persistent_manager *create_log_persistent_manager(log_producer_config *config);
// Writes what is pending, saves the checkpoint, stops the writer and frees
// the store. Call after the producer manager is destroyed.
void destroy_log_persistent_manager(log_persistent_manager *manager);
// (Re)makes the table and ring of a fresh store with uuids from
// the current time; answers 0 or -1.
int log_persistent_manager_init(log_persistent_manager *manager, log_producer_config *config);
// Frees the index file, table and ring file.
void log_persistent_manager_clear(log_persistent_manager *manager);

// True when a log of `length` encoded bytes fits (caller holds lock).
bool log_persistent_manager_is_buffer_enough(log_persistent_manager *m, size_t length)
    REQUIRES(m->lock);
// Takes the next uuid for the encoded log and queues its record for the
// writer (caller holds lock). LOG_PRODUCER_OK or LOG_PRODUCER_PERSISTENT_ERROR.
log_producer_result log_persistent_manager_save_log(log_persistent_manager *m, const char *log,
                                                    size_t length) REQUIRES(m->lock);
// Saves the durable checkpoint to the index file (writer thread, or
// recovery). 0 or a negative failure code (-1..-7).
int save_log_checkpoint(log_persistent_manager *manager);

// The persistence form of the send-done callback; user_param is the store.
void on_log_persistent_manager_send_done_uuid(const char *config_name, log_producer_result result,
                                              size_t log_bytes, size_t compressed_bytes,
                                              const char *req_id, const char *error_message,
                                              const unsigned char *raw_buffer, void *user_param,
                                              int64_t startId, int64_t endId);

// Replays the records after the checkpoint into the producer manager, then
// starts the writer thread. 0, or a failure code (the store is then fresh
// and valid again).
int log_persistent_manager_recover(log_persistent_manager *manager,
                                   struct _log_producer_manager *producer_manager);

// The calling thread's builder for encoding one log before the store's lock
// is taken (null when out of memory). A builder grown past 256 KiB by a
// large log is replaced by a fresh one at the thread's next add.
log_group_builder *log_persistent_manager_thread_builder();
// Empties a builder filled by an add.
void log_persistent_manager_reset_builder(log_group_builder *b);
// Takes the log encoded in `b`: when the ring has room and the producer's
// buffer budget is not exceeded, queues its record and hands it to the
// producer in the raw form with its uuid; empties the builder. Answers the
// producer's result, or LOG_PRODUCER_DROP_ERROR.
log_producer_result log_persistent_manager_add_encoded(log_persistent_manager *m,
                                                       struct _log_producer_manager *producer,
                                                       int flush, log_group_builder *b)
    REQUIRES(m->lock);

// Adds one log through the store: `encode(builder)` writes it into this
// thread's builder (answering a producer result) without the store's lock,
// then under it as above, so adds from several threads and the writer
// thread only contend for the short queueing step.
template <typename Encode>
log_producer_result log_persistent_manager_add_log(log_persistent_manager *manager,
                                                   struct _log_producer_manager *producer,
                                                   int flush, Encode encode) {
  log_group_builder *b = log_persistent_manager_thread_builder();
  if (b == nullptr) return LOG_PRODUCER_DROP_ERROR;
  int rc = encode(b);
  if (rc != LOG_PRODUCER_OK) {
    log_persistent_manager_reset_builder(b);
    return rc;
  }
  plat::MutexLock lock(manager->lock);
  return log_persistent_manager_add_encoded(manager, producer, flush, b);
}

// Test aid: waits until the writer has written every pending record and
// applied every confirmation made before the call.
void log_persistent_manager_sync_for_testing(log_persistent_manager *manager);

#endif  // TARVO_C_PRODUCER_LOG_PERSISTENT_MANAGER_H
