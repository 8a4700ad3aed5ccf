// Disk persistence of the producer. See log_persistent_manager.h.
#include "c_producer/src/log_persistent_manager.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "Platform/system/file.h"
#include "Platform/system/mapped_file.h"
#include "Platform/system/memory.h"
#include "c_producer/src/log_api.h"
#include "c_producer/src/log_clock.h"
#include "c_producer/src/log_producer_manager.h"

namespace raw = plat::file::raw;

namespace {

constexpr unsigned kFileMode = 0600;
constexpr int64_t kUuidPerSecond = 1000000000LL;
constexpr int64_t kUuidAfterFailure = 500000000LL;
// A damaged record's successor starts at most this far after its header
// (the longest record there can be); the replay looks no further for it.
constexpr int64_t kResyncWindow = LOG_PERSISTENT_HEADER_SIZE + LOG_PERSISTENT_MAX_LOG_SIZE + 1;
constexpr size_t kResyncChunk = 64 * 1024;
// The keeper keeps the pages after the write position ready for stores,
// kReadyStep bytes at a time, and an add asks it for more when less than
// half of them are left. How far ahead: what the adds write in
// kReadyHorizonMs at the pace they have had lately (kReadyFirst before
// that is known), at least kReadyMin and at most kReadyMost or a file.
// Pages made ready long before they are used would be written back by the
// system meanwhile (a dirty page is, within half a minute or so) and then
// make the store into them fault again. When the writer has passed the
// ready pages (it writes faster than pages can be made ready, as in a
// virtual machine where that costs tens of microseconds a page), the
// keeper starts again kReadyLead bytes ahead of it, so that the step is
// ready before the writer gets there. kReadyMost is what adds at the
// fastest pace (about a gigabyte a second, a thread that adds without
// pause) write in several milliseconds, as long as a save of the checkpoint
// (a sync of the index file) keeps the keeper from making pages ready: with
// less, such adds overtook the keeper and wrote one record in ten with
// pwrite.
constexpr int64_t kReadyMost = 8 * 1024 * 1024;
constexpr int64_t kReadyFirst = 64 * 1024;
constexpr int64_t kReadyMin = 16 * 1024;
constexpr int64_t kReadyHorizonMs = 2000;
constexpr int64_t kReadyPaceMinMs = 50;  // the shortest span the pace is measured over
constexpr int64_t kReadyStep = 16 * 1024;
constexpr int64_t kReadyLead = 32 * 1024;
// Steps the keeper takes before it looks at confirmations again.
constexpr int kReadyStepsPerRound = 64;

const char *S(const char *text) { return text ? text : ""; }
const char *Project(const log_persistent_manager *m) { return S(m->config->project); }
const char *Logstore(const log_persistent_manager *m) { return S(m->config->logstore); }

std::string FilePath(const log_ring_file *ring, int32_t index) {
  char suffix[16];
  std::snprintf(suffix, sizeof(suffix), "_%03d", index);
  return ring->base_path + suffix;
}


void EncodeCheckpoint(const log_persistent_checkpoint &c, char out[96]) {
  const int64_t words[12] = {c.reserved0,         c.reserved1,         c.reserved2,
                             c.start_file_offset, c.now_file_offset,   c.start_log_uuid,
                             c.now_log_uuid,      c.check_sum,         c.reserved3[0],
                             c.reserved3[1],      c.reserved3[2],      c.reserved3[3]};
  for (int i = 0; i < 12; ++i) log_persistent_put_le64(out + 8 * i, static_cast<uint64_t>(words[i]));
}

log_persistent_checkpoint DecodeCheckpoint(const char *in) {
  log_persistent_checkpoint c;
  c.reserved0 = static_cast<int64_t>(log_persistent_get_le64(in));
  c.reserved1 = static_cast<int64_t>(log_persistent_get_le64(in + 8));
  c.reserved2 = static_cast<int64_t>(log_persistent_get_le64(in + 16));
  c.start_file_offset = static_cast<int64_t>(log_persistent_get_le64(in + 24));
  c.now_file_offset = static_cast<int64_t>(log_persistent_get_le64(in + 32));
  c.start_log_uuid = static_cast<int64_t>(log_persistent_get_le64(in + 40));
  c.now_log_uuid = static_cast<int64_t>(log_persistent_get_le64(in + 48));
  c.check_sum = static_cast<int64_t>(log_persistent_get_le64(in + 56));
  for (int i = 0; i < 4; ++i) c.reserved3[i] = static_cast<int64_t>(log_persistent_get_le64(in + 64 + 8 * i));
  return c;
}

// A checkpoint that a store could have written: good sum, ordered fields.
bool Plausible(const log_persistent_checkpoint &c, const log_producer_config *config) {
  if (c.check_sum != log_persistent_checkpoint_sum(&c)) return false;
  if (c.start_file_offset < 0 || c.now_file_offset < c.start_file_offset) return false;
  if (c.start_log_uuid < 0 || c.now_log_uuid < c.start_log_uuid) return false;
  const int64_t ring_bytes =
      static_cast<int64_t>(config->maxPersistentFileSize) * config->maxPersistentFileCount;
  return c.now_file_offset - c.start_file_offset <= ring_bytes &&
         c.now_log_uuid - c.start_log_uuid <= config->maxPersistentLogCount;
}

// Wakes the keeper (pages to make ready, files to unmap).
void WakeKeeper(log_persistent_manager *m) {
  std::lock_guard<std::mutex> lock(m->wake_lock);
  m->wake = true;
  m->wake_cond.notify_one();
}

// Wakes the checkpoint thread (confirmations to apply).
void WakeCheckpoint(log_persistent_manager *m) {
  std::lock_guard<std::mutex> lock(m->wake_lock);
  m->checkpoint_wake = true;
  m->checkpoint_cond.notify_one();
}

// Reads [offset, offset + len) of the ring into out; answers the bytes read
// (short at the end of the data) or -1.
int64_t ReadAt(log_ring_file *ring, int64_t offset, char *out, size_t len) {
  return log_ring_file_read(ring, offset, out, len);
}

// Marks [first, last] confirmed without a send (uuids the replay skipped).
void ConfirmQuietly(log_persistent_manager *m, int64_t first, int64_t last) {
  if (last < first) return;
  plat::MutexLock lock(m->confirm_lock);
  int64_t &end = m->confirmed[first];
  end = std::max(end, last);
}

// Moves the checkpoint's start over the run of confirmed uuids. Answers
// whether it moved. Checkpoint thread.
bool ApplyConfirmations(log_persistent_manager *m) {
  int64_t start;
  int64_t limit;  // first uuid not written
  {
    plat::MutexLock lock(m->lock);
    start = m->checkpoint.start_log_uuid;
    limit = m->checkpoint.now_log_uuid;
  }
  const int64_t old_start = start;
  {
    plat::MutexLock lock(m->confirm_lock);
    auto it = m->confirmed.begin();
    while (it != m->confirmed.end() && it->first <= start) {
      const int64_t last = it->second;
      it = m->confirmed.erase(it);
      if (last < start) continue;  // below the checkpoint: already done
      if (last + 1 <= limit) {
        start = last + 1;
      } else {
        // Beyond the records written (a confirmation the store cannot
        // place yet): kept for a later pass.
        if (limit > start) start = limit;
        int64_t &end = m->confirmed[start];
        end = std::max(end, last);
        break;
      }
    }
  }
  if (start <= old_start) return false;
  const int64_t count = m->config->maxPersistentLogCount;
  plat::MutexLock lock(m->lock);
  m->checkpoint.start_file_offset = m->in_buffer_log_offsets[(start - 1) % count];
  m->checkpoint.start_log_uuid = start;
  return true;
}

// One pass of the checkpoint thread: apply confirmations, save the
// checkpoint when they moved it and drop ring files no longer needed (the
// keeper unmaps them).
void CheckpointPass(log_persistent_manager *m, log_ring_file *ring) {
  if (!m->is_invalid.load() && ApplyConfirmations(m)) {
    int64_t old_start;
    int64_t new_start;
    int rc;
    {
      // The snapshot and its save in one go, so a save of the first add
      // cannot fall between them; the adds wait only for the snapshot.
      plat::MutexLock lock(m->lock);
      plat::MutexLock index(m->index_lock);
      old_start = m->durable.start_file_offset;
      m->durable = m->checkpoint;
      new_start = m->durable.start_file_offset;
      lock.Unlock();
      rc = save_log_checkpoint(m);
    }
    if (rc != 0) {
      obx_error_log("project %s, logstore %s, save checkpoint failed, reason %d", Project(m),
                    Logstore(m), rc);
    } else if (new_start > old_start) {
      // Without the store's lock: removing a file whose pages are still
      // cached can take milliseconds, and the adds need not wait for it.
      (void)log_ring_file_clean(ring, old_start, new_start);  // logs its own failure
      WakeKeeper(m);
    }
  }
}

int64_t ReadyAhead(const log_persistent_manager *m, const log_ring_file *ring) {
  return std::min<int64_t>(std::max(m->ready_ahead, 2 * ring->large_unit), ring->file_size);
}

// Sets how far ahead of the write position pages are made ready from the
// pace of the adds since the last time (keeper thread).
void MeasurePace(log_persistent_manager *m) {
  const int64_t now_ms = obx::SteadyMillis();
  const int64_t cursor = m->write_cursor.load(std::memory_order_relaxed);
  if (m->pace_ms < 0) {
    m->ready_ahead = kReadyFirst;
  } else if (now_ms - m->pace_ms >= kReadyPaceMinMs) {
    const int64_t written = cursor - m->pace_cursor;
    m->ready_ahead = std::clamp(written * kReadyHorizonMs / (now_ms - m->pace_ms), kReadyMin, kReadyMost);
  } else {
    return;  // too short a span to tell
  }
  m->pace_ms = now_ms;
  m->pace_cursor = cursor;
}

int64_t PageSize() { return static_cast<int64_t>(raw::PageSize()); }
int64_t PageCeil(int64_t position) { return (position + PageSize() - 1) / PageSize() * PageSize(); }

// Pages [from, to) (file positions, `from` at a page) as `ready` and `own`
// hold them.
uint64_t PackPages(int64_t from, int64_t to) {
  return static_cast<uint64_t>(from / PageSize()) << 32 | static_cast<uint64_t>(PageCeil(to) / PageSize());
}

void UnpackPages(const log_ring_file *ring, uint64_t pages, int64_t *begin, int64_t *end) {
  *begin = static_cast<int64_t>(pages >> 32) * PageSize();
  *end = std::min<int64_t>(static_cast<int64_t>(pages & 0xffffffffu) * PageSize(), ring->file_size);
}

// The ready pages of `file` as file positions [*begin, *end).
void ReadyRange(const log_ring_file *ring, const log_ring_write_file *file, int64_t *begin,
                int64_t *end, std::memory_order order) {
  UnpackPages(ring, file->ready.load(order), begin, end);
}

// The pages of `file` the writer made ready itself, as file positions
// [*begin, *end).
void OwnRange(const log_ring_file *ring, const log_ring_write_file *file, int64_t *begin, int64_t *end) {
  UnpackPages(ring, file->own.load(std::memory_order_relaxed), begin, end);
}

// The files the keeper looks at, read under file_lock.
struct WriteFiles {
  log_ring_write_file *writing = nullptr;
  log_ring_write_file *prepared = nullptr;
  log_ring_write_file *Of(int64_t number) const {
    if (writing != nullptr && writing->number == number) return writing;
    if (prepared != nullptr && prepared->number == number) return prepared;
    return nullptr;
  }
};

WriteFiles ReadWriteFiles(log_ring_file *ring) {
  plat::MutexLock lock(ring->file_lock);
  return WriteFiles{ring->writing, ring->prepared};
}

// The ring offset up to which stores from `cursor` on find their pages
// ready (`cursor` itself when its page is not).
int64_t ReadyUpTo(const log_ring_file *ring, const WriteFiles &files, int64_t cursor) {
  int64_t at = cursor;
  for (int hops = 0; hops < 2; ++hops) {
    const int64_t number = at / ring->file_size;
    const log_ring_write_file *f = files.Of(number);
    if (f == nullptr || f->map == nullptr) break;
    int64_t begin;
    int64_t end;
    ReadyRange(ring, f, &begin, &end, std::memory_order_relaxed);
    int64_t position = at - number * ring->file_size;
    int64_t own_begin;
    int64_t own_end;
    OwnRange(ring, f, &own_begin, &own_end);
    if (position >= own_begin && position < own_end) {
      // Pages the writer made ready itself, then the keeper's after them.
      at += own_end - position;
      position = own_end;
      if (position >= ring->file_size) continue;
    }
    if (position < begin || position >= end) break;
    at += end - position;
    if (end < ring->file_size) break;  // the ready pages end inside this file
  }
  return at;
}

// Hands a file the keeper opened and mapped to the ring: as the next file,
// or in place of the file being written when the writer opened that one
// itself, without a mapping; retired when the writer has passed it.
void PublishPrepared(log_persistent_manager *m, log_ring_file *ring, log_ring_write_file *made) {
  plat::MutexLock lock(m->lock);
  plat::MutexLock file(ring->file_lock);
  ring->preparing = -1;
  log_ring_write_file *&writing = ring->writing;
  if (writing != nullptr && writing->number == made->number) {
    if (writing->map == nullptr) {
      ring->retired.push_back(writing);  // may throw: the caller's round ends
      writing = made;
      return;
    }
  } else if ((writing == nullptr || writing->number < made->number) && ring->prepared == nullptr) {
    ring->file_removed[made->number % ring->file_count] = false;
    ring->prepared = made;
    return;
  }
  ring->retired.push_back(made);
}

enum class ReadyStep { kDone, kMore, kCannot };

// One step of keeping the pages after the write position ready for stores
// (keeper thread): opens and maps a file the window reaches, or makes up to
// kReadyStep more bytes of it ready. kMore when it did so; else (the window
// is ready, or nothing more can be done for it now) *ask_at gets the write
// position at which an add is to ask again.
ReadyStep PrepareStep(log_persistent_manager *m, log_ring_file *ring, int64_t *ask_at) {
  if (m->is_invalid.load()) {
    *ask_at = INT64_MAX;
    return ReadyStep::kCannot;
  }
  const WriteFiles files = ReadWriteFiles(ring);
  const int64_t cursor = m->write_cursor.load(std::memory_order_relaxed);
  const int64_t file_size = ring->file_size;
  const int64_t target = cursor + ReadyAhead(m, ring);
  const int64_t next_file = (cursor / file_size + 1) * file_size;
  for (int64_t number = cursor / file_size; number <= (target - 1) / file_size; ++number) {
    if (number == m->unmappable_number) {
      *ask_at = next_file;
      return ReadyStep::kCannot;
    }
    log_ring_write_file *f = files.Of(number);
    if (f == nullptr || f->map == nullptr) {
      if (f == nullptr && files.prepared != nullptr) break;  // one file ahead at most
      std::function<void(int64_t)> prepared_hook;
      {
        // Kept by a removal of confirmed files until it is published.
        plat::MutexLock file(ring->file_lock);
        ring->preparing = number;
        prepared_hook = ring->prepared_for_testing;
        (void)log_ring_file_recycle_spare(ring, number);
      }
      log_ring_write_file *made = log_ring_file_prepare(ring, number);
      if (made == nullptr) {
        {
          plat::MutexLock file(ring->file_lock);
          ring->preparing = -1;
        }
        m->unmappable_number = number;
        *ask_at = next_file;
        return ReadyStep::kCannot;
      }
      if (prepared_hook) prepared_hook(number);
      try {
        PublishPrepared(m, ring, made);
      } catch (...) {
        {
          plat::MutexLock file(ring->file_lock);
          ring->preparing = -1;
        }
        log_ring_file_release(ring, made);  // never published
        *ask_at = next_file;
        return ReadyStep::kCannot;
      }
      return ReadyStep::kMore;
    }
    const int64_t file_start = number * file_size;
    const int64_t want = std::min(target, file_start + file_size) - file_start;
    const int64_t after = std::max(cursor, file_start) - file_start;
    int64_t begin;
    int64_t end;
    ReadyRange(ring, f, &begin, &end, std::memory_order_relaxed);  // only this thread stores it
    // Go on from the ready pages, or, when the writer is about to pass them,
    // start again ahead of it (it writes the pages before with pwrite).
    const int64_t lead = after == 0 ? 0 : PageCeil(after + kReadyLead);
    int64_t from = end - after >= kReadyLead || lead <= end ? end : lead;
    if (from >= want) continue;
    int64_t to;
    // The pages to make ready from `start` on: [from, to); false when they
    // would begin past the file.
    const auto range_from = [&](int64_t start) {
      if (const int64_t unit = ring->large_unit; unit > 0) {
        // Whole large pages, each before the writer has written into it
        // (its writes there would leave small pages in the file's cache):
        // the first fault in one then maps all of it.
        from = (start + unit - 1) / unit * unit;
        to = std::min<int64_t>(file_size, from + unit);
      } else {
        from = start;
        to = std::min<int64_t>(file_size, PageCeil(std::min(want, from + kReadyStep)));
      }
      return from < file_size;
    };
    if (!range_from(from)) continue;
    {
      plat::MutexLock ready(ring->ready_lock);
      int64_t own_begin;
      int64_t own_end;
      OwnRange(ring, f, &own_begin, &own_end);
      if (from < own_end && own_begin < to) {
        // The writer is making these pages ready itself: after them.
        if (!range_from(own_end) || from >= want) continue;
      }
      ring->busy_file = f;
      ring->busy_from = from;
      ring->busy_to = to;
    }
    const int rc = log_ring_file_make_ready(ring, f, from, to);
    {
      plat::MutexLock ready(ring->ready_lock);
      if (rc == 0) {
        const int64_t new_begin = end == from && end > begin ? begin : from;
        f->ready.store(PackPages(new_begin, to), std::memory_order_release);
      }
      ring->busy_file = nullptr;
    }
    ring->ready_cond.notify_all();
    if (rc != 0) {
      obx_error_log("project %s, logstore %s, pages of bin log file %d cannot be made ready, its records are written with pwrite",
                    Project(m), Logstore(m), static_cast<int>(number % ring->file_count));
      m->unmappable_number = number;
      *ask_at = next_file;
      return ReadyStep::kCannot;
    }
    return ReadyStep::kMore;
  }
  *ask_at = ReadyUpTo(ring, files, cursor) - ReadyAhead(m, ring) / 2;
  return ReadyStep::kDone;
}

// Makes pages after the write position ready (at most a round's steps) and
// says where an add asks for more. Answers whether there is more to do.
bool PrepareRound(log_persistent_manager *m, log_ring_file *ring) {
  MeasurePace(m);
  for (int step = 0; step < kReadyStepsPerRound; ++step) {
    int64_t ask_at = INT64_MAX;
    if (PrepareStep(m, ring, &ask_at) != ReadyStep::kMore) {
      m->ready_ask_at.store(ask_at, std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}

void KeeperThread(log_persistent_manager *m) {
  log_ring_file *ring;  // the same until the store is destroyed
  {
    plat::MutexLock lock(m->lock);
    ring = m->ring;
  }
  bool more = ring != nullptr;  // pages to make ready at start
  for (;;) {
    bool stopping;
    {
      std::unique_lock<std::mutex> lock(m->wake_lock);
      if (!more) m->wake_cond.wait(lock, [m] { return m->wake || m->shutdown; });
      stopping = m->shutdown;
      m->wake = false;
      ++m->passes;
    }
    if (!stopping && ring != nullptr) more = PrepareRound(m, ring);
    if (ring != nullptr) log_ring_file_unmap_retired(ring);
    {
      std::lock_guard<std::mutex> lock(m->wake_lock);
      m->passes_done = m->passes;
      m->idle_cond.notify_all();
    }
    if (stopping) return;
  }
}

// The checkpoint thread: apply confirmations, save the checkpoint and
// remove confirmed files apart from the keeper, so that a slow sync of the
// index or removal of a file never holds up the pages the adds need. Its
// first pass applies what the replay confirmed; its last one, at shutdown,
// what the senders confirmed before the manager was destroyed.
void CheckpointThread(log_persistent_manager *m) {
  log_ring_file *ring;  // the same until the store is destroyed
  {
    plat::MutexLock lock(m->lock);
    ring = m->ring;
  }
  bool first = true;
  for (;;) {
    bool stopping;
    {
      std::unique_lock<std::mutex> lock(m->wake_lock);
      if (!first) m->checkpoint_cond.wait(lock, [m] { return m->checkpoint_wake || m->shutdown; });
      first = false;
      stopping = m->shutdown;
      m->checkpoint_wake = false;
      ++m->checkpoint_passes;  // this pass applies everything confirmed before it
    }
    if (ring != nullptr) CheckpointPass(m, ring);
    {
      std::lock_guard<std::mutex> lock(m->wake_lock);
      m->checkpoint_passes_done = m->checkpoint_passes;
      m->idle_cond.notify_all();
    }
    if (stopping) return;
  }
}

// Whether the record at `offset` with header `h` is intact: its body reads
// whole into `body` and matches the check word. -1 when the read failed.
int ReadIntactRecord(log_persistent_manager *m, int64_t offset, const log_persistent_record_header &h,
                     std::vector<char> *body) REQUIRES(m->lock) {
  if (!log_persistent_record_header_plausible(&h)) return 0;
  body->resize(static_cast<size_t>(h.length));
  const int64_t r = ReadAt(m->ring, offset + LOG_PERSISTENT_HEADER_SIZE, body->data(), body->size());
  if (r < 0) return -1;
  if (r != h.length) return 0;
  return log_persistent_record_intact(&h, body->data(), body->size()) ? 1 : 0;
}

// After a damaged record at `damaged`: the offset of the next intact record
// with a uuid from `expected` to `expected` + the largest jump, searched by
// its magic up to the farthest place it can start; -1 when there is none.
int64_t FindNextRecord(log_persistent_manager *m, int64_t damaged, int64_t expected)
    REQUIRES(m->lock) {
  const int64_t ring_bytes =
      static_cast<int64_t>(m->config->maxPersistentFileSize) * m->config->maxPersistentFileCount;
  const int64_t limit = damaged + std::min(kResyncWindow, ring_bytes);
  // The bytes every known magic starts with (the first
  // LOG_PERSISTENT_MAGIC_PREFIX_SIZE of its eight).
  char magic[8];
  log_persistent_put_le64(magic, LOG_PERSISTENT_MAGIC_LANES);
  constexpr size_t kMagicPrefix = LOG_PERSISTENT_MAGIC_PREFIX_SIZE;
  std::vector<char> window(kResyncChunk);
  std::vector<char> body;
  int64_t at = damaged + 1;
  while (at < limit) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(kResyncChunk, limit - at + static_cast<int64_t>(kMagicPrefix) - 1));
    const int64_t got = ReadAt(m->ring, at, window.data(), want);
    if (got < static_cast<int64_t>(kMagicPrefix)) return -1;
    const char *begin = window.data();
    const char *end = begin + got;
    for (const char *p = begin; (p = static_cast<const char *>(
                                     memmem(p, static_cast<size_t>(end - p), magic, kMagicPrefix))) != nullptr;
         ++p) {
      const int64_t candidate = at + (p - begin);
      if (candidate >= limit) return -1;
      char header[LOG_PERSISTENT_HEADER_SIZE];
      if (ReadAt(m->ring, candidate, header, sizeof(header)) != static_cast<int64_t>(sizeof(header))) {
        return -1;
      }
      log_persistent_record_header h;
      log_persistent_record_header_decode(header, &h);
      if (h.uuid >= expected && h.uuid - expected <= LOG_PERSISTENT_MAX_UUID_JUMP &&
          ReadIntactRecord(m, candidate, h, &body) == 1) {
        return candidate;
      }
    }
    if (got < static_cast<int64_t>(want)) return -1;  // the end of the data
    at += got - static_cast<int64_t>(kMagicPrefix - 1);  // a magic across the seam is seen next time
  }
  return -1;
}

// The replay of step 3 to 4 of recovery; answers 0 or a failure code.
int ReplayLocked(log_persistent_manager *m, log_producer_manager *producer)
    REQUIRES(m->lock, m->index_lock) {
  const int64_t count = m->config->maxPersistentLogCount;
  int64_t offset = m->checkpoint.start_file_offset;
  int64_t expected = m->checkpoint.start_log_uuid;
  int64_t last_replayed = m->checkpoint.start_log_uuid - 1;
  bool replayed = false;
  std::vector<char> body;
  for (;;) {
    char header[LOG_PERSISTENT_HEADER_SIZE];
    int64_t r = ReadAt(m->ring, offset, header, sizeof(header));
    if (r < 0) {
      obx_error_log("project %s, logstore %s, read binlog file header failed, offset %lld, result %d",
                    Project(m), Logstore(m), static_cast<long long>(offset), static_cast<int>(r));
      return -5;
    }
    if (r < static_cast<int64_t>(sizeof(header))) {
      obx_info_log("project %s, logstore %s, read end of file", Project(m), Logstore(m));
      break;
    }
    log_persistent_record_header h;
    log_persistent_record_header_decode(header, &h);
    if (!log_persistent_record_magic_known(h.magic)) {
      // The end of what was written (zeros, or the middle of an older lap).
      obx_info_log("project %s, logstore %s, read binlog file success, uuid %lld %lld", Project(m),
                   Logstore(m), static_cast<long long>(h.uuid), static_cast<long long>(expected));
      break;
    }
    int intact = ReadIntactRecord(m, offset, h, &body);
    if (intact < 0) {
      obx_warn_log("project %s, logstore %s, read binlog file content failed, offset %lld, result %d",
                   Project(m), Logstore(m), static_cast<long long>(offset), -1);
      break;
    }
    if (intact == 1 && h.uuid < expected) {
      // An intact record of an older lap: the end of this one.
      obx_info_log("project %s, logstore %s, read binlog file success, uuid %lld %lld", Project(m),
                   Logstore(m), static_cast<long long>(h.uuid), static_cast<long long>(expected));
      break;
    }
    if (intact == 0) {
      // Damaged (a wrong length, uuid or body, or a record cut short): its
      // length cannot be trusted to lead to the next record, so that is
      // searched for by its magic and check word.
      const int64_t found = FindNextRecord(m, offset, expected);
      if (found < 0) {
        // The last record, cut short or damaged: taken as the expected uuid,
        // done with; the next log is written in its place.
        obx_warn_log("project %s, logstore %s, damaged bin log record at offset %lld, uuid %lld, no intact record after it",
                     Project(m), Logstore(m), static_cast<long long>(offset),
                     static_cast<long long>(expected));
        m->in_buffer_log_offsets[expected % count] = offset;
        ConfirmQuietly(m, expected, expected);
        last_replayed = expected;
        replayed = true;
        break;
      }
      obx_warn_log("project %s, logstore %s, damaged bin log record at offset %lld dropped, replay goes on at offset %lld",
                   Project(m), Logstore(m), static_cast<long long>(offset),
                   static_cast<long long>(found));
      r = ReadAt(m->ring, found, header, sizeof(header));
      if (r != static_cast<int64_t>(sizeof(header))) break;
      log_persistent_record_header_decode(header, &h);
      if (ReadIntactRecord(m, found, h, &body) != 1) break;
      offset = found;
    }
    const int64_t uuid = h.uuid;
    const int64_t length = h.length;
    if (uuid - expected > LOG_PERSISTENT_MAX_UUID_JUMP) {
      obx_error_log("project %s, logstore %s, log uuid jump, %lld %lld", Project(m), Logstore(m),
                    static_cast<long long>(uuid), static_cast<long long>(expected));
      return -6;
    }
    const int64_t next = offset + LOG_PERSISTENT_HEADER_SIZE + length;
    // Uuids with no record (and a damaged record) are done with: nothing of
    // them can be sent. They point at where the next record starts.
    for (int64_t u = expected; u < uuid; ++u) m->in_buffer_log_offsets[u % count] = offset;
    ConfirmQuietly(m, expected, uuid - 1);
    m->in_buffer_log_offsets[uuid % count] = next;
    // A refusal is reported back to this store by the manager.
    if (log_producer_manager_add_log_raw(producer, body.data(), body.size(), 0, uuid) !=
        LOG_PRODUCER_OK) {
      obx_error_log("project %s, logstore %s, add log to producer manager failed, this log will been dropped",
                    Project(m), Logstore(m));
    }
    last_replayed = uuid;
    expected = uuid + 1;
    offset = next;
    replayed = true;
  }
  if (last_replayed < m->checkpoint.now_log_uuid - 1) {
    obx_fatal_log("project %s, logstore %s, replay bin log failed, now log uuid %lld, expected min log uuid %lld, start uuid %lld, start offset  %lld, now offset  %lld, replayed offset %lld",
                  Project(m), Logstore(m), static_cast<long long>(m->checkpoint.now_log_uuid),
                  static_cast<long long>(last_replayed), static_cast<long long>(m->checkpoint.start_log_uuid),
                  static_cast<long long>(m->checkpoint.start_file_offset),
                  static_cast<long long>(m->checkpoint.now_file_offset), static_cast<long long>(offset));
    return -4;
  }
  if (replayed) {
    m->checkpoint.now_log_uuid = last_replayed + 1;
    m->checkpoint.now_file_offset = offset;
    obx_info_log("project %s, logstore %s, replay bin log success, now checkpoint %lld %lld %lld %lld",
                 Project(m), Logstore(m), static_cast<long long>(m->checkpoint.start_file_offset),
                 static_cast<long long>(m->checkpoint.now_file_offset), static_cast<long long>(m->checkpoint.start_log_uuid),
                 static_cast<long long>(m->checkpoint.now_log_uuid));
    m->durable = m->checkpoint;
    int rc = save_log_checkpoint(m);
    if (rc != 0) {
      obx_error_log("project %s, logstore %s, save checkpoint failed, reason %d", Project(m),
                    Logstore(m), rc);
      return -7;
    }
  }
  return 0;
}

// Steps 1 to 4 of recovery. Answers 0 or a failure code.
int RecoverLocked(log_persistent_manager *m, log_producer_manager *producer)
    REQUIRES(m->lock, m->index_lock) {
  std::string index;
  plat::file::FileStatus status =
      plat::file::ReadStateFile(m->index_path, 4 * LOG_PERSISTENT_INDEX_MAX_SIZE, &index);
  if (!status.ok()) {
    if (status.error_number() == ENOENT) return 0;  // a fresh store
    obx_error_log("project %s, logstore %s, open checkpoint index failed: %s", Project(m),
                  Logstore(m), status.message().c_str());
    return -1;
  }
  m->index_file_size = static_cast<int64_t>(index.size());
  const size_t records = index.size() / sizeof(log_persistent_checkpoint);
  if (records == 0) return -2;
  // The last complete record counts; a damaged one falls back to the one
  // before it (an older checkpoint replays logs again, it loses none).
  size_t chosen = records;
  for (size_t i = records; i-- > 0;) {
    log_persistent_checkpoint c = DecodeCheckpoint(index.data() + i * 96);
    if (Plausible(c, m->config)) {
      chosen = i;
      m->checkpoint = c;
      break;
    }
    obx_warn_log("project %s, logstore %s, checkpoint record %d damaged", Project(m), Logstore(m),
                 static_cast<int>(i));
  }
  if (chosen == records) return -3;
  obx_info_log("project %s, logstore %s, recover persistent checkpoint success, checkpoint %lld %lld %lld %lld",
               Project(m), Logstore(m), static_cast<long long>(m->checkpoint.start_file_offset),
               static_cast<long long>(m->checkpoint.now_file_offset), static_cast<long long>(m->checkpoint.start_log_uuid),
               static_cast<long long>(m->checkpoint.now_log_uuid));
  m->durable = m->checkpoint;
  if (m->checkpoint.start_file_offset == 0 && m->checkpoint.now_file_offset == 0) return 0;
  return ReplayLocked(m, producer);
}

int InitStore(log_persistent_manager *m, int64_t uuid_extra) REQUIRES(m->lock, m->index_lock) {
  const log_producer_config *config = m->config;
  m->in_buffer_log_offsets =
      static_cast<int64_t *>(std::calloc(static_cast<size_t>(config->maxPersistentLogCount), sizeof(int64_t)));
  m->ring = log_ring_file_open(config->persistentFilePath, config->maxPersistentFileCount,
                               config->maxPersistentFileSize, config->forceFlushDisk);
  if (m->in_buffer_log_offsets == nullptr || m->ring == nullptr) return -1;
  log_persistent_checkpoint fresh;
  fresh.start_log_uuid = fresh.now_log_uuid =
      static_cast<int64_t>(LOG_GET_TIME()) * kUuidPerSecond + uuid_extra;
  m->checkpoint = fresh;
  m->durable = fresh;
  m->checkpoint_saved = false;
  m->now_log_uuid_hint.store(fresh.now_log_uuid);
  return 0;
}

void ClearStore(log_persistent_manager *m) REQUIRES(m->lock, m->index_lock) {
  if (m->index_fd >= 0) (void)raw::Close(m->index_fd);  // nothing written is pending on it
  m->index_fd = -1;
  m->index_file_size = 0;
  std::free(m->in_buffer_log_offsets);
  m->in_buffer_log_offsets = nullptr;
  log_ring_file_close(m->ring);
  delete m->ring;
  m->ring = nullptr;
}

}  // namespace

// ---- ring file ---------------------------------------------------------------

log_ring_file *log_ring_file_open(const char *path, int32_t file_count, int32_t file_size,
                                  int32_t sync_write) {
  if (path == nullptr || file_count <= 0 || file_size <= 0) return nullptr;
  auto *ring = new (std::nothrow) log_ring_file();
  if (ring == nullptr) return nullptr;
  ring->base_path = path;
  ring->file_count = file_count;
  ring->file_size = file_size;
  ring->sync_write = sync_write;
  if (sync_write == 0 && static_cast<uint64_t>(file_size) >= raw::LargePageSize()) {
    ring->large_unit = static_cast<int64_t>(raw::LargePageSize());
  }
  ring->file_removed = new (std::nothrow) bool[static_cast<size_t>(file_count)]();
  ring->file_use_flags = new (std::nothrow) bool[static_cast<size_t>(file_count)]();
  if (ring->file_removed == nullptr || ring->file_use_flags == nullptr) {
    log_ring_file_close(ring);
    delete ring;
    return nullptr;
  }
  return ring;
}

namespace {

void RemoveFileLocked(log_ring_file *ring, int32_t index) REQUIRES(ring->file_lock);

size_t MapLength(const log_ring_file *ring) {
  return static_cast<size_t>(raw::RoundUpToPage(static_cast<uint64_t>(ring->file_size)));
}

// Hands a write file the ring no longer uses to the keeper, which closes,
// unmaps and frees it (released here when the list cannot grow).
void Retire(log_ring_file *ring, log_ring_write_file *file) REQUIRES(ring->file_lock) {
  if (file == nullptr) return;
  try {
    ring->retired.push_back(file);
  } catch (...) {
    if (file->syncs > 0) {
      file->orphaned = true;  // the last sync releases it
    } else {
      log_ring_file_release(ring, file);
    }
  }
}

// Leaves the file being written: synced first with sync_write (so a sync
// of later offsets need not look back), then retired.
void LeaveWriteFile(log_ring_file *ring) REQUIRES(ring->file_lock) {
  log_ring_write_file *w = ring->writing;
  if (w == nullptr) return;
  if (ring->sync_write && raw::SyncData(w->fd) != 0) {
    obx_error_log("sync of bin log file %s failed",
                  FilePath(ring, static_cast<int32_t>(w->number % ring->file_count)).c_str());
  }
  Retire(ring, w);
  ring->writing = nullptr;
}

// Makes ring file number `number` (counted from offset 0) the file being
// written: the one the keeper prepared, else one prepared here (the keeper
// is behind; nothing of it ready yet; the ring's spare renamed to it as
// the keeper would), else opened here (written with pwrite until the
// keeper maps it). 0, or -1 with a log line.
int SwitchWriteFile(log_ring_file *ring, int64_t number) {
  ring->span_file = nullptr;  // the writer's span was of the file it leaves
  plat::MutexLock lock(ring->file_lock);
  LeaveWriteFile(ring);
  const int32_t index = static_cast<int32_t>(number % ring->file_count);
  if (ring->spare == index) ring->spare = -1;  // written in place: no longer spare
  ring->file_removed[index] = false;
  log_ring_write_file *prepared = ring->prepared;
  ring->prepared = nullptr;
  if (prepared != nullptr && prepared->number == number) {
    ring->writing = prepared;
    return 0;
  }
  // Prepared for a file the writer does not enter (none: it moves forward
  // one file at a time).
  Retire(ring, prepared);
  // Mapped here rather than left to the keeper: until it would publish its
  // own, every record of the file would go through pwrite (a few
  // microseconds each, far more while the keeper makes the same file's
  // pages ready), and a fresh file costs about as much to map as one such
  // write. The keeper's copy, if it makes one meanwhile, is retired.
  // The spare, where the ring keeps one, becomes this file as it would
  // have through the keeper: a fresh file's pages are zeroed by the
  // kernel as they are made ready (in a virtual machine, tens of
  // milliseconds a large page at times, which is how the writer got ahead
  // of the keeper), the spare's are in the cache.
  (void)log_ring_file_recycle_spare(ring, number);
  if (log_ring_write_file *made = log_ring_file_prepare(ring, number)) {
    ring->writing = made;
    return 0;
  }
  const std::string path = FilePath(ring, index);
  // Never truncated: bytes after the position may belong to logs not yet
  // confirmed from the file's previous lap (the room rule only keeps the
  // unconfirmed span shorter than the whole ring). Writes overwrite in
  // place; a file shorter than the position gets a hole that reads as
  // zeros.
  const int fd = raw::OpenStateFile(path.c_str(), O_RDWR | O_CREAT, kFileMode);
  if (fd < 0) {
    obx_error_log("open file failed %s, error %s", path.c_str(),
                  plat::file::OpenStateFileError(fd, path).message().c_str());
    return -1;
  }
  auto *file = new (std::nothrow) log_ring_write_file();
  if (file == nullptr) {
    (void)raw::Close(fd);  // nothing written through it
    obx_error_log("open file failed %s, error out of memory", path.c_str());
    return -1;
  }
  file->number = number;
  file->fd = fd;
  ring->writing = file;
  return 0;
}

}  // namespace

bool log_ring_file_recycle_spare(log_ring_file *ring, int64_t number) {
  const int32_t index = static_cast<int32_t>(number % ring->file_count);
  const int32_t spare = ring->spare;
  if (spare < 0) return false;
  if (spare == index) {
    ring->spare = -1;  // the file itself comes round again
    return false;
  }
  const std::string from = FilePath(ring, spare);
  const std::string to = FilePath(ring, index);
  const int rc = raw::RenameNoReplace(from.c_str(), to.c_str());
  if (rc == -EEXIST) {
    // A file there (its earlier lap, which may hold logs not yet
    // confirmed, or one the ring never removed) is written in place, as
    // without a spare.
    ring->file_removed[index] = false;
    return false;
  }
  if (rc != 0) {
    obx_error_log("rename of bin log file %s to %s failed, it is removed: %s", from.c_str(), to.c_str(),
                  std::strerror(-rc));
    ring->spare = -1;
    ring->keep_spare = false;  // files are removed as they are confirmed from now on
    RemoveFileLocked(ring, spare);
    return false;
  }
  // A descriptor the replay read either file through names the other now.
  if (ring->fd >= 0 && (ring->now_file_index == spare || ring->now_file_index == index)) {
    (void)raw::Close(ring->fd);  // only read from
    ring->fd = -1;
  }
  ring->spare = -1;
  ring->file_removed[spare] = true;
  ring->file_removed[index] = false;
  if (ring->sync_write) {
    // Under file_lock: a writer that enters the file before the keeper has
    // mapped it waits for this, so no add into it is acknowledged before
    // the rename would outlive a power loss (syncing the file's data alone
    // does not carry the rename of a file whose blocks were written).
    std::vector<char> scratch(to.size() + 1);
    const int sync = raw::SyncParentFolder(to.c_str(), scratch.data(), scratch.size());
    if (sync != 0) {
      obx_error_log("sync of the folder of bin log file %s failed: %s", to.c_str(), std::strerror(-sync));
    }
  }
  return true;
}

log_ring_write_file *log_ring_file_prepare(log_ring_file *ring, int64_t number) {
  const std::string path = FilePath(ring, static_cast<int32_t>(number % ring->file_count));
  const int fd = raw::OpenStateFile(path.c_str(), O_RDWR | O_CREAT, kFileMode);
  if (fd < 0) {
    obx_error_log("open file failed %s, error %s", path.c_str(),
                  plat::file::OpenStateFileError(fd, path).message().c_str());
    return nullptr;
  }
  // As long as the ring says, blocks allocated: a store into the mapping
  // then never finds the disk full, nor the end of the file.
  int rc = raw::Reserve(fd, static_cast<uint64_t>(ring->file_size));
  void *map = nullptr;
  if (rc == 0) {
    rc = ring->large_unit > 0 ? raw::MapSharedLarge(fd, MapLength(ring), &map)
                              : raw::MapShared(fd, MapLength(ring), &map);
  }
  auto *file = rc == 0 ? new (std::nothrow) log_ring_write_file() : nullptr;
  if (file == nullptr) {
    obx_error_log("bin log file %s cannot be mapped, its records are written with pwrite: %s",
                  path.c_str(), rc != 0 ? std::strerror(-rc) : "out of memory");
    if (map != nullptr) (void)raw::Unmap(map, MapLength(ring));  // nothing stored into it
    (void)raw::Close(fd);  // nothing written through it
    return nullptr;
  }
  file->number = number;
  file->fd = fd;
  file->map = static_cast<char *>(map);
  return file;
}

int log_ring_file_make_ready(const log_ring_file *ring, const log_ring_write_file *file,
                             int64_t from, int64_t to) {
  if (file->map == nullptr || to <= from || to > ring->file_size) return -1;
  char *begin = file->map + from;
  const size_t length = static_cast<size_t>(to - from);
  // Backed and mapped writable by the kernel in one call; it answers an
  // error where a store would raise SIGBUS, so nothing is touched then.
  if (!plat::PrefaultForWriting(begin, length)) return -1;
  // Where a hypervisor shadows the page tables, the first store to a page
  // from user space still traps once after that (tens of microseconds); one
  // atomic no-op write per page takes the trap here instead of in an add.
  // Atomic, because an add may write these pages with pwrite meanwhile: a
  // locked or with zero leaves whatever it wrote.
  const size_t page = raw::PageSize();
  for (size_t at = 0; at < length; at += page) {
    __atomic_fetch_or(reinterpret_cast<uint64_t *>(begin + at), uint64_t{0}, __ATOMIC_RELAXED);
  }
  return 0;
}

void log_ring_file_release(log_ring_file *ring, log_ring_write_file *file) {
  if (file == nullptr) return;
  if (file->fd >= 0) (void)raw::Close(file->fd);  // synced when it was left, where asked to be
  if (file->map != nullptr) (void)raw::Unmap(file->map, MapLength(ring));  // nothing stores into it
  delete file;
}

void log_ring_file_unmap_retired(log_ring_file *ring) {
  std::vector<log_ring_write_file *> retired;
  {
    plat::MutexLock lock(ring->file_lock);
    retired.swap(ring->retired);
    // A file a sync still uses waits for the next pass.
    auto in_use = std::stable_partition(retired.begin(), retired.end(),
                                        [](const log_ring_write_file *file) { return file->syncs > 0; });
    try {
      ring->retired.assign(retired.begin(), in_use);
    } catch (...) {
      for (auto it = retired.begin(); it != in_use; ++it) (*it)->orphaned = true;  // their last syncs release them
    }
    retired.erase(retired.begin(), in_use);
  }
  for (log_ring_write_file *file : retired) log_ring_file_release(ring, file);
}

int log_ring_file_open_fd(log_ring_file *ring, int64_t offset, int32_t file_index,
                          int64_t file_position, bool for_write) {
  if (for_write) return -1;  // writes go through the file being written
  if (ring->fd >= 0 && ring->now_file_index == file_index && ring->now_offset == offset) return 1;
  if (ring->fd >= 0) (void)raw::Close(ring->fd);  // only read from
  ring->fd = -1;
  const std::string path = FilePath(ring, file_index);
  const int fd = raw::OpenStateFile(path.c_str(), O_RDONLY);
  if (fd == -ENOENT) return 0;
  if (fd < 0) {
    obx_error_log("open file failed %s, error %s", path.c_str(),
                  plat::file::OpenStateFileError(fd, path).message().c_str());
    return -1;
  }
  // A new descriptor starts at 0.
  const int rc = file_position == 0 ? 0 : raw::SeekTo(fd, file_position);
  if (rc != 0) {
    (void)raw::Close(fd);  // only read from
    obx_error_log("open file failed %s, error %s", path.c_str(), std::strerror(-rc));
    return -1;
  }
  ring->fd = fd;
  ring->now_file_index = file_index;
  ring->now_offset = offset;
  return 1;
}

int64_t log_ring_file_write(log_ring_file *ring, int64_t offset, int buffer_count,
                            const void *const *buffers, const size_t *lengths) {
  if (ring == nullptr || offset < 0 || buffer_count < 0) return -1;
  int64_t length = 0;
  for (int b = 0; b < buffer_count; ++b) length += static_cast<int64_t>(lengths[b]);
  int b = 0;         // the buffer the next byte comes from
  size_t in_b = 0;   // and its place in it
  int64_t total = 0;
  while (total < length) {
    const int64_t at = offset + total;
    const int64_t number = at / ring->file_size;
    const int64_t position = at % ring->file_size;
    if ((ring->writing == nullptr || ring->writing->number != number) &&
        SwitchWriteFile(ring, number) != 0) {
      return -1;
    }
    // The bytes that go into this file, from one buffer or several.
    const void *parts[raw::kMaxWriteParts];
    size_t part_lengths[raw::kMaxWriteParts];
    int count = 0;
    int64_t piece = 0;
    while (b < buffer_count && piece < ring->file_size - position && count < raw::kMaxWriteParts) {
      const size_t take = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(lengths[b] - in_b), ring->file_size - position - piece));
      if (take > 0) {
        parts[count] = static_cast<const char *>(buffers[b]) + in_b;
        part_lengths[count++] = take;
        piece += static_cast<int64_t>(take);
        in_b += take;
      }
      if (in_b == lengths[b]) {
        ++b;
        in_b = 0;
      }
    }
    const log_ring_write_file *w = ring->writing;
    int64_t ready_begin = 0;
    int64_t ready_end = 0;
    if (w->map != nullptr) ReadyRange(ring, w, &ready_begin, &ready_end, std::memory_order_acquire);
    if (position >= ready_begin && position + piece <= ready_end) {
      // Into the file's pages, as a write would put them, without a call.
      char *to = w->map + position;
      for (int i = 0; i < count; ++i) {
        std::memcpy(to, parts[i], part_lengths[i]);
        to += part_lengths[i];
      }
    } else {
      const int rc = raw::WritePartsAt(w->fd, parts, part_lengths, count, static_cast<uint64_t>(position));
      if (rc != 0) {
        obx_error_log("write buffer to file failed, file %s, offset %d, size %d, error %s",
                      FilePath(ring, static_cast<int32_t>(number % ring->file_count)).c_str(),
                      static_cast<int>(position), static_cast<int>(piece), std::strerror(-rc));
        return -1;
      }
    }
    total += piece;
  }
  ring->write_offset.store(offset + total, std::memory_order_relaxed);
  return total;
}

namespace {

// log_ring_file_ready_span() past the writer's span: the file's ready
// pages looked at, the writer's span set anew from them. Apart, so that
// the store into the span is a call that saves no registers.
[[gnu::noinline]] char *ReadySpanLookup(log_ring_file *ring, int64_t offset, size_t length) {
  const int64_t number = offset / ring->file_size;
  const int64_t position = offset % ring->file_size;
  if (position + static_cast<int64_t>(length) > ring->file_size) return nullptr;
  if ((ring->writing == nullptr || ring->writing->number != number) &&
      SwitchWriteFile(ring, number) != 0) {
    return nullptr;
  }
  log_ring_write_file *w = ring->writing;
  if (w->map == nullptr) return nullptr;
  const int64_t end = position + static_cast<int64_t>(length);
  int64_t ready_begin;
  int64_t ready_end;
  ReadyRange(ring, w, &ready_begin, &ready_end, std::memory_order_acquire);
  // The end of the ready pages the store goes into: the keeper's, else
  // those the writer made ready itself (which matter only past the
  // keeper's).
  int64_t span_end = ready_end;
  int64_t own_begin = 0;
  int64_t own_end = 0;
  if (position < ready_begin || end > ready_end) {
    OwnRange(ring, w, &own_begin, &own_end);
    span_end = own_end;
  }
  if ((position < ready_begin || end > ready_end) && (position < own_begin || end > own_end)) {
    // The writer has overtaken the keeper. In small pages a pwrite costs
    // about what a fault does. In large pages, pwrites fill the large page
    // with small ones (hundreds of records, each written dearer than a
    // copy), while one prefault maps all of it: the writer makes the rest
    // of it ready itself, and the keeper goes on from the next one.
    const int64_t unit = ring->large_unit;
    if (unit <= 0 || w->own_failed) return nullptr;
    const int64_t from = position / PageSize() * PageSize();
    const int64_t to = std::min<int64_t>(ring->file_size, (end + unit - 1) / unit * unit);
    {
      plat::MutexLock ready(ring->ready_lock);
      // Pages the keeper is making ready (and touching) now: it finishes
      // them first, as the fault would wait for it anyway.
      ring->ready_cond.wait(ready.native(), [&] {
        ring->ready_lock.AssertHeld();
        return ring->busy_file != w || ring->busy_to <= from || to <= ring->busy_from;
      });
      ReadyRange(ring, w, &ready_begin, &ready_end, std::memory_order_acquire);
      if (position < ready_begin || end > ready_end) w->own.store(PackPages(from, to), std::memory_order_relaxed);
    }
    span_end = position >= ready_begin && end <= ready_end ? ready_end : to;
    if ((position < ready_begin || end > ready_end) && log_ring_file_make_ready(ring, w, from, to) != 0) {
      {
        plat::MutexLock ready(ring->ready_lock);
        w->own.store(0, std::memory_order_relaxed);
      }
      w->own_failed = true;  // the keeper logs why when it meets the same
      return nullptr;
    }
  }
  const int64_t file_start = number * ring->file_size;
  ring->span_file = w;
  ring->span_from = offset;
  ring->span_to = file_start + span_end;
  ring->write_offset.store(offset + static_cast<int64_t>(length), std::memory_order_relaxed);
  return w->map + position;
}

}  // namespace

char *log_ring_file_ready_span(log_ring_file *ring, int64_t offset, size_t length) {
  if (ring == nullptr || offset < 0) return nullptr;
  if (const log_ring_write_file *f = ring->span_file;
      f != nullptr && f == ring->writing && offset >= ring->span_from &&
      offset + static_cast<int64_t>(length) <= ring->span_to) {
    // Within the pages found ready last time, in the same file.
    ring->write_offset.store(offset + static_cast<int64_t>(length), std::memory_order_relaxed);
    return f->map + (offset - f->number * ring->file_size);
  }
  return ReadySpanLookup(ring, offset, length);
}

int64_t log_ring_file_write_single(log_ring_file *ring, int64_t offset, const void *buffer,
                                   size_t length) {
  const void *buffers[1] = {buffer};
  return log_ring_file_write(ring, offset, 1, buffers, &length);
}

int64_t log_ring_file_read(log_ring_file *ring, int64_t offset, void *buffer, size_t length) {
  if (ring == nullptr || offset < 0) return -1;
  char *out = static_cast<char *>(buffer);
  int64_t total = 0;
  while (static_cast<size_t>(total) < length) {
    const int64_t at = offset + total;
    const int32_t index = static_cast<int32_t>((at / ring->file_size) % ring->file_count);
    const int64_t position = at % ring->file_size;
    const size_t piece = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(length) - total, ring->file_size - position));
    int open = log_ring_file_open_fd(ring, at, index, position, false);
    if (open < 0) return -1;
    if (open == 0) return total;
    ssize_t n = raw::ReadFull(ring->fd, out + total, piece);
    if (n < 0) {
      obx_error_log("read buffer from file failed, file %s, offset %d, size %d, error %s",
                    FilePath(ring, index).c_str(), static_cast<int>(position),
                    static_cast<int>(piece), std::strerror(static_cast<int>(-n)));
      return -1;
    }
    ring->now_offset += n;
    total += n;
    if (static_cast<size_t>(n) < piece) return total;
  }
  return total;
}

int log_ring_file_flush(log_ring_file *ring) {
  if (ring == nullptr) return -1;
  plat::MutexLock lock(ring->file_lock);
  if (ring->writing == nullptr) return -1;
  return raw::SyncData(ring->writing->fd) == 0 ? 0 : -1;
}

namespace {

// raw::SyncMapping of [address, address + length), or raw::SyncData of
// `fd` for a null address. 0 or -errno.
int SyncBytes(const log_ring_file *ring, int fd, void *address, size_t length) {
  if (ring->syncer_for_testing) return ring->syncer_for_testing(fd, address, length);
  return address != nullptr ? raw::SyncMapping(address, length) : raw::SyncData(fd);
}

}  // namespace

int log_ring_file_sync(log_ring_file *ring, int64_t from, int64_t to) {
  if (ring == nullptr) return -1;
  log_ring_write_file *w;
  void *address = nullptr;
  size_t length = 0;
  {
    plat::MutexLock lock(ring->file_lock);
    w = ring->writing;
    if (w == nullptr) return 0;  // nothing written since the last file was left (and synced)
    const int64_t file_start = w->number * ring->file_size;
    const int64_t begin = std::max(from, file_start);
    const int64_t end = std::min(to, file_start + ring->file_size);
    if (end <= begin) return 0;
    if (w->map != nullptr) {
      // Only the range: the pages made ready after it stay as they are (a
      // sync of the whole file would write them and make them read-only
      // again).
      const int64_t first = (begin - file_start) / PageSize() * PageSize();
      address = w->map + first;
      length = static_cast<size_t>(end - file_start - first);
    }
    // The sync runs without the lock (it can take as long as the disk
    // does; the writer and the keeper need the lock meanwhile): the file
    // stays open and mapped until it is done, even when the writer leaves
    // it and the keeper would release it.
    ++w->syncs;
  }
  const int rc = SyncBytes(ring, w->fd, address, length);
  bool release = false;
  {
    plat::MutexLock lock(ring->file_lock);
    release = --w->syncs == 0 && w->orphaned;
  }
  if (release) log_ring_file_release(ring, w);
  return rc == 0 ? 0 : -1;
}

void log_ring_file_set_syncer_for_testing(log_ring_file *ring,
                                          std::function<int(int fd, void *address, size_t length)> syncer) {
  ring->syncer_for_testing = std::move(syncer);
}

namespace {

void RemoveFileLocked(log_ring_file *ring, int32_t index) REQUIRES(ring->file_lock) {
  if (ring->spare == index) ring->spare = -1;
  if (ring->fd >= 0 && ring->now_file_index == index) {
    (void)raw::Close(ring->fd);  // the file goes away
    ring->fd = -1;
  }
  if (ring->writing != nullptr && ring->writing->number % ring->file_count == index) LeaveWriteFile(ring);
  if (ring->prepared != nullptr && ring->prepared->number % ring->file_count == index) {
    Retire(ring, ring->prepared);
    ring->prepared = nullptr;
  }
  const std::string path = FilePath(ring, index);
  int rc = raw::Remove(path.c_str());
  if (rc != 0 && rc != -ENOENT) {
    obx_error_log("remove file failed %s, error %s", path.c_str(), std::strerror(-rc));
    return;
  }
  obx_info_log("remove file %s", path.c_str());
  ring->file_removed[index] = true;
}

}  // namespace

void log_ring_file_remove_file(log_ring_file *ring, int32_t index) {
  if (ring == nullptr || index < 0 || index >= ring->file_count) return;
  plat::MutexLock lock(ring->file_lock);
  RemoveFileLocked(ring, index);
}

int log_ring_file_clean(log_ring_file *ring, int64_t old_start, int64_t new_start) {
  if (ring == nullptr) return -1;
  // Under file_lock the writer cannot enter a file: none is removed under it.
  plat::MutexLock lock(ring->file_lock);
  const int64_t now = ring->write_offset.load(std::memory_order_relaxed);
  if (now < new_start) {
    obx_error_log("try to clean invalid ring file %s, start %lld, end %lld, now %lld",
                  ring->base_path.c_str(), static_cast<long long>(old_start),
                  static_cast<long long>(new_start), static_cast<long long>(now));
    return -1;
  }
  const int64_t first_file = new_start / ring->file_size;
  int64_t last_file = now / ring->file_size;
  if (ring->writing != nullptr) last_file = std::max(last_file, ring->writing->number);
  if (last_file - first_file >= ring->file_count - 1) return 0;
  std::fill(ring->file_use_flags, ring->file_use_flags + ring->file_count, false);
  for (int64_t f = first_file; f <= last_file; ++f) ring->file_use_flags[f % ring->file_count] = true;
  // The file being written stays, even when the checkpoint is at its end
  // (wholly confirmed, the writer's next offset in the next file): the
  // writer reads `writing` without file_lock, so only the writer leaves it.
  if (ring->writing != nullptr) ring->file_use_flags[ring->writing->number % ring->file_count] = true;
  // The next file, mapped ahead of the writer (or being mapped by the
  // keeper), is about to be written.
  if (ring->prepared != nullptr && ring->prepared->number > last_file) {
    ring->file_use_flags[ring->prepared->number % ring->file_count] = true;
  }
  if (ring->preparing > last_file) ring->file_use_flags[ring->preparing % ring->file_count] = true;
  obx_info_log("remove file %s , offset from %lld to %lld, file offset %lld, index from %d to %d",
               ring->base_path.c_str(), static_cast<long long>(old_start),
               static_cast<long long>(new_start), static_cast<long long>(now),
               static_cast<int>(first_file % ring->file_count),
               static_cast<int>(last_file % ring->file_count));
  // From the file left last backwards: that one, the likeliest to have its
  // pages in the cache still, is kept as the spare.
  const int32_t count = ring->file_count;
  for (int32_t back = 1; back <= count; ++back) {
    const int32_t i = static_cast<int32_t>(((first_file - back) % count + count) % count);
    if (ring->file_use_flags[i] || ring->file_removed[i] || i == ring->spare) continue;
    if (ring->spare < 0 && ring->keep_spare) {
      // Only a file that is there (one the ring has not reached since
      // start may not be).
      raw::Info info;
      if (raw::StatNoFollow(FilePath(ring, i).c_str(), &info) == 0 && info.kind == raw::Kind::kRegular) {
        ring->spare = i;
        continue;
      }
    }
    RemoveFileLocked(ring, i);
  }
  return 0;
}

void log_ring_file_close(log_ring_file *ring) {
  if (ring == nullptr) return;
  if (ring->fd >= 0) (void)raw::Close(ring->fd);  // only read from
  ring->fd = -1;
  {
    plat::MutexLock lock(ring->file_lock);
    LeaveWriteFile(ring);
    Retire(ring, ring->prepared);
    ring->prepared = nullptr;
  }
  log_ring_file_unmap_retired(ring);
  delete[] ring->file_removed;
  delete[] ring->file_use_flags;
  ring->file_removed = nullptr;
  ring->file_use_flags = nullptr;
}

// ---- store -------------------------------------------------------------------

int64_t log_persistent_checkpoint_sum(const log_persistent_checkpoint *c) {
  uint64_t sum = static_cast<uint64_t>(c->start_file_offset) +
                 static_cast<uint64_t>(c->now_file_offset) +
                 static_cast<uint64_t>(c->start_log_uuid) + static_cast<uint64_t>(c->now_log_uuid);
  return static_cast<int64_t>(sum);
}

log_persistent_manager *create_log_persistent_manager(log_producer_config *config) {
  if (config == nullptr || config->usePersistent == 0 || config->persistentFilePath == nullptr ||
      config->maxPersistentFileCount <= 0 || config->maxPersistentFileSize <= 0 ||
      config->maxPersistentLogCount <= 0) {
    return nullptr;
  }
  // The folder of the files is made when missing (private to the user).
  const std::string path = config->persistentFilePath;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    std::vector<char> scratch(folder.size() + 1);
    int rc = raw::MakeFolders(folder.c_str(), 0700, scratch.data(), scratch.size());
    if (rc != 0) {
      obx_error_log("project %s, logstore %s, cannot make the persistence folder %s: %s",
                    S(config->project), S(config->logstore), folder.c_str(), std::strerror(-rc));
      return nullptr;
    }
  }
  auto *m = new (std::nothrow) log_persistent_manager();
  if (m == nullptr) return nullptr;
  if (log_persistent_manager_init(m, config) != 0) {
    {
      plat::MutexLock lock(m->lock);
      plat::MutexLock index(m->index_lock);
      ClearStore(m);
    }
    delete m;
    return nullptr;
  }
  return m;
}

int log_persistent_manager_init(log_persistent_manager *m, log_producer_config *config) {
  if (m == nullptr || config == nullptr) return -1;
  m->config = config;
  m->index_path = std::string(config->persistentFilePath) + ".idx";
  plat::MutexLock lock(m->lock);
  plat::MutexLock index(m->index_lock);
  return InitStore(m, 0);
}

void log_persistent_manager_clear(log_persistent_manager *m) {
  if (m == nullptr) return;
  plat::MutexLock lock(m->lock);
  plat::MutexLock index(m->index_lock);
  ClearStore(m);
}

void destroy_log_persistent_manager(log_persistent_manager *m) {
  if (m == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(m->wake_lock);
    m->shutdown = true;
    m->wake_cond.notify_one();
    m->checkpoint_cond.notify_one();
  }
  if (m->checkpointer.joinable()) m->checkpointer.join();
  if (m->keeper.joinable()) m->keeper.join();
  log_persistent_manager_clear(m);
  delete m;
}

bool log_persistent_manager_is_buffer_enough(log_persistent_manager *m, size_t length) {
  if (m->checkpoint.now_file_offset < m->checkpoint.start_file_offset) {
    obx_fatal_log("project %s, logstore %s, persistent manager is invalid, file offset error, %lld %lld",
                  Project(m), Logstore(m), static_cast<long long>(m->checkpoint.now_file_offset),
                  static_cast<long long>(m->checkpoint.start_file_offset));
    m->is_invalid.store(true);
    return false;
  }
  const int64_t capacity =
      static_cast<int64_t>(m->config->maxPersistentFileSize) * m->config->maxPersistentFileCount;
  return static_cast<int64_t>(length) + (m->checkpoint.now_file_offset - m->checkpoint.start_file_offset) + 1024 <= capacity &&
         m->checkpoint.now_log_uuid - m->checkpoint.start_log_uuid < m->config->maxPersistentLogCount - 1;
}

namespace {

// The hand-over of an add's log to the producer, when AppendRecord() makes
// it (see there): its answer and the copy it leaves.
struct HandOver {
  log_producer_manager *producer;
  int flush;
  log_producer_encoded_handoff *handoff;
  bool made = false;
  log_producer_result result = LOG_PRODUCER_OK;
};

// The ring's account of a record of `size` bytes with `uuid` at the now
// offset.
void CountWritten(log_persistent_manager *m, int64_t uuid, int64_t size) REQUIRES(m->lock) {
  m->checkpoint.now_file_offset += size;
  m->in_buffer_log_offsets[uuid % m->config->maxPersistentLogCount] = m->checkpoint.now_file_offset;
  obx_debug_log("project %s, logstore %s, write bin log success, offset %lld, uuid %lld, log size %d",
                Project(m), Logstore(m), static_cast<long long>(m->checkpoint.now_file_offset),
                static_cast<long long>(uuid), static_cast<int>(size - LOG_PERSISTENT_HEADER_SIZE));
  ++m->checkpoint.now_log_uuid;
  m->now_log_uuid_hint.store(m->checkpoint.now_log_uuid, std::memory_order_relaxed);
}

// Writes the record of the encoded log into the ring with the next uuid
// (*uuid); `body_lanes` is the body's part of its check word, or null: it
// is worked out here (while the body is copied, where it goes into ready
// pages).
// With `hand` (an add's), where the record goes into ready pages, its body's
// part of the check is to be worked out here and no first checkpoint is
// left to save (nothing can fail then), the log is handed to the producer
// before its bytes are stored (hand->made), so that the pass that stores
// them into the ring stores them into the room the producer took for them
// as well, while they are in the cache; the store's lock is held
// throughout, so that nothing reads the record, nor confirms its uuid,
// before it is whole.
// LOG_PRODUCER_OK, or LOG_PRODUCER_PERSISTENT_ERROR when it could not be
// written or could not be found again after a restart (the store then
// takes no more records and is bypassed).
log_producer_result AppendRecord(log_persistent_manager *m, const char *log, size_t length,
                                 const uint64_t *body_lanes, int64_t *uuid_out, HandOver *hand = nullptr)
    REQUIRES(m->lock) {
  if (m->write_failed) return LOG_PRODUCER_PERSISTENT_ERROR;
  const int64_t uuid = m->checkpoint.now_log_uuid;
  const int64_t offset = m->checkpoint.now_file_offset;
  const int64_t size = static_cast<int64_t>(LOG_PERSISTENT_HEADER_SIZE + length);
  log_persistent_record_header h{LOG_PERSISTENT_MAGIC_LANES, uuid, static_cast<int64_t>(length), 0};
  *uuid_out = uuid;
  if (char *to = log_ring_file_ready_span(m->ring, offset, static_cast<size_t>(size))) {
    // Straight into the file's pages: the body, then the header.
    char *body = to + LOG_PERSISTENT_HEADER_SIZE;
    uint64_t lanes;
    if (hand != nullptr && body_lanes == nullptr && m->checkpoint_known_saved) {
      CountWritten(m, uuid, size);
      // `log` is the add's own builder's bytes (const here for the store's
      // other writers); the producer only reads them.
      hand->result = log_producer_manager_add_prepared(hand->producer, const_cast<char *>(log), length,
                                                       hand->flush, uuid, hand->handoff);
      hand->made = true;
      if (char *room = hand->handoff->room) {
        lanes = log_persistent_record_copy_body_lanes_twice(body, room, log, length);  // one pass, two stores
        log_producer_manager_release_prepared(hand->handoff, length);
      } else {
        lanes = log_persistent_record_copy_body_lanes(body, log, length);
      }
    } else if (body_lanes != nullptr) {
      lanes = *body_lanes;
      std::memcpy(body, log, length);
    } else {
      lanes = log_persistent_record_copy_body_lanes(body, log, length);  // one pass over the bytes
    }
    h.check = log_persistent_record_check_lanes_of(lanes, uuid, static_cast<int64_t>(length));
    log_persistent_record_header_encode(&h, to);
    // The lines the next record goes into, within the pages found ready,
    // fetched while the next log is encoded.
    obx::PrefetchAheadForWriting(to + size, m->ring->span_to - (offset + size), static_cast<uint64_t>(size));
  } else {
    h.check = log_persistent_record_check_lanes_of(
        body_lanes != nullptr ? *body_lanes : log_persistent_record_body_lanes(log, length), uuid,
        static_cast<int64_t>(length));
    char header[LOG_PERSISTENT_HEADER_SIZE];
    log_persistent_record_header_encode(&h, header);
    const void *buffers[2] = {header, log};
    const size_t lengths[2] = {sizeof(header), length};
    const int64_t rst = log_ring_file_write(m->ring, offset, 2, buffers, lengths);
    if (rst != size) {
      obx_error_log("project %s, logstoe %s, write bin log failed, rst %d", Project(m), Logstore(m),
                    static_cast<int>(rst));
      // The records after this one cannot follow a gap: the store stops
      // (the client bypasses it from now on).
      m->write_failed = true;
      m->is_invalid.store(true);
      return LOG_PRODUCER_PERSISTENT_ERROR;
    }
  }
  if (hand == nullptr || !hand->made) CountWritten(m, uuid, size);
  if (!m->checkpoint_known_saved) {
    // The first write since start saves a checkpoint before its add
    // answers: a store with records and no checkpoint replays nothing.
    plat::MutexLock index(m->index_lock);
    if (!m->checkpoint_saved) {
      m->durable = m->checkpoint;
      const int rc = save_log_checkpoint(m);
      if (rc != 0) {
        obx_error_log("project %s, logstore %s, save checkpoint failed, reason %d", Project(m),
                      Logstore(m), rc);
        m->write_failed = true;
        m->is_invalid.store(true);
        return LOG_PRODUCER_PERSISTENT_ERROR;
      }
    }
    m->checkpoint_known_saved = true;
  }
  const int64_t cursor = m->checkpoint.now_file_offset;
  m->write_cursor.store(cursor, std::memory_order_relaxed);
  if (cursor >= m->ready_ask_at.load(std::memory_order_relaxed) &&
      m->ready_ask_at.exchange(INT64_MAX, std::memory_order_relaxed) != INT64_MAX) {
    // Less than half of the ready pages left: the keeper makes more.
    WakeKeeper(m);
  }
  return LOG_PRODUCER_OK;
}

}  // namespace

log_producer_result log_persistent_manager_save_log(log_persistent_manager *m, const char *log,
                                                    size_t length) {
  int64_t uuid;
  return AppendRecord(m, log, length, nullptr, &uuid);
}

namespace {

int SyncIndex(log_persistent_manager *m, int fd) REQUIRES(m->index_lock) {
  return m->index_syncer_for_testing ? m->index_syncer_for_testing(fd) : raw::Sync(fd);
}

}  // namespace

int save_log_checkpoint(log_persistent_manager *m) {
  log_persistent_checkpoint c = m->durable;
  c.reserved0 = c.reserved1 = c.reserved2 = 0;
  for (int64_t &r : c.reserved3) r = 0;
  c.check_sum = log_persistent_checkpoint_sum(&c);
  char record[96];
  EncodeCheckpoint(c, record);
  if (m->index_file_size < LOG_PERSISTENT_INDEX_MAX_SIZE) {
    if (m->index_fd < 0) {
      m->index_fd = raw::OpenStateFile(m->index_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, kFileMode);
      if (m->index_fd < 0) {
        obx_error_log("project %s, logstore %s, %s", Project(m), Logstore(m),
                      plat::file::OpenStateFileError(m->index_fd, m->index_path).message().c_str());
        m->index_fd = -1;
        return -5;
      }
    }
    if (raw::WriteAll(m->index_fd, record, sizeof(record)) != 0) return -6;
    if (SyncIndex(m, m->index_fd) != 0) return -7;
    m->index_file_size += 96;
  } else {
    if (m->index_fd >= 0) (void)raw::Close(m->index_fd);  // every record on it was synced
    m->index_fd = -1;
    const std::string bak = m->index_path + ".bak";
    int fd = raw::OpenStateFile(bak.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
    if (fd < 0) {
      obx_error_log("project %s, logstore %s, %s", Project(m), Logstore(m),
                    plat::file::OpenStateFileError(fd, bak).message().c_str());
      return -1;
    }
    if (raw::WriteAll(fd, record, sizeof(record)) != 0 || SyncIndex(m, fd) != 0) {
      (void)raw::Close(fd);  // the write already failed
      return -2;
    }
    if (raw::Close(fd) != 0) return -3;
    if (raw::Rename(bak.c_str(), m->index_path.c_str()) != 0) return -4;
    obx_info_log("start switch checkpoint index file %s \n", m->index_path.c_str());
    m->index_file_size = 96;
  }
  m->checkpoint_saved = true;
  return 0;
}

void on_log_persistent_manager_send_done_uuid(const char * /*config_name*/,
                                              log_producer_result result, size_t /*log_bytes*/,
                                              size_t /*compressed_bytes*/, const char * /*req_id*/,
                                              const char * /*error_message*/,
                                              const unsigned char * /*raw_buffer*/,
                                              void *user_param, int64_t startId, int64_t endId) {
  auto *m = static_cast<log_persistent_manager *>(user_param);
  if (m == nullptr) return;
  if (result != LOG_PRODUCER_OK && result != LOG_PRODUCER_DROP_ERROR &&
      result != LOG_PRODUCER_INVALID) {
    return;  // not finished: replayed at the next start
  }
  if (m->is_invalid.load()) return;
  if (startId == -1 && endId == -1) return;  // a buffer that never went through the store
  if (startId < 0 || endId < startId || endId - startId > LOG_PERSISTENT_MAX_UUID_JUMP ||
      endId >= m->now_log_uuid_hint.load(std::memory_order_relaxed)) {
    obx_fatal_log("invalid id range %lld %lld", static_cast<long long>(startId),
                  static_cast<long long>(endId));
    m->is_invalid.store(true);
    return;
  }
  ConfirmQuietly(m, startId, endId);
  WakeCheckpoint(m);
}

int log_persistent_manager_recover(log_persistent_manager *m, log_producer_manager *producer) {
  if (m == nullptr || producer == nullptr) return -1;
  obx_info_log("project %s, logstore %s, persistentpath %s, start recover persistent manager",
               Project(m), Logstore(m), S(m->config->persistentFilePath));
  int rc;
  {
    plat::MutexLock lock(m->lock);
    plat::MutexLock index(m->index_lock);
    // Replayed groups may be confirmed while the replay goes on, before the
    // newest uuid is known: no upper bound until then.
    m->now_log_uuid_hint.store(INT64_MAX);
    rc = RecoverLocked(m, producer);
    if (rc != 0) {
      m->is_invalid.store(true);
      ClearStore(m);
      {
        plat::MutexLock confirm(m->confirm_lock);
        m->confirmed.clear();
      }
      if (InitStore(m, kUuidAfterFailure) == 0) m->is_invalid.store(false);
      // The index that failed is replaced whole by the first save (through
      // ".bak" and a rename), never appended to or written through.
      m->index_file_size = LOG_PERSISTENT_INDEX_MAX_SIZE;
    } else {
      m->now_log_uuid_hint.store(m->checkpoint.now_log_uuid);
    }
    if (m->ring != nullptr) m->ring->write_offset.store(m->checkpoint.now_file_offset);
    m->write_failed = false;
    m->checkpoint_known_saved = false;
    m->write_cursor.store(m->checkpoint.now_file_offset);
    m->ready_ask_at.store(INT64_MAX);  // the keeper makes the first pages ready when it starts
  }
  {
    plat::MutexLock sync(m->sync_lock);
    plat::MutexLock lock(m->lock);
    m->synced_offset = m->checkpoint.now_file_offset;
  }
  try {
    m->keeper = std::thread(KeeperThread, m);
    m->checkpointer = std::thread(CheckpointThread, m);
  } catch (...) {
    obx_error_log("project %s, logstore %s, cannot start the persistence keeper", Project(m),
                  Logstore(m));
    m->is_invalid.store(true);
    return -8;
  }
  return rc;
}

void log_persistent_manager_checkpoint_for_testing(log_persistent_manager *m) {
  if (m == nullptr || !m->checkpointer.joinable()) return;
  std::unique_lock<std::mutex> lock(m->wake_lock);
  const uint64_t ticket = m->checkpoint_passes + 1;
  m->checkpoint_wake = true;
  m->checkpoint_cond.notify_one();
  m->idle_cond.wait(lock, [m, ticket] { return m->checkpoint_passes_done >= ticket; });
}

void log_persistent_manager_sync_for_testing(log_persistent_manager *m) {
  if (m == nullptr || !m->keeper.joinable() || !m->checkpointer.joinable()) return;
  log_persistent_manager_checkpoint_for_testing(m);
  // Then a keeper pass, which unmaps what that pass removed.
  std::unique_lock<std::mutex> lock(m->wake_lock);
  const uint64_t ticket = m->passes + 1;
  m->wake = true;
  m->wake_cond.notify_one();
  m->idle_cond.wait(lock, [m, ticket] { return m->passes_done >= ticket; });
}

void log_persistent_manager_wait_synced(log_persistent_manager *m, int64_t offset) {
  plat::MutexLock sync(m->sync_lock);
  while (m->synced_offset < offset) {
    if (m->syncing) {
      m->sync_cond.wait(sync.native(), [m, offset] {
        m->sync_lock.AssertHeld();
        return !m->syncing || m->synced_offset >= offset;
      });
      continue;
    }
    // This add syncs everything written so far, for itself and for every
    // add that comes while it does.
    m->syncing = true;
    const int64_t from = m->synced_offset;
    sync.Unlock();
    int64_t to;
    log_ring_file *ring;
    {
      plat::MutexLock lock(m->lock);
      to = m->checkpoint.now_file_offset;
      ring = m->ring;
    }
    if (log_ring_file_sync(ring, from, to) != 0) {
      obx_error_log("project %s, logstore %s, sync of bin log failed", Project(m), Logstore(m));
    }
    sync.Lock();
    m->syncing = false;
    m->synced_offset = std::max(m->synced_offset, to);
    m->sync_cond.notify_all();
  }
}

namespace {

// One builder per thread that adds through a store, freed when the thread
// ends.
struct ThreadBuilder {
  log_group_builder *builder = nullptr;
  ~ThreadBuilder() { log_group_destroy(builder); }
};
thread_local ThreadBuilder t_builder;

constexpr uint32_t kBuilderKeepBytes = 256 * 1024;

}  // namespace

log_group_builder *log_persistent_manager_thread_builder() {
  log_group_builder *&b = t_builder.builder;
  if (b != nullptr && b->grp->logs.max_buffer_len > kBuilderKeepBytes) {
    log_group_destroy(b);
    b = nullptr;
  }
  if (b == nullptr) b = log_group_create();
  return b;
}

void log_persistent_manager_reset_builder(log_group_builder *b) {
  clear_log_tag(&b->grp->logs);
  b->grp->n_logs = 0;
  b->loggroup_size = 0;
}

log_producer_result log_persistent_manager_add_encoded(log_persistent_manager *m,
                                                       log_producer_manager *producer, int flush,
                                                       log_group_builder *b,
                                                       const uint64_t *body_lanes,
                                                       log_producer_encoded_handoff *handoff, int64_t *sync_to) {
  *sync_to = -1;
  char *log = b->grp->logs.buffer;
  const size_t length = b->grp->logs.now_buffer_len;
  log_producer_result rc = LOG_PRODUCER_DROP_ERROR;
  if (length > 0 && length <= LOG_PERSISTENT_MAX_LOG_SIZE &&
      log_persistent_manager_is_buffer_enough(m, length) &&
      producer->totalBufferSize.load(std::memory_order_relaxed) <=
          producer->producer_config->maxBufferBytes) {
    int64_t uuid = -1;
    HandOver hand{producer, flush, handoff};
    if (AppendRecord(m, log, length, body_lanes, &uuid, &hand) == LOG_PRODUCER_OK) {
      // Handed over under the lock that gave the uuid (by AppendRecord()
      // where it made the hand-over), so the manager sees the uuids in
      // order; the builder's encoder wrote the bytes, so they are taken
      // without the raw form's check. A refusal is reported back to this
      // store by the manager.
      rc = hand.made ? hand.result : log_producer_manager_add_prepared(producer, log, length, flush, uuid, handoff);
      if (m->config->forceFlushDisk) *sync_to = m->checkpoint.now_file_offset;
    } else {
      // Kept in memory (the store is bypassed from now on), and never
      // answered as written.
      (void)log_producer_manager_add_log_encoded(producer, log, length, flush, -1);  // the answer says it is not kept on disk
      rc = LOG_PRODUCER_PERSISTENT_ERROR;
    }
  }
  return rc;
}
