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
#include <vector>

#include "Platform/system/file.h"
#include "c_producer/src/log_api.h"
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

void Wake(log_persistent_manager *m) {
  std::lock_guard<std::mutex> lock(m->wake_lock);
  m->wake = true;
  m->wake_cond.notify_one();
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
// whether it moved. Keeper thread.
bool ApplyConfirmations(log_persistent_manager *m) {
  int64_t start;
  int64_t limit;  // first uuid not written
  {
    plat::MutexLock lock(m->lock);
    start = m->checkpoint.start_log_uuid;
    limit = m->written_uuid;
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
        // Sent before its add's batch was written (the manager has a log
        // as soon as its record is appended): kept for a later pass.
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

// One pass of the keeper: apply confirmations, save the checkpoint when
// they moved it and drop ring files no longer needed.
void KeeperPass(log_persistent_manager *m) {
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
      m->durable.now_file_offset = m->written_offset;  // what the files hold, not
      m->durable.now_log_uuid = m->written_uuid;       // records still being written
      new_start = m->durable.start_file_offset;
      lock.Unlock();
      rc = save_log_checkpoint(m);
    }
    if (rc != 0) {
      obx_error_log("project %s, logstore %s, save checkpoint failed, reason %d", Project(m),
                    Logstore(m), rc);
    } else if (new_start > old_start) {
      plat::MutexLock lock(m->lock);
      // Not while an add writes: the ring is then that add's alone.
      while (m->writing) {
        std::unique_lock<std::mutex> wait(m->lock.native(), std::adopt_lock);
        m->write_cond.wait(wait);
        wait.release();  // still held by `lock`
      }
      (void)log_ring_file_clean(m->ring, old_start, new_start);  // logs its own failure
    }
  }
}

void KeeperThread(log_persistent_manager *m) {
  for (;;) {
    bool stopping;
    {
      std::unique_lock<std::mutex> lock(m->wake_lock);
      m->wake_cond.wait(lock, [m] { return m->wake || m->shutdown; });
      stopping = m->shutdown;
      m->wake = false;
      ++m->passes;  // this pass applies everything confirmed before it
    }
    KeeperPass(m);
    {
      std::lock_guard<std::mutex> lock(m->wake_lock);
      m->passes_done = m->passes;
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
  return log_persistent_record_check(h.uuid, h.length, body->data(), body->size()) == h.check ? 1 : 0;
}

// After a damaged record at `damaged`: the offset of the next intact record
// with a uuid from `expected` to `expected` + the largest jump, searched by
// its magic up to the farthest place it can start; -1 when there is none.
int64_t FindNextRecord(log_persistent_manager *m, int64_t damaged, int64_t expected)
    REQUIRES(m->lock) {
  const int64_t ring_bytes =
      static_cast<int64_t>(m->config->maxPersistentFileSize) * m->config->maxPersistentFileCount;
  const int64_t limit = damaged + std::min(kResyncWindow, ring_bytes);
  char magic[8];
  log_persistent_put_le64(magic, LOG_PERSISTENT_MAGIC);
  std::vector<char> window(kResyncChunk);
  std::vector<char> body;
  int64_t at = damaged + 1;
  while (at < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kResyncChunk, limit - at + 7));
    const int64_t got = ReadAt(m->ring, at, window.data(), want);
    if (got < static_cast<int64_t>(sizeof(magic))) return -1;
    const char *begin = window.data();
    const char *end = begin + got;
    for (const char *p = begin; (p = static_cast<const char *>(
                                     memmem(p, static_cast<size_t>(end - p), magic, sizeof(magic)))) != nullptr;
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
    at += got - static_cast<int64_t>(sizeof(magic) - 1);  // a magic across the seam is seen next time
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
    if (h.magic != LOG_PERSISTENT_MAGIC) {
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

// Leaves the file being written: synced first with sync_write (so a sync
// of later offsets need not look back), then closed.
void CloseWriteFile(log_ring_file *ring) REQUIRES(ring->file_lock) {
  if (ring->write_fd < 0) return;
  if (ring->sync_write && raw::SyncData(ring->write_fd) != 0) {
    obx_error_log("sync of bin log file %s failed",
                  FilePath(ring, static_cast<int32_t>(ring->write_file_number % ring->file_count)).c_str());
  }
  (void)raw::Close(ring->write_fd);  // synced above where asked to be
  ring->write_fd = -1;
  ring->write_file_number = -1;
}

// Opens the file of ring file number `number` (counted from offset 0) for
// writing. 0, or -1 with a log line.
int OpenWriteFile(log_ring_file *ring, int64_t number) REQUIRES(ring->file_lock) {
  CloseWriteFile(ring);
  const int32_t index = static_cast<int32_t>(number % ring->file_count);
  const std::string path = FilePath(ring, index);
  ring->file_removed[index] = false;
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
  ring->write_fd = fd;
  ring->write_file_number = number;
  return 0;
}

}  // namespace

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
  if (ring == nullptr || offset < 0) return -1;
  int64_t total = 0;
  for (int b = 0; b < buffer_count; ++b) {
    const char *data = static_cast<const char *>(buffers[b]);
    size_t left = lengths[b];
    while (left > 0) {
      const int64_t at = offset + total;
      const int64_t number = at / ring->file_size;
      const int64_t position = at % ring->file_size;
      const size_t piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(left), ring->file_size - position));
      int fd;
      {
        // Only this writer changes the file; a sync reads it meanwhile.
        plat::MutexLock lock(ring->file_lock);
        if (number != ring->write_file_number && OpenWriteFile(ring, number) != 0) return -1;
        fd = ring->write_fd;
      }
      const int rc = raw::WriteAllAt(fd, data, piece, static_cast<uint64_t>(position));
      if (rc != 0) {
        obx_error_log("write buffer to file failed, file %s, offset %d, size %d, error %s",
                      FilePath(ring, static_cast<int32_t>(number % ring->file_count)).c_str(),
                      static_cast<int>(position), static_cast<int>(piece), std::strerror(-rc));
        return -1;
      }
      data += piece;
      left -= piece;
      total += static_cast<int64_t>(piece);
    }
  }
  ring->write_offset = offset + total;
  return total;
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
  if (ring->write_fd < 0) return -1;
  return raw::SyncData(ring->write_fd) == 0 ? 0 : -1;
}

int log_ring_file_sync(log_ring_file *ring, int64_t from, int64_t to) {
  if (ring == nullptr) return -1;
  plat::MutexLock lock(ring->file_lock);
  if (ring->write_fd < 0) return 0;  // nothing written since the last file was left (and synced)
  const int64_t file_start = ring->write_file_number * ring->file_size;
  if (std::min(to, file_start + ring->file_size) <= std::max(from, file_start)) return 0;
  return raw::SyncData(ring->write_fd) == 0 ? 0 : -1;
}

void log_ring_file_remove_file(log_ring_file *ring, int32_t index) {
  if (ring == nullptr || index < 0 || index >= ring->file_count) return;
  if (ring->fd >= 0 && ring->now_file_index == index) {
    (void)raw::Close(ring->fd);  // the file goes away
    ring->fd = -1;
  }
  {
    plat::MutexLock lock(ring->file_lock);
    if (ring->write_fd >= 0 && ring->write_file_number % ring->file_count == index) CloseWriteFile(ring);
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

int log_ring_file_clean(log_ring_file *ring, int64_t old_start, int64_t new_start) {
  if (ring == nullptr) return -1;
  const int64_t now = ring->write_offset;
  if (now < new_start) {
    obx_error_log("try to clean invalid ring file %s, start %lld, end %lld, now %lld",
                  ring->base_path.c_str(), static_cast<long long>(old_start),
                  static_cast<long long>(new_start), static_cast<long long>(now));
    return -1;
  }
  const int64_t first_file = new_start / ring->file_size;
  const int64_t last_file = now / ring->file_size;
  if (last_file - first_file >= ring->file_count - 1) return 0;
  std::fill(ring->file_use_flags, ring->file_use_flags + ring->file_count, false);
  for (int64_t f = first_file; f <= last_file; ++f) ring->file_use_flags[f % ring->file_count] = true;
  obx_info_log("remove file %s , offset from %lld to %lld, file offset %lld, index from %d to %d",
               ring->base_path.c_str(), static_cast<long long>(old_start),
               static_cast<long long>(new_start), static_cast<long long>(now),
               static_cast<int>(first_file % ring->file_count),
               static_cast<int>(last_file % ring->file_count));
  for (int32_t i = 0; i < ring->file_count; ++i) {
    if (!ring->file_use_flags[i] && !ring->file_removed[i]) log_ring_file_remove_file(ring, i);
  }
  return 0;
}

void log_ring_file_close(log_ring_file *ring) {
  if (ring == nullptr) return;
  if (ring->fd >= 0) (void)raw::Close(ring->fd);  // only read from
  ring->fd = -1;
  {
    plat::MutexLock lock(ring->file_lock);
    CloseWriteFile(ring);
  }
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
  if (m->keeper.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m->wake_lock);
      m->shutdown = true;
      m->wake_cond.notify_one();
    }
    m->keeper.join();
  }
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

// Appends the record of the encoded log to the write batch with the next
// uuid. LOG_PRODUCER_OK or LOG_PRODUCER_PERSISTENT_ERROR.
log_producer_result AppendRecord(log_persistent_manager *m, const char *log, size_t length)
    REQUIRES(m->lock) {
  if (m->write_failed) return LOG_PRODUCER_PERSISTENT_ERROR;
  const int64_t uuid = m->checkpoint.now_log_uuid;
  char header[LOG_PERSISTENT_HEADER_SIZE];
  const log_persistent_record_header h{
      LOG_PERSISTENT_MAGIC, uuid, static_cast<int64_t>(length),
      log_persistent_record_check(uuid, static_cast<int64_t>(length), log, length)};
  log_persistent_record_header_encode(&h, header);
  if (m->write_batch.empty() && m->write_batch.capacity() < m->spare_batch.capacity()) {
    m->write_batch.swap(m->spare_batch);
  }
  const size_t before = m->write_batch.size();
  try {
    m->write_batch.append(header, sizeof(header));
    m->write_batch.append(log, length);
  } catch (...) {
    obx_error_log("project %s, logstoe %s, write bin log failed, rst %d", Project(m), Logstore(m), -1);
    m->write_batch.resize(before);  // shrinking never throws
    return LOG_PRODUCER_PERSISTENT_ERROR;
  }
  m->checkpoint.now_file_offset += LOG_PERSISTENT_HEADER_SIZE + static_cast<int64_t>(length);
  m->in_buffer_log_offsets[uuid % m->config->maxPersistentLogCount] = m->checkpoint.now_file_offset;
  obx_debug_log("project %s, logstore %s, write bin log success, offset %lld, uuid %lld, log size %d",
                Project(m), Logstore(m), static_cast<long long>(m->checkpoint.now_file_offset),
                static_cast<long long>(uuid), static_cast<int>(length));
  ++m->checkpoint.now_log_uuid;
  m->batch_end_uuid = m->checkpoint.now_log_uuid;
  m->now_log_uuid_hint.store(m->checkpoint.now_log_uuid, std::memory_order_relaxed);
  return LOG_PRODUCER_OK;
}

// Waits until the ring holds every record up to ring offset `end`, writing
// the batch itself when no other add does. Answers false when the ring
// could not be written (the store is then invalid).
bool WaitWritten(log_persistent_manager *m, int64_t end) REQUIRES(m->lock) {
  while (m->written_offset < end) {
    if (m->write_failed) return false;
    if (m->writing) {
      std::unique_lock<std::mutex> wait(m->lock.native(), std::adopt_lock);
      m->write_cond.wait(wait);
      wait.release();  // still held, as the caller's lock says
      continue;
    }
    // This add writes every record appended so far, its own among them.
    m->writing = true;
    std::string batch;
    batch.swap(m->write_batch);
    const int64_t offset = m->batch_offset;
    const int64_t size = static_cast<int64_t>(batch.size());
    const int64_t end_uuid = m->batch_end_uuid;
    m->batch_offset += size;
    log_ring_file *ring = m->ring;
    m->lock.Unlock();
    const int64_t rst = log_ring_file_write_single(ring, offset, batch.data(), batch.size());
    m->lock.Lock();
    m->writing = false;
    if (rst != size) {
      obx_error_log("project %s, logstoe %s, write bin log failed, rst %d", Project(m), Logstore(m),
                    static_cast<int>(rst));
      // The records after this batch cannot follow a gap: the store stops
      // (the client bypasses it from now on).
      m->write_failed = true;
      m->is_invalid.store(true);
      m->write_batch.clear();
    } else {
      m->written_offset = offset + size;
      m->written_uuid = end_uuid;
      // The first write since start saves a checkpoint before any add
      // answers: a store with records and no checkpoint replays nothing.
      plat::MutexLock index(m->index_lock);
      if (!m->checkpoint_saved) {
        m->durable = m->checkpoint;
        m->durable.now_file_offset = m->written_offset;
        m->durable.now_log_uuid = m->written_uuid;
        const int rc = save_log_checkpoint(m);
        if (rc != 0) {
          obx_error_log("project %s, logstore %s, save checkpoint failed, reason %d", Project(m),
                        Logstore(m), rc);
          m->write_failed = true;
          m->is_invalid.store(true);
          m->write_batch.clear();
        }
      }
    }
    batch.clear();
    if (batch.capacity() > m->spare_batch.capacity()) m->spare_batch.swap(batch);
    m->write_cond.notify_all();
  }
  return true;
}

}  // namespace

log_producer_result log_persistent_manager_save_log(log_persistent_manager *m, const char *log,
                                                    size_t length) {
  const log_producer_result rc = AppendRecord(m, log, length);
  if (rc != LOG_PRODUCER_OK) return rc;
  return WaitWritten(m, m->checkpoint.now_file_offset) ? LOG_PRODUCER_OK : LOG_PRODUCER_PERSISTENT_ERROR;
}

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
    if (raw::Sync(m->index_fd) != 0) return -7;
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
    if (raw::WriteAll(fd, record, sizeof(record)) != 0 || raw::Sync(fd) != 0) {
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
  Wake(m);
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
    if (m->ring != nullptr) m->ring->write_offset = m->checkpoint.now_file_offset;
    m->write_batch.clear();
    m->batch_offset = m->written_offset = m->checkpoint.now_file_offset;
    m->batch_end_uuid = m->written_uuid = m->checkpoint.now_log_uuid;
    m->write_failed = false;
  }
  {
    plat::MutexLock sync(m->sync_lock);
    plat::MutexLock lock(m->lock);
    m->synced_offset = m->checkpoint.now_file_offset;
  }
  try {
    m->keeper = std::thread(KeeperThread, m);
  } catch (...) {
    obx_error_log("project %s, logstore %s, cannot start the persistence keeper", Project(m),
                  Logstore(m));
    m->is_invalid.store(true);
    return -8;
  }
  return rc;
}

void log_persistent_manager_sync_for_testing(log_persistent_manager *m) {
  if (m == nullptr || !m->keeper.joinable()) return;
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
      to = m->written_offset;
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
                                                       log_group_builder *b, int64_t *sync_to) {
  *sync_to = -1;
  char *log = b->grp->logs.buffer;
  const size_t length = b->grp->logs.now_buffer_len;
  log_producer_result rc = LOG_PRODUCER_DROP_ERROR;
  if (length > 0 && length <= LOG_PERSISTENT_MAX_LOG_SIZE &&
      log_persistent_manager_is_buffer_enough(m, length) &&
      producer->totalBufferSize.load(std::memory_order_relaxed) <=
          producer->producer_config->maxBufferBytes) {
    rc = AppendRecord(m, log, length);
    if (rc == LOG_PRODUCER_OK) {
      const int64_t end = m->checkpoint.now_file_offset;
      // Handed over before the wait, under the lock that gave the uuid, so
      // the manager sees the uuids in order. A refusal is reported back to
      // this store by the manager.
      rc = log_producer_manager_add_log_raw(producer, log, length, flush,
                                            m->checkpoint.now_log_uuid - 1);
      if (!WaitWritten(m, end)) {
        // Kept in memory (the store is bypassed from now on), and never
        // answered as written.
        rc = LOG_PRODUCER_PERSISTENT_ERROR;
      } else if (m->config->forceFlushDisk) {
        *sync_to = end;
      }
    }
  }
  log_persistent_manager_reset_builder(b);
  return rc;
}
