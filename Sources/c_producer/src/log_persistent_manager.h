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
// Durability: an add that answers LOG_PRODUCER_OK has its record in the
// ring file: written (pwrite, into the file's pages in the system) before
// the add returns, so a process killed at any moment after the answer loses
// none of them. With forceFlushDisk the add also waits until the record is
// synced to the disk (group commit: the first waiting add syncs everything
// written so far, the adds that arrive meanwhile wait for it, then the next
// of them syncs what they wrote), so a power loss loses none either.
//
// Record: 32-byte little-endian header (magic 0xf7216a5b76df67f5, uuid,
// length, a 64-bit check of uuid, length and body), then the encoded Log.
// Checkpoint: 96 bytes (three zero words, start offset, now offset, start
// uuid, now uuid, check sum of those four, four zero words). A replay that
// meets a damaged record (the magic is there but the length or the check
// is wrong) finds the next intact record by its magic and check word.
//
// Ring files are opened without following links and without blocking: a
// FIFO, link or folder in their place is refused (the store then stops
// taking logs and the client keeps them in memory); an index that cannot
// be read is replaced whole, never written through.
//
// Threads and locks:
//  - `lock` is the store's lock; the client takes it before the manager
//    mutex. An add encodes its log in a builder of its own thread without
//    the lock, then under it appends the record to the write batch, hands
//    the log to the manager (so the manager sees the uuids in order) and
//    waits until the record is written. Group write: the first waiting add
//    takes the whole batch and writes it with one pwrite without the lock
//    (the ring is then its alone), the adds that append meanwhile wait for
//    it and the next of them writes theirs. With forceFlushDisk an add then
//    waits for the sync outside the lock (`sync_lock`; the syncing add takes
//    `lock` briefly and the ring's `file_lock`, never while it holds
//    `sync_lock`).
//  - One keeper thread per store moves the checkpoint forward over
//    confirmed uuids, saves it to the index file (which only the first add
//    since start writes besides it, under `index_lock`) and removes ring
//    files wholly before the checkpoint (under `lock`).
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
// file_count at position o % file_size.
// Thread safety: the owner serialises every call (recovery at creation,
// then the store's lock) but log_ring_file_sync(), which any thread may
// call: it and a write that leaves a file for the next take file_lock.
typedef struct _log_ring_file {
  std::string base_path;
  int32_t file_count = 0;
  int32_t file_size = 0;
  int32_t sync_write = 0;
  // Reads (recovery).
  int32_t now_file_index = -1;  // file of the open descriptor
  int64_t now_offset = 0;       // ring offset the open descriptor is at
  int fd = -1;
  // Writes: the file being written and the ring offset after the last
  // write.
  int64_t write_offset = 0;
  plat::Mutex file_lock;
  int64_t write_file_number GUARDED_BY(file_lock) = -1;  // counted from offset 0
  int write_fd GUARDED_BY(file_lock) = -1;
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
// Syncs what was written to the file being written: 0, or -1.
int log_ring_file_flush(log_ring_file *ring);
// Syncs the ring bytes [from, to) that lie in the file being written
// (earlier files were synced when the writes left them, with sync_write).
// Any thread; 0, or -1.
int log_ring_file_sync(log_ring_file *ring, int64_t from, int64_t to) EXCLUDES(ring->file_lock);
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
typedef struct _log_persistent_manager {
  // Constant after construction.
  log_producer_config *config = nullptr;
  std::string index_path;  // persistentFilePath + ".idx"

  // The store's lock (taken by the client before the manager mutex).
  plat::Mutex lock;
  // What the ring holds: the now offset and uuid are those of the next
  // record; the start is the oldest log not yet confirmed.
  log_persistent_checkpoint checkpoint GUARDED_BY(lock);
  // Offset just after each log not yet confirmed, indexed by uuid %
  // maxPersistentLogCount.
  int64_t *in_buffer_log_offsets GUARDED_BY(lock) = nullptr;
  log_ring_file *ring GUARDED_BY(lock) = nullptr;
  // Group write: records appended by adds and not yet taken by a writing
  // add, the ring offset of the first, whether an add is writing now (the
  // ring is then its alone), and what the ring files hold.
  std::string write_batch GUARDED_BY(lock);
  std::string spare_batch GUARDED_BY(lock);  // a written batch's memory, for reuse
  int64_t batch_offset GUARDED_BY(lock) = 0;
  int64_t batch_end_uuid GUARDED_BY(lock) = 0;
  bool writing GUARDED_BY(lock) = false;
  bool write_failed GUARDED_BY(lock) = false;
  int64_t written_offset GUARDED_BY(lock) = 0;
  int64_t written_uuid GUARDED_BY(lock) = 0;  // the uuid after the last written record
  std::condition_variable write_cond;         // with `lock`

  // Set when the store is found inconsistent; the client then bypasses it.
  std::atomic<bool> is_invalid{false};
  // The next uuid an add will take, for the range check of confirmations.
  std::atomic<int64_t> now_log_uuid_hint{0};

  // Group commit of forceFlushDisk: ring offset up to which records are
  // synced, and whether an add is syncing now.
  plat::Mutex sync_lock;
  std::condition_variable sync_cond;
  int64_t synced_offset GUARDED_BY(sync_lock) = 0;
  bool syncing GUARDED_BY(sync_lock) = false;

  // Confirmations not yet applied, as first uuid -> last uuid.
  plat::Mutex confirm_lock;
  std::map<int64_t, int64_t> confirmed GUARDED_BY(confirm_lock);

  // Wakes the keeper.
  std::mutex wake_lock;
  std::condition_variable wake_cond;
  bool wake = false;      // guarded by wake_lock
  bool shutdown = false;  // guarded by wake_lock
  std::condition_variable idle_cond;
  uint64_t passes = 0;       // passes started; guarded by wake_lock
  uint64_t passes_done = 0;  // guarded by wake_lock
  std::thread keeper;

  // The index file: written by the first add since start (the store's
  // lock held) and then by the keeper.
  plat::Mutex index_lock;
  int index_fd GUARDED_BY(index_lock) = -1;
  int64_t index_file_size GUARDED_BY(index_lock) = 0;
  bool checkpoint_saved GUARDED_BY(index_lock) = false;  // saved since start
  log_persistent_checkpoint durable GUARDED_BY(index_lock);  // what it holds
} log_persistent_manager;

// A store for the configuration (not yet recovered, keeper not started), or
// null when persistence is off or the store could not be made. The store
// reads config but does not own it.
log_persistent_manager *create_log_persistent_manager(log_producer_config *config);
// Saves the checkpoint, stops the keeper and frees the store. Call after the
// producer manager is destroyed.
void destroy_log_persistent_manager(log_persistent_manager *manager);
// (Re)makes the table and ring of a fresh store with uuids from
// the current time; answers 0 or -1.
int log_persistent_manager_init(log_persistent_manager *manager, log_producer_config *config);
// Frees the index file, table and ring file.
void log_persistent_manager_clear(log_persistent_manager *manager);

// True when a log of `length` encoded bytes fits (caller holds lock).
bool log_persistent_manager_is_buffer_enough(log_persistent_manager *m, size_t length)
    REQUIRES(m->lock);
// Takes the next uuid for the encoded log and writes its record into the
// ring (caller holds lock, which the write releases for a while).
// LOG_PRODUCER_OK or LOG_PRODUCER_PERSISTENT_ERROR (the ring could not be
// written: the store no longer takes logs).
log_producer_result log_persistent_manager_save_log(log_persistent_manager *m, const char *log,
                                                    size_t length) REQUIRES(m->lock);
// Saves `durable` to the index file. 0 or a negative failure code (-1..-7).
int save_log_checkpoint(log_persistent_manager *manager) REQUIRES(manager->index_lock);

// The persistence form of the send-done callback; user_param is the store.
void on_log_persistent_manager_send_done_uuid(const char *config_name, log_producer_result result,
                                              size_t log_bytes, size_t compressed_bytes,
                                              const char *req_id, const char *error_message,
                                              const unsigned char *raw_buffer, void *user_param,
                                              int64_t startId, int64_t endId);

// Replays the records after the checkpoint into the producer manager, then
// starts the keeper thread. 0, or a failure code (the store is then fresh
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
// buffer budget is not exceeded, writes its record and hands it to the
// producer in the raw form with its uuid; empties the builder. Answers the
// producer's result, or LOG_PRODUCER_DROP_ERROR. *sync_to gets the ring
// offset the add must see synced before it answers (forceFlushDisk), else -1.
log_producer_result log_persistent_manager_add_encoded(log_persistent_manager *m,
                                                       struct _log_producer_manager *producer,
                                                       int flush, log_group_builder *b,
                                                       int64_t *sync_to) REQUIRES(m->lock);
// Waits until the ring is synced up to `offset`, syncing it itself when no
// other add does (group commit). Call without the store's lock.
void log_persistent_manager_wait_synced(log_persistent_manager *m, int64_t offset)
    EXCLUDES(m->lock, m->sync_lock);

// Adds one log through the store: `encode(builder)` writes it into this
// thread's builder (answering a producer result) without the store's lock,
// then under it as above, so adds from several threads only contend for
// the short step that writes the record; a sync waits outside the lock.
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
  int64_t sync_to = -1;
  log_producer_result result;
  {
    plat::MutexLock lock(manager->lock);
    result = log_persistent_manager_add_encoded(manager, producer, flush, b, &sync_to);
  }
  if (sync_to >= 0) log_persistent_manager_wait_synced(manager, sync_to);
  return result;
}

// Test aid: waits until the keeper has applied every confirmation made
// before the call (and saved the checkpoint when it moved).
void log_persistent_manager_sync_for_testing(log_persistent_manager *manager);

#endif  // TARVO_C_PRODUCER_LOG_PERSISTENT_MANAGER_H
