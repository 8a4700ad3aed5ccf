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
// Pending records are kept in chunks of this size; a write pass takes at
// most kPassChunks of them, so written chunks come back to the adds soon
// even while the writer is behind; up to kSpareChunks are kept for reuse.
constexpr size_t kChunkBytes = 256 * 1024;
constexpr size_t kPassChunks = 16;
constexpr size_t kSpareChunks = 64;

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

// Fills in the check word of every record in a batch of whole records
// (done here on the writer thread, so an add never reads its log twice).
void SealRecords(std::string *batch) {
  char *p = batch->data();
  size_t left = batch->size();
  while (left >= LOG_PERSISTENT_HEADER_SIZE) {
    const int64_t uuid = static_cast<int64_t>(log_persistent_get_le64(p + 8));
    const uint64_t length = log_persistent_get_le64(p + 16);
    if (length > left - LOG_PERSISTENT_HEADER_SIZE) return;  // cannot happen: records are whole
    log_persistent_put_le64(p + 24, log_persistent_record_check(uuid, static_cast<int64_t>(length),
                                                p + LOG_PERSISTENT_HEADER_SIZE, length));
    p += LOG_PERSISTENT_HEADER_SIZE + length;
    left -= LOG_PERSISTENT_HEADER_SIZE + length;
  }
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

// Moves the durable checkpoint over the run of confirmed uuids that the
// files already hold. Answers whether it moved. Writer thread.
bool ApplyConfirmations(log_persistent_manager *m) {
  int64_t start = m->durable.start_log_uuid;
  const int64_t limit = m->durable.now_log_uuid;  // first uuid not on disk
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
        // Sent before the writer caught up: keep the rest for a later pass.
        if (limit > start) start = limit;
        int64_t &end = m->confirmed[start];
        end = std::max(end, last);
        break;
      }
    }
  }
  if (start <= m->durable.start_log_uuid) return false;
  const int64_t count = m->config->maxPersistentLogCount;
  plat::MutexLock lock(m->lock);
  m->durable.start_file_offset = m->in_buffer_log_offsets[(start - 1) % count];
  m->durable.start_log_uuid = start;
  m->checkpoint.start_file_offset = m->durable.start_file_offset;
  m->checkpoint.start_log_uuid = start;
  return true;
}

// One pass of the writer: write the oldest pending chunks, apply
// confirmations, save the checkpoint and drop ring files no longer needed.
// Answers whether records are still pending.
bool WritePass(log_persistent_manager *m) {
  std::vector<log_persistent_chunk> &batch = m->batch;
  int64_t offset;
  int64_t now_uuid = 0;
  int64_t size = 0;
  bool more;
  {
    plat::MutexLock lock(m->lock);
    while (!m->pending.empty() && batch.size() < kPassChunks) {
      size += static_cast<int64_t>(m->pending.front().bytes.size());
      now_uuid = m->pending.front().end_uuid;
      batch.push_back(std::move(m->pending.front()));
      m->pending.pop_front();
    }
    m->pending_size -= size;
    m->pending_bytes.store(m->pending_size);
    offset = m->pending_offset;
    m->pending_offset += size;
    more = !m->pending.empty();
  }
  bool save = false;
  if (size > 0) {
    std::vector<const void *> buffers;
    std::vector<size_t> lengths;
    for (log_persistent_chunk &chunk : batch) {
      SealRecords(&chunk.bytes);
      buffers.push_back(chunk.bytes.data());
      lengths.push_back(chunk.bytes.size());
    }
    int64_t rst = log_ring_file_write(m->ring, offset, static_cast<int>(buffers.size()),
                                      buffers.data(), lengths.data());
    if (rst != size) {
      obx_error_log("project %s, logstoe %s, write bin log failed, rst %d", Project(m), Logstore(m),
                    static_cast<int>(rst));
      // The logs stay in memory and are sent; the store no longer matches
      // the files, so it stops taking logs and drops what is still queued.
      m->is_invalid.store(true);
      plat::MutexLock lock(m->lock);
      m->pending.clear();
      m->pending_size = 0;
      m->pending_bytes.store(0);
      more = false;
    } else {
      if (m->config->forceFlushDisk && log_ring_file_flush(m->ring) != 0) {
        obx_error_log("project %s, logstore %s, sync of bin log failed", Project(m), Logstore(m));
      }
      m->durable.now_file_offset = offset + size;
      m->durable.now_log_uuid = now_uuid;
      if (!m->checkpoint_saved) save = true;
    }
    // Written chunks go straight back to the adds, already paged in.
    plat::MutexLock lock(m->lock);
    for (log_persistent_chunk &chunk : batch) {
      if (m->spare_chunks.size() >= kSpareChunks) break;
      chunk.bytes.clear();
      m->spare_chunks.push_back(std::move(chunk.bytes));
    }
  }
  batch.clear();
  if (m->is_invalid.load()) return false;
  const int64_t old_start = m->durable.start_file_offset;
  if (ApplyConfirmations(m)) save = true;
  if (!save) return more;
  int rc = save_log_checkpoint(m);
  if (rc != 0) {
    obx_error_log("project %s, logstore %s, save checkpoint failed, reason %d", Project(m),
                  Logstore(m), rc);
    return more;
  }
  if (m->durable.start_file_offset > old_start) {
    (void)log_ring_file_clean(m->ring, old_start, m->durable.start_file_offset);  // logs its own failure
  }
  return more;
}

void WriterThread(log_persistent_manager *m) {
  for (;;) {
    bool stopping;
    {
      std::unique_lock<std::mutex> lock(m->wake_lock);
      // An add wakes the writer only while it waits here (writer_waiting);
      // pending_bytes, read after that flag is up, catches an add that came
      // just before (both sides sequentially consistent).
      m->writer_waiting.store(true);
      m->wake_cond.wait(lock, [m] { return m->wake || m->shutdown || m->pending_bytes.load() > 0; });
      m->writer_waiting.store(false);
      stopping = m->shutdown;
      m->wake = false;
      ++m->write_passes;  // this pass writes everything queued before it
    }
    int64_t queued_end;
    {
      plat::MutexLock lock(m->lock);
      queued_end = m->pending_offset + m->pending_size;
    }
    while (WritePass(m) && m->durable.now_file_offset < queued_end) {
    }
    {
      std::lock_guard<std::mutex> lock(m->wake_lock);
      m->passes_done = m->write_passes;
      m->idle_cond.notify_all();
    }
    if (stopping) return;
  }
}

// The replay of step 3 to 4 of recovery; answers 0 or a failure code.
int ReplayLocked(log_persistent_manager *m, log_producer_manager *producer) REQUIRES(m->lock) {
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
    const int64_t uuid = h.uuid;
    const int64_t length = h.length;
    const uint64_t check = h.check;
    if (!log_persistent_record_header_plausible(&h) || uuid < expected) {
      obx_info_log("project %s, logstore %s, read binlog file success, uuid %lld %lld", Project(m),
                   Logstore(m), static_cast<long long>(uuid), static_cast<long long>(expected));
      break;
    }
    if (uuid - expected > LOG_PERSISTENT_MAX_UUID_JUMP) {
      obx_error_log("project %s, logstore %s, log uuid jump, %lld %lld", Project(m), Logstore(m),
                    static_cast<long long>(uuid), static_cast<long long>(expected));
      return -6;
    }
    body.resize(static_cast<size_t>(length));
    r = ReadAt(m->ring, offset + LOG_PERSISTENT_HEADER_SIZE, body.data(), body.size());
    if (r != length) {
      obx_warn_log("project %s, logstore %s, read binlog file content failed, offset %lld, result %d",
                   Project(m), Logstore(m), static_cast<long long>(offset), static_cast<int>(r));
      break;
    }
    const int64_t next = offset + LOG_PERSISTENT_HEADER_SIZE + length;
    // Uuids with no record (and a damaged record) are done with: nothing of
    // them can be sent. They point at where the next record starts.
    for (int64_t u = expected; u < uuid; ++u) m->in_buffer_log_offsets[u % count] = offset;
    ConfirmQuietly(m, expected, uuid - 1);
    if (log_persistent_record_check(uuid, length, body.data(), body.size()) != check) {
      obx_warn_log("project %s, logstore %s, damaged bin log record dropped, offset %lld, uuid %lld",
                   Project(m), Logstore(m), static_cast<long long>(offset),
                   static_cast<long long>(uuid));
      m->in_buffer_log_offsets[uuid % count] = next;
      ConfirmQuietly(m, uuid, uuid);
    } else {
      m->in_buffer_log_offsets[uuid % count] = next;
      // A refusal is reported back to this store by the manager.
      if (log_producer_manager_add_log_raw(producer, body.data(), body.size(), 0, uuid) !=
          LOG_PRODUCER_OK) {
        obx_error_log("project %s, logstore %s, add log to producer manager failed, this log will been dropped",
                      Project(m), Logstore(m));
      }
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
int RecoverLocked(log_persistent_manager *m, log_producer_manager *producer) REQUIRES(m->lock) {
  std::string index;
  plat::file::FileStatus status =
      plat::file::ReadFile(m->index_path, 4 * LOG_PERSISTENT_INDEX_MAX_SIZE, &index);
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

int InitStore(log_persistent_manager *m, int64_t uuid_extra) REQUIRES(m->lock) {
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
  m->pending.clear();
  m->pending_size = 0;
  m->pending_bytes.store(0);
  m->pending_offset = 0;
  m->checkpoint_saved = false;
  m->now_log_uuid_hint.store(fresh.now_log_uuid);
  return 0;
}

void ClearStore(log_persistent_manager *m) REQUIRES(m->lock) {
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

int log_ring_file_open_fd(log_ring_file *ring, int64_t offset, int32_t file_index,
                          int64_t file_position, bool for_write) {
  if (ring->fd >= 0 && ring->now_file_index == file_index && ring->now_offset == offset &&
      (ring->fd_writable || !for_write)) {
    return 1;
  }
  if (ring->fd >= 0) (void)raw::Close(ring->fd);  // reads need no close check; writes were synced or are not asked to be
  ring->fd = -1;
  const std::string path = FilePath(ring, file_index);
  ring->file_removed[file_index] = false;
  int fd;
  if (!for_write) {
    fd = raw::Open(path.c_str(), O_RDONLY);
    if (fd == -ENOENT) return 0;
    if (fd < 0) {
      obx_error_log("open file failed %s, error %s", path.c_str(), std::strerror(-fd));
      return -1;
    }
    // A new descriptor starts at 0.
    int rc = file_position == 0 ? 0 : raw::SeekTo(fd, file_position);
    if (rc != 0) {
      (void)raw::Close(fd);  // only read from
      obx_error_log("open file failed %s, error %s", path.c_str(), std::strerror(-rc));
      return -1;
    }
  } else {
    // Never truncated: bytes after the position may belong to logs not yet
    // confirmed from the file's previous lap (the room rule only keeps the
    // unconfirmed span shorter than the whole ring). Writes overwrite in
    // place at the position; a file shorter than that gets a hole that reads
    // as zeros.
    const int sync_flag = ring->sync_write ? O_DSYNC : 0;
    fd = raw::Open(path.c_str(), O_RDWR | O_CREAT | sync_flag, kFileMode);
    if (fd >= 0 && file_position != 0) {
      int rc = raw::SeekTo(fd, file_position);
      if (rc != 0) {
        (void)raw::Close(fd);  // nothing written yet
        fd = rc;
      }
    }
    if (fd < 0) {
      obx_error_log("open file failed %s, error %s", path.c_str(), std::strerror(-fd));
      return -1;
    }
  }
  ring->fd = fd;
  ring->fd_writable = for_write;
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
      const int32_t index = static_cast<int32_t>((at / ring->file_size) % ring->file_count);
      const int64_t position = at % ring->file_size;
      const size_t piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(left), ring->file_size - position));
      if (log_ring_file_open_fd(ring, at, index, position, true) != 1) return -1;
      size_t written = 0;
      int rc = raw::WriteAll(ring->fd, data, piece, &written);
      ring->now_offset += static_cast<int64_t>(written);
      if (rc != 0) {
        obx_error_log("write buffer to file failed, file %s, offset %d, size %d, error %s",
                      FilePath(ring, index).c_str(), static_cast<int>(position),
                      static_cast<int>(piece), std::strerror(-rc));
        (void)raw::Close(ring->fd);  // the position is unknown now
        ring->fd = -1;
        return -1;
      }
      data += piece;
      left -= piece;
      total += static_cast<int64_t>(piece);
    }
  }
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
  if (ring == nullptr || ring->fd < 0) return -1;
  return raw::Sync(ring->fd) == 0 ? 0 : -1;
}

void log_ring_file_remove_file(log_ring_file *ring, int32_t index) {
  if (ring == nullptr || index < 0 || index >= ring->file_count) return;
  if (ring->fd >= 0 && ring->now_file_index == index) {
    (void)raw::Close(ring->fd);  // the file goes away
    ring->fd = -1;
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
  const int64_t now = ring->now_offset;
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
  if (ring->fd >= 0) (void)raw::Close(ring->fd);  // data was synced where asked to be
  ring->fd = -1;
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
  return InitStore(m, 0);
}

void log_persistent_manager_clear(log_persistent_manager *m) {
  if (m == nullptr) return;
  plat::MutexLock lock(m->lock);
  ClearStore(m);
}

void destroy_log_persistent_manager(log_persistent_manager *m) {
  if (m == nullptr) return;
  if (m->writer.joinable()) {
    {
      std::lock_guard<std::mutex> lock(m->wake_lock);
      m->shutdown = true;
      m->wake_cond.notify_one();
    }
    m->writer.join();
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

log_producer_result log_persistent_manager_save_log(log_persistent_manager *m, const char *log,
                                                    size_t length) {
  char header[LOG_PERSISTENT_HEADER_SIZE];
  const log_persistent_record_header h{LOG_PERSISTENT_MAGIC, m->checkpoint.now_log_uuid,
                                       static_cast<int64_t>(length), 0};  // sealed by the writer
  log_persistent_record_header_encode(&h, header);
  const size_t record = sizeof(header) + length;
  try {
    // Records go into chunks that never grow, so an add copies its record
    // once; chunks the writer has written come back already paged in.
    if (m->pending.empty() ||
        m->pending.back().bytes.capacity() - m->pending.back().bytes.size() < record) {
      log_persistent_chunk chunk;
      if (!m->spare_chunks.empty() && record <= kChunkBytes) {
        chunk.bytes = std::move(m->spare_chunks.back());
        m->spare_chunks.pop_back();
      }
      chunk.bytes.reserve(std::max(record, kChunkBytes));
      m->pending.push_back(std::move(chunk));
    }
    std::string &chunk = m->pending.back().bytes;
    chunk.append(header, sizeof(header));
    chunk.append(log, length);
  } catch (...) {
    obx_error_log("project %s, logstoe %s, write bin log failed, rst %d", Project(m), Logstore(m), -1);
    return LOG_PRODUCER_PERSISTENT_ERROR;
  }
  m->pending_size += static_cast<int64_t>(record);
  m->checkpoint.now_file_offset += LOG_PERSISTENT_HEADER_SIZE + static_cast<int64_t>(length);
  m->in_buffer_log_offsets[m->checkpoint.now_log_uuid % m->config->maxPersistentLogCount] = m->checkpoint.now_file_offset;
  obx_debug_log("project %s, logstore %s, write bin log success, offset %lld, uuid %lld, log size %d",
                Project(m), Logstore(m), static_cast<long long>(m->checkpoint.now_file_offset),
                static_cast<long long>(m->checkpoint.now_log_uuid), static_cast<int>(length));
  ++m->checkpoint.now_log_uuid;
  m->pending.back().end_uuid = m->checkpoint.now_log_uuid;
  m->now_log_uuid_hint.store(m->checkpoint.now_log_uuid, std::memory_order_relaxed);
  m->pending_bytes.store(m->pending_size);
  if (m->writer_waiting.load()) Wake(m);
  return LOG_PRODUCER_OK;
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
      m->index_fd = raw::Open(m->index_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, kFileMode);
      if (m->index_fd < 0) {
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
    int fd = raw::Open(bak.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
    if (fd < 0) return -1;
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
    } else {
      m->pending_offset = m->checkpoint.now_file_offset;
      m->now_log_uuid_hint.store(m->checkpoint.now_log_uuid);
    }
  }
  try {
    m->writer = std::thread(WriterThread, m);
  } catch (...) {
    obx_error_log("project %s, logstore %s, cannot start the persistence writer", Project(m),
                  Logstore(m));
    m->is_invalid.store(true);
    return -8;
  }
  return rc;
}

void log_persistent_manager_sync_for_testing(log_persistent_manager *m) {
  if (m == nullptr || !m->writer.joinable()) return;
  std::unique_lock<std::mutex> lock(m->wake_lock);
  const uint64_t ticket = m->write_passes + 1;
  m->wake = true;
  m->wake_cond.notify_one();
  m->idle_cond.wait(lock, [m, ticket] { return m->passes_done >= ticket; });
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
                                                       log_group_builder *b) {
  char *log = b->grp->logs.buffer;
  const size_t length = b->grp->logs.now_buffer_len;
  log_producer_result rc = LOG_PRODUCER_DROP_ERROR;
  if (length > 0 && length <= LOG_PERSISTENT_MAX_LOG_SIZE &&
      log_persistent_manager_is_buffer_enough(m, length) &&
      producer->totalBufferSize.load(std::memory_order_relaxed) <=
          producer->producer_config->maxBufferBytes) {
    rc = log_persistent_manager_save_log(m, log, length);
    if (rc == LOG_PRODUCER_OK) {
      // A refusal is reported back to this store by the manager.
      rc = log_producer_manager_add_log_raw(producer, log, length, flush,
                                            m->checkpoint.now_log_uuid - 1);
    } else {
      rc = LOG_PRODUCER_DROP_ERROR;
    }
  }
  log_persistent_manager_reset_builder(b);
  return rc;
}
