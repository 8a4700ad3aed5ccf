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
// ring file before it returns: stored into the file's pages through a
// shared mapping (or written with pwrite where the pages are not ready),
// so a process killed at any moment after the answer loses none of them.
// With forceFlushDisk the add also waits until the record is synced to the
// disk (group commit: the first waiting add syncs everything written so
// far, the adds that arrive meanwhile wait for it, then the next of them
// syncs what they wrote), so a power loss loses none either.
//
// Record: 32-byte little-endian header (magic, uuid, length, a 64-bit
// check of uuid, length and body), then the encoded Log; the magic says
// which check (log_persistent_record.h): records are written with the
// check in four lanes, and records of earlier versions, with the check in
// one chain, are read as well.
// Checkpoint: 96 bytes (three zero words, start offset, now offset, start
// uuid, now uuid, check sum of those four, four zero words). A replay that
// meets a damaged record (the magic is there but the length or the check
// is wrong) finds the next intact record by its magic and check word.
//
// Ring files are opened without following links and without blocking: a
// FIFO, link or folder in their place is refused (the store then stops
// taking logs and the client keeps them in memory); an index that cannot
// be read is replaced whole, never written through. A ring file is made
// maxPersistentFileSize bytes long with its blocks allocated before it is
// mapped (without forceFlushDisk, in large pages where the system can), and
// a store goes only into pages the kernel has prefaulted for writing, so a store never meets a full disk: it could fail only where
// the disk itself fails to read a page back, or another process truncates
// the file while it is mapped, and would then end this one with SIGBUS.
//
// Threads and locks:
//  - `lock` is the store's lock; the client takes it before the manager
//    mutex. An add encodes its log in a builder of its own thread without
//    the lock, then under it writes the record into the ring (a copy into
//    the mapping where the keeper made the pages ready, which works out the
//    body's part of the record's check as it goes, and there stores the
//    log into the room the manager took for it in its group in the same
//    pass; an add that finds the lock held works the check out while it
//    waits, and then only copies, the group's copy left for after the
//    lock) and hands the log to the manager, so the manager sees the uuids
//    in order and has only logs that are written. With forceFlushDisk it then waits for the sync
//    outside the lock (`sync_lock`; the syncing add takes `lock` briefly and
//    the ring's `file_lock`, never while it holds `sync_lock`).
//  - One keeper thread per store keeps the pages ahead of the write
//    position ready for stores (it opens and maps the next ring file before
//    the writer reaches it, prefaults the pages for writing and touches each
//    once, so the adds take no page fault: an add that overtakes it in
//    large pages makes the rest of that large page ready itself; it makes
//    ready what the adds write in about two seconds at their recent pace,
//    and an add asks it for more when less than half of that is left)
//    and unmaps the files the writer left and the files removed.
//  - One checkpoint thread per store moves the checkpoint forward over
//    confirmed uuids, saves it to the index file (which only the first add
//    since start writes besides it, under `index_lock`) and removes ring
//    files wholly before the saved checkpoint (under `file_lock`, never the
//    file the keeper is mapping), apart from the keeper, so that a slow
//    sync of the index or removal of a file (milliseconds, at times a
//    hundred) never holds up the pages the adds need. The last of them it
//    keeps as the ring's spare, which the keeper renames to the next file
//    rather than make a fresh one (see log_ring_file::spare).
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
#include <functional>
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
#include "c_producer/src/log_producer_manager.h"
#include "c_producer/src/log_spin_lock.h"

#define LOG_PERSISTENT_MAX_UUID_JUMP 1048576
#define LOG_PERSISTENT_INDEX_MAX_SIZE 98304

// ---- ring file -------------------------------------------------------------
// Ring offsets grow without end; offset o lies in file (o / file_size) %
// file_count at position o % file_size.
// Thread safety: the owner serialises every call (recovery at creation,
// then the store's lock) but log_ring_file_sync(), which any thread may
// call, the keeper's calls (log_ring_file_prepare(),
// log_ring_file_make_ready(), log_ring_file_unmap_retired()) and the
// checkpoint thread's (log_ring_file_clean(), log_ring_file_remove_file()).
// `writing` and `prepared` change only with file_lock held as well (so a
// sync, the keeper and the checkpoint thread read them under file_lock
// alone), and a write file the ring no longer uses is freed by the keeper
// alone, so the keeper may go on preparing a file it read there after
// releasing file_lock.

// A ring file open for writing: its number (counted from ring offset 0),
// descriptor and, when it could be mapped, a shared mapping of the whole
// file. `ready` says which pages of the mapping are ready for stores
// (prefaulted for writing and touched once): file positions from
// page (ready >> 32) to page (ready & 0xffffffff), exclusive; the keeper
// stores it, a writer loads it. Where the ring maps files in large pages
// and the writer has overtaken the keeper, the writer makes the pages up to
// the end of the large page it writes into ready itself (`own`, pages as in
// `ready`; the writer stores it under the ring's ready_lock, the keeper
// reads it there and leaves those pages alone) rather than write a large
// page's worth of records with pwrite. Records elsewhere are written with
// pwrite.
typedef struct _log_ring_write_file {
  int64_t number = -1;
  int fd = -1;
  char *map = nullptr;
  std::atomic<uint64_t> ready{0};
  std::atomic<uint64_t> own{0};
  bool own_failed = false;  // the kernel could not prefault them: pwrite (the writer's)
  // Under the ring's file_lock: the syncs running on the file without the
  // lock (it is not released while there are any), and whether the last
  // of them releases it (it could not be retired).
  int syncs = 0;
  bool orphaned = false;
} log_ring_write_file;

typedef struct _log_ring_file {
  std::string base_path;
  int32_t file_count = 0;
  int32_t file_size = 0;
  int32_t sync_write = 0;
  // Without sync_write, files at least one large page long are mapped in
  // large pages where the system can, and their pages are made ready a
  // large page at a time (fresh pages then cost the keeper one fault a
  // large page); 0 otherwise. With sync_write they are not: a sync writes
  // whole dirty pages, and a large one would make each sync write that
  // much.
  int64_t large_unit = 0;
  // Reads (recovery).
  int32_t now_file_index = -1;  // file of the open descriptor
  int64_t now_offset = 0;       // ring offset the open descriptor is at
  int fd = -1;
  // Writes: the file being written, the next one (opened and mapped by the
  // keeper before the writer reaches it), or null, and the ring offset
  // after the last write.
  log_ring_write_file *writing = nullptr;
  log_ring_write_file *prepared = nullptr;
  std::atomic<int64_t> write_offset{0};
  // The writer's own (serialised as its other calls): the ring offsets
  // [span_from, span_to) of `span_file` that log_ring_file_ready_span()
  // last found ready, so that the stores after it into the same pages
  // skip the look at the file's ready pages. Pages once ready stay so for
  // as long as the file is mapped; a span is used only while its file is
  // still the one being written.
  const log_ring_write_file *span_file = nullptr;
  int64_t span_from = 0;
  int64_t span_to = 0;
  plat::Mutex file_lock;
  // Write files the ring no longer uses, closed, unmapped and freed by the
  // keeper (an unmap can take milliseconds).
  std::vector<log_ring_write_file *> retired GUARDED_BY(file_lock);
  // The number of the file the keeper is opening and mapping, not yet
  // published as `prepared` (-1: none): log_ring_file_clean() keeps it.
  int64_t preparing GUARDED_BY(file_lock) = -1;
  // Called by the keeper, without a lock, with the number of each file it
  // has opened and mapped, before it publishes it; empty: nothing. The
  // keeper reads it under file_lock when it marks the file `preparing`.
  std::function<void(int64_t number)> prepared_for_testing GUARDED_BY(file_lock);
  // The pages the keeper is making ready (file positions [busy_from,
  // busy_to) of busy_file, null: none), which it touches: the writer
  // waits on ready_cond for them rather than store into them meanwhile,
  // and makes none of them ready itself. The keeper publishes the pages
  // it made ready and clears busy_file under ready_lock (a leaf lock).
  plat::Mutex ready_lock;
  std::condition_variable ready_cond;
  const log_ring_write_file *busy_file GUARDED_BY(ready_lock) = nullptr;
  int64_t busy_from GUARDED_BY(ready_lock) = 0;
  int64_t busy_to GUARDED_BY(ready_lock) = 0;
  bool *file_removed = nullptr;
  bool *file_use_flags = nullptr;  // scratch of log_ring_file_clean
  // A file wholly before the saved checkpoint that log_ring_file_clean()
  // kept rather than removed (its index; -1: none): the keeper (or the
  // writer, where it enters a file the keeper has not prepared) renames it
  // to the next file the writer enters when none is at that name, so the
  // writer stores into pages the file has in the cache already instead of
  // fresh ones the kernel must zero. Its records of the earlier lap stay
  // after the new ones, as a file's earlier lap does where the ring wraps
  // into it: the replay ends at them (their uuids are below the next one
  // it expects). At most this one file more than the ring uses is kept.
  int32_t spare GUARDED_BY(file_lock) = -1;
  // Whether a kept file can be renamed here (false after a rename failed).
  bool keep_spare GUARDED_BY(file_lock) = true;
  // Writes synced bytes back in place of raw::SyncMapping (a mapped range)
  // and raw::SyncData (address null: the whole file); empty: those.
  std::function<int(int fd, void *address, size_t length)> syncer_for_testing;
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
// Where the `length` bytes at `offset` go in the mapping of the file being
// written, when they lie in one file whose pages there are ready for
// stores (in large pages, made ready here when the keeper has not yet):
// the caller stores them there (the ring counts them as written). Null
// otherwise: write them with log_ring_file_write().
char *log_ring_file_ready_span(log_ring_file *ring, int64_t offset, size_t length);
// Reads up to `length` bytes at `offset`: the bytes read, 0 at the end of
// the data or for a missing file, -1 on error.
int64_t log_ring_file_read(log_ring_file *ring, int64_t offset, void *buffer, size_t length);
// Syncs what was written to the file being written: 0, or -1.
int log_ring_file_flush(log_ring_file *ring);
// Syncs the ring bytes [from, to) that lie in the file being written
// (earlier files were synced when the writes left them, with sync_write).
// file_lock is held only to find the file: the sync itself runs without
// it, so the writer and the keeper go on meanwhile, and the file stays
// open and mapped until the sync ends. Any thread; 0, or -1.
int log_ring_file_sync(log_ring_file *ring, int64_t from, int64_t to) EXCLUDES(ring->file_lock);
// Replaces the ring's raw sync calls (before the ring is shared).
void log_ring_file_set_syncer_for_testing(log_ring_file *ring,
                                          std::function<int(int fd, void *address, size_t length)> syncer);
// Opens ring file `number` for writing, makes it file_size bytes long with
// its blocks allocated and maps it, nothing of it ready yet (the keeper,
// ahead of the writer). The file, or null with a log line (it is then
// written with pwrite when the writer gets there).
log_ring_write_file *log_ring_file_prepare(log_ring_file *ring, int64_t number);
// Before file `number` is prepared: when the ring keeps a spare and no
// file is at that name, renames the spare to it (never over a file that is
// there: that one is written in place). Answers whether it renamed; with
// sync_write it has synced the folder by then, under file_lock, so the
// writer enters the file only after that (the rename must outlive a power
// loss as the records in it do). The spare stops being one when `number`
// is its own file.
bool log_ring_file_recycle_spare(log_ring_file *ring, int64_t number) REQUIRES(ring->file_lock);
// Makes the pages of file positions [from, to) of the mapped `file` ready
// for stores: prefaulted for writing, then each touched by an atomic no-op
// write; `from` starts a page. 0, or -1 (the kernel cannot prefault them:
// they stay unready). Publishing them in `file->ready` is the caller's.
int log_ring_file_make_ready(const log_ring_file *ring, const log_ring_write_file *file,
                             int64_t from, int64_t to);
// Closes, unmaps and frees a write file nobody uses.
void log_ring_file_release(log_ring_file *ring, log_ring_write_file *file);
// Releases the write files the ring no longer uses (the keeper).
void log_ring_file_unmap_retired(log_ring_file *ring) EXCLUDES(ring->file_lock);
// Removes the files wholly before new_start that the ring does not use
// (nor the file the keeper is mapping), apart from the one most recently
// left, which it keeps as the ring's spare when it has none. Both take
// file_lock, so the writer enters no file meanwhile: the checkpoint thread
// calls them without the owner's serialisation.
int log_ring_file_clean(log_ring_file *ring, int64_t old_start, int64_t new_start)
    EXCLUDES(ring->file_lock);
void log_ring_file_remove_file(log_ring_file *ring, int32_t index) EXCLUDES(ring->file_lock);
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
  // A ring write failed: the store takes no more records.
  bool write_failed GUARDED_BY(lock) = false;
  // A checkpoint was saved since start (checkpoint_saved, seen once under
  // index_lock, which a save holds for as long as its sync takes).
  bool checkpoint_known_saved GUARDED_BY(lock) = false;
  // The ring offset after the last record written (for the keeper, which
  // reads it without the lock), and the one at which an add asks the
  // keeper to make more pages ready (INT64_MAX: asked already).
  std::atomic<int64_t> write_cursor{0};
  std::atomic<int64_t> ready_ask_at{INT64_MAX};
  // The keeper's: the last ring file that could not be mapped or made
  // ready (written with pwrite only), how far ahead of the write position
  // it makes pages ready, and where and when it last measured the pace of
  // the adds (-1: not yet).
  int64_t unmappable_number = -1;
  int64_t ready_ahead = 0;
  int64_t pace_cursor = 0;
  int64_t pace_ms = -1;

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
  // Wakes the checkpoint thread; its passes as the keeper's.
  std::condition_variable checkpoint_cond;
  bool checkpoint_wake = false;         // guarded by wake_lock
  uint64_t checkpoint_passes = 0;       // guarded by wake_lock
  uint64_t checkpoint_passes_done = 0;  // guarded by wake_lock
  std::thread checkpointer;

  // The index file: written by the first add since start (the store's
  // lock held) and then by the checkpoint thread.
  plat::Mutex index_lock;
  int index_fd GUARDED_BY(index_lock) = -1;
  int64_t index_file_size GUARDED_BY(index_lock) = 0;
  bool checkpoint_saved GUARDED_BY(index_lock) = false;  // saved since start
  log_persistent_checkpoint durable GUARDED_BY(index_lock);  // what it holds
  // Syncs the index file in place of raw::Sync (empty: that).
  std::function<int(int fd)> index_syncer_for_testing GUARDED_BY(index_lock);
} log_persistent_manager;

// A store for the configuration (not yet recovered, keeper not started), or
// null when persistence is off or the store could not be made. The store
// reads config but does not own it.
log_persistent_manager *create_log_persistent_manager(log_producer_config *config);
// Saves the checkpoint, stops the keeper and the checkpoint thread and frees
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
// Takes the next uuid for the encoded log and writes its record into the
// ring (caller holds lock). LOG_PRODUCER_OK or LOG_PRODUCER_PERSISTENT_ERROR
// (the ring could not be written: the store no longer takes logs).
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
// starts the keeper and the checkpoint thread. 0, or a failure code (the
// store is then fresh and valid again).
int log_persistent_manager_recover(log_persistent_manager *manager,
                                   struct _log_producer_manager *producer_manager);

// The calling thread's builder for encoding one log before the store's lock
// is taken (null when out of memory). A builder grown past 256 KiB by a
// large log is replaced by a fresh one at the thread's next add.
log_group_builder *log_persistent_manager_thread_builder();
// Empties a builder filled by an add.
void log_persistent_manager_reset_builder(log_group_builder *b);
// Takes the log encoded in `b` (`body_lanes`: the body's part of its
// record's check word, or null: worked out while the body is copied into
// the ring): when the ring has room and the producer's
// buffer budget is not exceeded, writes its record and hands it to the
// producer as encoded, with its uuid (through `handoff`, see
// log_producer_manager_add_prepared: the caller finishes the hand-off after
// the lock, then empties the builder). Answers the producer's result,
// LOG_PRODUCER_DROP_ERROR, or LOG_PRODUCER_PERSISTENT_ERROR when the record
// could not be written (the log is then kept in memory only). *sync_to gets
// the ring offset the add must see synced before it answers
// (forceFlushDisk), else -1.
log_producer_result log_persistent_manager_add_encoded(log_persistent_manager *m,
                                                       struct _log_producer_manager *producer,
                                                       int flush, log_group_builder *b,
                                                       const uint64_t *body_lanes,
                                                       log_producer_encoded_handoff *handoff, int64_t *sync_to)
    REQUIRES(m->lock);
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
  char *log = b->grp->logs.buffer;
  const size_t length = b->grp->logs.now_buffer_len;
  // The hand-off's copy into the producer's group, left for after the lock.
  log_producer_encoded_handoff handoff;
  {
    // Held only to write the record and hand the log over: another adder
    // retries briefly before it sleeps. With the lock free, the body's part
    // of the record's check is worked out in the pass that copies the body
    // into the ring (and into the producer's group); when another add holds
    // it, meanwhile, so that under the lock the record is only copied.
    uint64_t body_lanes = 0;
    const uint64_t *lanes = nullptr;
    obx::SpinThenLock lock(manager->lock, [&] {
      body_lanes = log_persistent_record_body_lanes(log, length);
      lanes = &body_lanes;
    });
    result = log_persistent_manager_add_encoded(manager, producer, flush, b, lanes, &handoff, &sync_to);
  }
  // The log's copy into the producer's group, where the hand-off left it
  // (none where the record's pass made it).
  log_producer_manager_finish_prepared(&handoff, log, length);
  log_persistent_manager_reset_builder(b);
  if (sync_to >= 0) log_persistent_manager_wait_synced(manager, sync_to);
  return result;
}

// Test aid: waits until the checkpoint thread has run a pass after the
// call: every confirmation made before it is applied, the checkpoint saved
// when it moved, and the confirmed files removed.
void log_persistent_manager_checkpoint_for_testing(log_persistent_manager *manager);
// Test aid: log_persistent_manager_checkpoint_for_testing(), then waits
// until the keeper has run a pass after that.
void log_persistent_manager_sync_for_testing(log_persistent_manager *manager);

#endif  // TARVO_C_PRODUCER_LOG_PERSISTENT_MANAGER_H
