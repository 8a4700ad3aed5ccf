// Producer manager: batching, flusher thread and buffer budget. See
// log_producer_manager.h.
#include "c_producer/src/log_producer_manager.h"

#include <mbedtls/md5.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "Platform/system/memory.h"
#include "Platform/system/random.h"
#include "c_producer/src/log_api.h"
#include "c_producer/src/log_clock.h"
#include "c_producer/src/log_producer_sender.h"
#include "c_producer/src/log_spin_lock.h"

namespace {

const char *S(const char *text) { return text ? text : ""; }

int64_t SteadySeconds() { return obx::SteadyMillis() / 1000; }

using obx::CpuPause;

// Logs are written into room taken in the open group outside the manager
// mutex (AddOutside, AddRunsShared). Each writing thread shows the group it
// is writing into in a slot of its own (a cache line no other thread
// writes), and whoever reads, moves or destroys a group that was open first
// waits until no slot shows that group.
struct alignas(64) WriterSlot {
  std::atomic<log_group_builder *> group{nullptr};
  std::atomic<bool> claimed{false};
};
constexpr int kWriterSlots = 256;
WriterSlot g_writer_slots[kWriterSlots];
std::atomic<int> g_writer_slots_used{0};  // slots [0, used) were ever claimed

// This thread's slot: -1 before its first claim, -2 when none was free or
// the thread is ending (it then writes its logs under the mutex).
thread_local int t_writer_slot = -1;

void DropAsideSpares(int slot);

struct WriterSlotRelease {
  ~WriterSlotRelease() {
    if (t_writer_slot >= 0) {
      DropAsideSpares(t_writer_slot);
      g_writer_slots[t_writer_slot].claimed.store(false, std::memory_order_release);
    }
    t_writer_slot = -2;
  }
};

WriterSlot *ThisThreadsSlot() {
  if (t_writer_slot >= 0) return &g_writer_slots[t_writer_slot];
  if (t_writer_slot == -2) return nullptr;
  for (int i = 0; i < kWriterSlots; ++i) {
    bool expected = false;
    if (g_writer_slots[i].claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      // Sequentially consistent (once per thread), so that a waiter that
      // must see this thread's slot also sees it counted.
      int used = g_writer_slots_used.load(std::memory_order_seq_cst);
      while (used < i + 1 && !g_writer_slots_used.compare_exchange_weak(used, i + 1)) {
      }
      t_writer_slot = i;
      thread_local WriterSlotRelease release;
      (void)release;
      return &g_writer_slots[i];
    }
  }
  t_writer_slot = -2;
  return nullptr;
}

// Waits until no thread is writing a log into the group (a write of a few
// hundred bytes, done without any lock: the wait is short unless that
// writer was preempted). The caller must not be one of its writers.
void WaitForWrites(log_group_builder *builder) {
  const int used = g_writer_slots_used.load(std::memory_order_seq_cst);
  for (int i = 0; i < used; ++i) {
    // Sequentially consistent, as the slot's store and the manager's
    // withdrawal of the shared group are: either this sees an adder's slot
    // or that adder sees the group withdrawn (AddRunsShared).
    for (int spins = 0; g_writer_slots[i].group.load(std::memory_order_seq_cst) == builder; ++spins) {
      if (spins < 256) {
        CpuPause();
      } else {
        std::this_thread::yield();
      }
    }
  }
}

void WaitForWritesBeforeMove(void *builder) {
  WaitForWrites(static_cast<log_group_builder *>(builder));
}

// Logs written aside. When adders on several threads write into the open
// group at once, each log's room is a few hundred bytes among the other
// threads' logs, in memory those threads (or the flusher) touched last, so
// writing it there costs a transfer of every cache line from another
// processor. A thread that finds other threads' logs between its own in the
// group therefore writes its logs into a chunk of its own instead (memory
// that stays in its processor's cache from one group to the next) and
// notes where each belongs; the flusher, once no one writes into the
// group, copies them into their room before it reads the group. The room,
// the group's counts and the closing of the group are the same either way.
struct AsideChunk {
  struct Piece {
    uint32_t room;  // offset of the log's room in the logs buffer
    uint32_t at;    // offset of its bytes in mem
    uint32_t len;
  };
  char *mem = nullptr;
  uint32_t capacity = 0;
  uint32_t used = 0;
  std::vector<Piece> pieces;
  ~AsideChunk() { std::free(mem); }
};

// A chunk holds at most this much of one group; a thread writes what does
// not fit there into the group itself.
constexpr uint32_t kAsideChunkMax = 256 * 1024;
constexpr uint32_t kAsideChunkFirst = 4 * 1024;

// Chunks of groups the flusher finished, kept per writer slot for that
// slot's thread (so a chunk's memory is in the cache of the processor that
// writes it next), as many as a slot may need at once; dropped when the
// thread ends.
constexpr int kAsideSparesPerSlot = 8;
std::atomic<AsideChunk *> g_aside_spares[kWriterSlots][kAsideSparesPerSlot];
// The largest chunk a slot's thread has needed: a new chunk of the slot is
// made that large at once instead of growing to it step by step.
std::atomic<uint32_t> g_aside_capacity[kWriterSlots];

// The chunks of one group, one per writer slot, each written only by the
// thread showing that slot while the group is open.
struct AsideLogs {
  std::atomic<int> *groups;  // the manager's count of groups with logs aside
  AsideChunk *chunks[kWriterSlots] = {};
};

// At most this many groups of a manager hold logs aside at once: when the
// flusher falls far behind, the later groups hold their logs in their own
// buffer only, so that logs waiting to be sent take their memory twice for
// a few groups at most.
constexpr int kAsideGroupsMax = 8;

void KeepAsideChunk(int slot, AsideChunk *chunk) {
  chunk->used = 0;
  chunk->pieces.clear();
  for (std::atomic<AsideChunk *> &spare : g_aside_spares[slot]) {
    AsideChunk *expected = nullptr;
    if (spare.compare_exchange_strong(expected, chunk, std::memory_order_acq_rel)) return;
  }
  delete chunk;
}

// The kept chunks of a slot whose thread ends (chunks of groups still in
// flight come back to the slot later and are kept for its next thread).
void DropAsideSpares(int slot) {
  for (std::atomic<AsideChunk *> &spare : g_aside_spares[slot]) {
    delete spare.exchange(nullptr, std::memory_order_acq_rel);
  }
}

void ReleaseAsideLogs(void *state) {
  auto *aside = static_cast<AsideLogs *>(state);
  for (int i = 0; i < kWriterSlots; ++i) {
    if (aside->chunks[i] != nullptr) KeepAsideChunk(i, aside->chunks[i]);
  }
  aside->groups->fetch_sub(1, std::memory_order_relaxed);
  delete aside;
}

// Copies the logs written aside into their room, answering how many. Only
// once no one writes into the group (after WaitForWrites).
uint64_t PlaceAsideLogs(log_group_builder *builder) {
  auto *aside = static_cast<AsideLogs *>(
      std::atomic_ref<void *>(builder->owner_state).exchange(nullptr, std::memory_order_acquire));
  if (aside == nullptr) return 0;
  char *logs = builder->grp->logs.buffer;
  uint64_t placed = 0;
  for (AsideChunk *chunk : aside->chunks) {
    if (chunk == nullptr) continue;
    for (const AsideChunk::Piece &piece : chunk->pieces) {
      std::memcpy(logs + piece.room, chunk->mem + piece.at, piece.len);
    }
    placed += chunk->pieces.size();
  }
  ReleaseAsideLogs(aside);
  return placed;
}

// Room in this thread's chunk of the group for `len` bytes, or null when
// the log is to be written into the group itself.
char *AsideRoom(log_producer_manager *manager, log_group_builder *builder, int slot, uint32_t room,
                uint32_t len) {
  std::atomic_ref<void *> state(builder->owner_state);
  auto *aside = static_cast<AsideLogs *>(state.load(std::memory_order_acquire));
  if (aside == nullptr) {
    std::atomic<int> &groups = manager->aside_groups;
    if (groups.fetch_add(1, std::memory_order_relaxed) >= kAsideGroupsMax) {
      groups.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    auto *made = new (std::nothrow) AsideLogs;
    if (made == nullptr) {
      groups.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    made->groups = &groups;
    void *expected = nullptr;
    if (state.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      aside = made;
    } else {
      groups.fetch_sub(1, std::memory_order_relaxed);
      delete made;
      aside = static_cast<AsideLogs *>(expected);
    }
  }
  AsideChunk *&chunk = aside->chunks[slot];
  if (chunk == nullptr) {
    for (std::atomic<AsideChunk *> &spare : g_aside_spares[slot]) {
      chunk = spare.exchange(nullptr, std::memory_order_acq_rel);
      if (chunk != nullptr) break;
    }
    if (chunk == nullptr) chunk = new (std::nothrow) AsideChunk;
    if (chunk == nullptr) return nullptr;
  }
  if (len > kAsideChunkMax - chunk->used) return nullptr;
  if (chunk->used + len > chunk->capacity) {
    std::atomic<uint32_t> &needed = g_aside_capacity[slot];
    uint32_t capacity = chunk->capacity == 0 ? std::max(kAsideChunkFirst, needed.load(std::memory_order_relaxed))
                                             : chunk->capacity;
    while (capacity < chunk->used + len) capacity *= 2;
    if (capacity > kAsideChunkMax) capacity = kAsideChunkMax;
    if (capacity > needed.load(std::memory_order_relaxed)) needed.store(capacity, std::memory_order_relaxed);
    auto *mem = static_cast<char *>(std::realloc(chunk->mem, capacity));
    if (mem == nullptr) return nullptr;
    plat::PrefaultForWriting(mem + chunk->capacity, capacity - chunk->capacity);
    chunk->mem = mem;
    chunk->capacity = capacity;
  }
  try {
    chunk->pieces.push_back(AsideChunk::Piece{room, chunk->used, len});
  } catch (const std::bad_alloc &) {
    return nullptr;  // written into the group instead
  }
  char *out = chunk->mem + chunk->used;
  chunk->used += len;
  return out;
}

// Destroys a group that was open, once the writes into it have ended.
void DestroyGroup(log_group_builder *builder) {
  WaitForWrites(builder);
  log_group_destroy(builder);
}

// Room taken without the mutex. While a group is the manager's shared
// group, its shared_room word holds its logs' bytes (low 32 bits) and count
// (bits 32 to 62); adders take room by a compare-and-swap on it, as long as
// their log fits in the buffer and neither closes the group nor comes at
// its age limit (those adds take the mutex). With the mutex held, the word
// is sealed (bit 63: no more room is taken) and its counts copied into the
// group before anything else looks at the group, and offered again after.
constexpr uint64_t kRoomSealed = uint64_t{1} << 63;
constexpr uint64_t kRoomMaxLogs = (uint64_t{1} << 31) - 1;

inline uint64_t PackRoom(uint32_t bytes, uint64_t logs) { return (logs << 32) | bytes; }
inline uint32_t RoomBytes(uint64_t room) { return static_cast<uint32_t>(room); }
inline uint64_t RoomLogs(uint64_t room) { return (room & ~kRoomSealed) >> 32; }

void SealSharedRoom(log_producer_manager *manager) REQUIRES(manager->lock) {
  log_group_builder *group = manager->shared_group.load(std::memory_order_relaxed);
  if (group == nullptr) return;
  manager->shared_group.store(nullptr, std::memory_order_seq_cst);
  const uint64_t room =
      std::atomic_ref<uint64_t>(group->shared_room).fetch_or(kRoomSealed, std::memory_order_acq_rel);
  log_tag &logs = group->grp->logs;
  const uint32_t bytes = RoomBytes(room);
  group->loggroup_size += bytes - logs.now_buffer_len;
  logs.now_buffer_len = bytes;
  logs.now_buffer = logs.buffer + bytes;
  group->grp->n_logs = RoomLogs(room);
}

void OfferSharedRoom(log_producer_manager *manager) REQUIRES(manager->lock) {
  log_group_builder *group = manager->builder;
  if (group == nullptr || manager->shared_group.load(std::memory_order_relaxed) != nullptr) return;
  const log_tag &logs = group->grp->logs;
  // Not with persistence (uuids), an incremental log open, no buffer, or
  // counts the word cannot hold.
  if (group->start_uuid >= 0 || group->grp->log_now_buffer != nullptr || logs.buffer == nullptr ||
      group->loggroup_size != logs.now_buffer_len || group->grp->n_logs > kRoomMaxLogs) {
    return;
  }
  // Released: an adder that saw the group offered before it was sealed may
  // take its room from this word without reading shared_group again, and
  // must then see every byte the adds under the mutex wrote (an add may
  // write scratch past its log's end, where that room begins).
  std::atomic_ref<uint64_t>(group->shared_room)
      .store(PackRoom(logs.now_buffer_len, group->grp->n_logs), std::memory_order_release);
  manager->shared_group.store(group, std::memory_order_release);
}

// Tells disk persistence that the logs [start_uuid, end_uuid] will never be
// sent, so its checkpoint can move past them (nothing without persistence:
// uuids are then -1). The persistence callback takes only its own leaf
// lock, so this may run with the manager mutex held.
void ReportDroppedUuids(log_producer_manager *manager, int64_t start_uuid, int64_t end_uuid,
                        const char *message) {
  if (start_uuid < 0 || manager->uuid_send_done_function == nullptr) return;
  manager->uuid_send_done_function(S(manager->producer_config->logstore), LOG_PRODUCER_DROP_ERROR,
                                   0, 0, "", message, nullptr, manager->uuid_user_param,
                                   start_uuid, end_uuid);
}

// Pushes the detached group into the group queue (manager mutex held).
// Answers LOG_PRODUCER_OK or, when the queue is full, drops the group.
log_producer_result PushGroupLocked(log_producer_manager *manager, log_group_builder *builder)
    REQUIRES(manager->lock) {
  int32_t status = log_queue_push(manager->loggroup_queue, builder);
  if (status != 0) {
    obx_error_log("try push loggroup to flusher failed, force drop this log group, error code : %d",
                  status);
    ReportDroppedUuids(manager, builder->start_uuid, builder->end_uuid,
                       "log group queue is full, log group dropped");
    DestroyGroup(builder);
    return LOG_PRODUCER_DROP_ERROR;
  }
  manager->totalBufferSize.fetch_add(static_cast<int64_t>(builder->loggroup_size));
  manager->flusher_wake = true;
  manager->triger_cond.notify_all();
  return LOG_PRODUCER_OK;
}

void NotifyDrop(log_producer_manager *manager, const char *message, int64_t start_uuid,
                int64_t end_uuid, log_producer_result result = LOG_PRODUCER_DROP_ERROR) {
  const char *logstore = S(manager->producer_config->logstore);
  if (manager->send_done_function != nullptr) {
    manager->send_done_function(logstore, result, 0, 0, "", message, nullptr,
                                manager->user_param);
  }
  if (manager->uuid_send_done_function != nullptr) {
    manager->uuid_send_done_function(logstore, result, 0, 0, "", message, nullptr,
                                     manager->uuid_user_param, start_uuid, end_uuid);
  }
}

// Keeps the finished group's logs buffer for the next group, unless one is
// kept already or it is far larger than a group needs (a one-off large log).
void KeepLogsBuffer(log_producer_manager *manager, log_group_builder *builder) {
  const uint64_t limit =
      4 * static_cast<uint64_t>(manager->producer_config->logBytesPerPackage > 0
                                    ? manager->producer_config->logBytesPerPackage
                                    : 0) +
      64 * 1024;
  if (builder->grp == nullptr || builder->grp->logs.max_buffer_len > limit) return;
  plat::MutexLock lock(manager->lock);
  for (log_tag &spare : manager->spare_logs) {
    if (spare.buffer == nullptr) {
      log_group_take_logs_buffer(builder, &spare);
      return;
    }
  }
}

// The logs buffer a new group starts with: a whole group's bytes, with room
// for the log that closes it, so a group never grows by reallocation.
uint32_t GroupCapacity(const log_producer_config *config) {
  if (config->logBytesPerPackage <= 0) return 0;
  const uint64_t capacity = static_cast<uint64_t>(config->logBytesPerPackage) + 64 * 1024;
  return capacity > 64u * 1024 * 1024 ? 0 : static_cast<uint32_t>(capacity);
}

// How much of a new group's logs buffer gets its pages mapped before adds
// write into it: twice what the last group the flusher took held, at least
// 64 KiB, at most all of it. Pages past that come with the writes, so a
// host that logs little (a few logs per group) keeps a few pages per buffer
// instead of a whole group's megabyte, and one that fills its groups has
// the next one's pages ready.
uint32_t GroupBacking(const log_producer_manager *manager, uint32_t capacity) {
  constexpr uint64_t kLeast = 64 * 1024;
  const uint64_t last = manager->last_group_logs_bytes.load(std::memory_order_relaxed);
  return static_cast<uint32_t>(std::min<uint64_t>(capacity, std::max(kLeast, 2 * last)));
}

// A kept logs buffer for a new group, or null (then the group grows its own).
log_tag *SpareLogs(log_producer_manager *manager) REQUIRES(manager->lock) {
  for (log_tag &spare : manager->spare_logs) {
    if (spare.buffer != nullptr) return &spare;
  }
  return manager->ready_logs.buffer != nullptr ? &manager->ready_logs : nullptr;
}

// Whether the next group an add opens would get fresh memory.
bool NeedsReadyLogs(log_producer_manager *manager) REQUIRES(manager->lock) {
  return SpareLogs(manager) == nullptr;
}

// Allocates a whole group's logs buffer and has the pages GroupBacking()
// names backed (or, where the kernel cannot do that in one call, writes one
// byte in each), so the kernel maps them here on the flusher thread rather
// than on the adding threads; then offers it as the ready buffer (freed
// when one appeared meanwhile).
void PrepareReadyLogs(log_producer_manager *manager) {
  const uint32_t capacity = GroupCapacity(manager->producer_config);
  if (capacity == 0) return;
  char *mem = static_cast<char *>(std::malloc(capacity));
  if (mem == nullptr) return;  // the next group allocates its own
  const uint32_t backed = GroupBacking(manager, capacity);
  if (!plat::PrefaultForWriting(mem, backed)) {
    // 4 KiB steps touch every page of any larger page size too.
    constexpr uint32_t kPageStep = 4096;
    volatile char *touch = mem;
    for (uint32_t at = 0; at < backed; at += kPageStep) touch[at] = 0;
    touch[backed - 1] = 0;
  }
  plat::MutexLock lock(manager->lock);
  if (manager->ready_logs.buffer != nullptr) {
    std::free(mem);
    return;
  }
  manager->ready_logs.buffer = mem;
  manager->ready_logs.now_buffer = mem;
  manager->ready_logs.max_buffer_len = capacity;
  manager->ready_logs.now_buffer_len = 0;
}

uint64_t RingCount(log_producer_manager *manager) {
  return manager->send_param_queue_write.load() - manager->send_param_queue_read.load();
}

// One pass of the flusher after its wait.
void FlushPass(log_producer_manager *manager) {
  log_producer_config *config = manager->producer_config;
  // Serialize queued groups while the ring has room. A group taken off the
  // queue is in neither the queue nor the ring until it is written, so a
  // draining destroy is told to wait meanwhile.
  {
    plat::MutexLock lock(manager->drain_lock);
    manager->flusher_serializing = true;
  }
  while (RingCount(manager) < manager->send_param_queue_size) {
    auto *builder = static_cast<log_group_builder *>(log_queue_trypop(manager->loggroup_queue));
    if (builder == nullptr) break;
    WaitForWrites(builder);
    if (const uint64_t placed = PlaceAsideLogs(builder)) {
      manager->aside_logs_placed.fetch_add(placed, std::memory_order_relaxed);
    }
    bool prepare;
    {
      plat::MutexLock lock(manager->lock);
      manager->totalBufferSize.fetch_sub(static_cast<int64_t>(builder->loggroup_size));
      manager->last_group_logs_bytes.store(builder->grp->logs.now_buffer_len, std::memory_order_relaxed);
      prepare = NeedsReadyLogs(manager);
    }
    // Adders are filling the next group meanwhile: get the one after it
    // its memory before this group is compressed.
    if (prepare) PrepareReadyLogs(manager);
    int rc = LOG_PRODUCER_OK;
    for (int32_t i = 0; rc == LOG_PRODUCER_OK && i < config->tagCount; ++i) {
      rc = add_tag(builder, config->tags[i].key, log_sdslen(config->tags[i].key),
                   config->tags[i].value, log_sdslen(config->tags[i].value));
    }
    if (rc == LOG_PRODUCER_OK && config->topic != nullptr) {
      rc = add_topic(builder, config->topic, log_sdslen(config->topic));
    }
    if (rc == LOG_PRODUCER_OK) rc = add_source(builder, manager->source, log_sdslen(manager->source));
    if (rc == LOG_PRODUCER_OK) {
      rc = add_pack_id(builder, manager->pack_prefix, std::strlen(manager->pack_prefix),
                       manager->pack_index++);
    }
    lz4_log_buf *buf = nullptr;
    if (rc == LOG_PRODUCER_OK) {
      buf = config->compressType == 1 ? serialize_to_proto_buf_with_malloc_lz4(builder)
                                      : serialize_to_proto_buf_with_malloc_no_lz4(builder);
    }
    log_producer_send_param *param = nullptr;
    if (buf != nullptr) {
      param = create_log_producer_send_param(config, manager, buf, builder);
      if (param == nullptr) free_lz4_log_buf(buf);
    }
    if (param == nullptr) {
      obx_error_log("[flusher] serialize loggroup to proto buf with lz4 failed");
      NotifyDrop(manager, "serialize loggroup to proto buf with lz4 failed", builder->start_uuid,
                 builder->end_uuid);
    } else {
      int64_t now_size;
      {
        plat::MutexLock lock(manager->lock);
        now_size = manager->totalBufferSize.fetch_add(static_cast<int64_t>(buf->length)) +
                   static_cast<int64_t>(buf->length);
      }
      obx_debug_log(
          "[flusher] push loggroup to sender, config %s, loggroup size %d, lz4 size %d, now buffer size %d",
          S(config->logstore), static_cast<int>(buf->raw_length), static_cast<int>(buf->length),
          static_cast<int>(now_size));
      uint64_t write = manager->send_param_queue_write.load();
      manager->send_param_queue[write % manager->send_param_queue_size] = param;
      manager->send_param_queue_write.store(write + 1);
    }
    KeepLogsBuffer(manager, builder);
    log_group_destroy(builder);
  }
  {
    plat::MutexLock lock(manager->drain_lock);
    manager->flusher_serializing = false;  // the pass's end notifies
  }

  // Close an open group that is more than the timeout (whole seconds) old.
  int64_t now = SteadySeconds();
  {
    plat::MutexLock lock(manager->lock);
    if (manager->builder != nullptr &&
        now - manager->builder->opened_at > config->packageTimeoutInMS / 1000) {
      SealSharedRoom(manager);
      log_group_builder *builder = manager->builder;
      manager->builder = nullptr;
      size_t size = static_cast<size_t>(builder->loggroup_size);
      int32_t status = log_queue_push(manager->loggroup_queue, builder);
      obx_debug_log("try push loggroup to flusher, size : %d, status : %d", static_cast<int>(size),
                    status);
      if (status != 0) {
        obx_error_log(
            "try push loggroup to flusher failed, force drop this log group, error code : %d",
            status);
        if (manager->send_done_function != nullptr) {
          manager->send_done_function(S(config->logstore), LOG_PRODUCER_DROP_ERROR, 0, 0, "",
                                      "try push loggroup to flusher failed, force drop this log group",
                                      nullptr, manager->user_param);
        }
        DestroyGroup(builder);
      } else {
        manager->totalBufferSize.fetch_add(static_cast<int64_t>(size));
        manager->flusher_wake = true;
      }
    }
  }

  // Hand over to the senders, or send one buffer here.
  if (manager->sender_data_queue != nullptr) {
    while (RingCount(manager) > 0) {
      uint64_t read = manager->send_param_queue_read.load();
      log_producer_send_param *param =
          manager->send_param_queue[read % manager->send_param_queue_size];
      if (log_queue_push(manager->sender_data_queue, param) != 0) break;
      manager->send_param_queue_read.store(read + 1);
    }
  } else if (RingCount(manager) > 0) {
    uint64_t read = manager->send_param_queue_read.load();
    log_producer_send_param *param =
        manager->send_param_queue[read % manager->send_param_queue_size];
    manager->send_param_queue_read.store(read + 1);
    log_producer_send_fun(param);
  }
}

void FlushThread(log_producer_manager *manager) {
  log_producer_config *config = manager->producer_config;
  obx_info_log("[flusher] start run flusher thread, config : %s, flush interval: %d",
               S(config->logstore), config->flushIntervalInMS);
  while (manager->shutdown.load() == 0) {
    {
      plat::MutexLock lock(manager->lock);
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(config->flushIntervalInMS);
      manager->triger_cond.wait_until(lock.native(), deadline, [manager] {
        manager->lock.AssertHeld();
        return manager->shutdown.load() != 0 || manager->flusher_wake;
      });
      manager->flusher_wake = false;
    }
    if (manager->shutdown.load() != 0) break;
    FlushPass(manager);
    manager->flush_passes.fetch_add(1);
    log_producer_manager_notify_drain(manager);
  }
  obx_info_log("[flusher] exit flusher thread, config : %s", S(config->logstore));
}

// Holds the manager mutex for an add. An add holds it only to take its
// log's room (or to encode one pair-list log when it found the mutex free).
using AddLock = obx::SpinThenLock;

struct NothingBeforeClose {
  void operator()() const {}
};

// The add with the manager mutex held: opens a group when none is, lets
// `encode` add the log, closes the group when it is full, old or flushed
// (calling `before_close` first). `now` (monotonic s) was read before the
// mutex was taken, so the mutex is not held for a clock reading.
template <typename Encode, typename BeforeClose>
log_producer_result AddLockedToGroup(log_producer_manager *manager, int flush, int64_t uuid, int64_t now,
                                     Encode encode, BeforeClose before_close) REQUIRES(manager->lock) {
  log_producer_config *config = manager->producer_config;
  bool created = false;
  if (manager->builder == nullptr) {
    log_group_builder *builder = log_queue_isfull(manager->loggroup_queue)
                                     ? nullptr
                                     : log_group_create_reusing(SpareLogs(manager), GroupCapacity(config),
                                                                GroupBacking(manager, GroupCapacity(config)));
    if (builder == nullptr) {
      ReportDroppedUuids(manager, uuid, uuid, "log group queue is full, log dropped");
      return LOG_PRODUCER_DROP_ERROR;
    }
    builder->start_uuid = uuid;
    builder->private_value = manager;
    // An add that grows the buffer in place waits for writes into it first.
    builder->grp->before_logs_move = WaitForWritesBeforeMove;
    builder->grp->before_logs_move_context = builder;
    builder->release_owner_state = ReleaseAsideLogs;
    manager->builder = builder;
    builder->opened_at = now;  // set once: adders without the mutex read it
    created = true;
  }
  log_group_builder *builder = manager->builder;
  int rc = encode(builder);
  if (rc != LOG_PRODUCER_OK) {
    // A failed add leaves the group as it was; a group made for it alone goes.
    if (created) {
      log_group_destroy(builder);
      manager->builder = nullptr;
    }
    ReportDroppedUuids(manager, uuid, uuid, "log refused, log dropped");
    return rc;
  }
  builder->end_uuid = uuid;
  if (!flush && builder->loggroup_size < static_cast<uint64_t>(config->logBytesPerPackage) &&
      now - builder->opened_at < config->packageTimeoutInMS / 1000 &&
      builder->grp->n_logs < static_cast<uint64_t>(config->logCountPerPackage)) {
    return LOG_PRODUCER_OK;
  }
  before_close();
  manager->builder = nullptr;
  obx_debug_log("try push loggroup to flusher, size : %d, log count %d",
                static_cast<int>(builder->loggroup_size), static_cast<int>(builder->grp->n_logs));
  return PushGroupLocked(manager, builder);
}

// The same, with adds without the mutex stopped meanwhile (the group's
// counts brought up to date first) and offered again after.
template <typename Encode, typename BeforeClose = NothingBeforeClose>
log_producer_result AddLocked(log_producer_manager *manager, int flush, int64_t uuid, int64_t now,
                              Encode encode, BeforeClose before_close = {}) REQUIRES(manager->lock) {
  SealSharedRoom(manager);
  const log_producer_result rc = AddLockedToGroup(manager, flush, uuid, now, encode, before_close);
  OfferSharedRoom(manager);
  return rc;
}

// The budget test of an add (without the mutex); reports the drop.
bool OverBudget(log_producer_manager *manager, int64_t uuid) {
  if (manager->totalBufferSize.load(std::memory_order_relaxed) <=
      manager->producer_config->maxBufferBytes) {
    return false;
  }
  ReportDroppedUuids(manager, uuid, uuid, "buffer budget exceeded, log dropped");
  return true;
}

template <typename Encode>
log_producer_result AddCommon(log_producer_manager *manager, int flush, int64_t uuid,
                              Encode encode) {
  if (manager == nullptr) return LOG_PRODUCER_INVALID;
  if (OverBudget(manager, uuid)) return LOG_PRODUCER_DROP_ERROR;
  const int64_t now = SteadySeconds();
  AddLock lock(manager->lock);
  return AddLocked(manager, flush, uuid, now, encode);
}

// A pair-list add that met contention encodes its log into a scratch group
// of this thread's before it takes the manager mutex, so it holds the mutex
// only to take the room the bytes are then copied into.
struct ScratchGroup {
  log_group_builder *builder = nullptr;
  ~ScratchGroup() { log_group_destroy(builder); }
};

// This thread's scratch group, emptied; null when memory runs out.
log_group_builder *ThreadScratch(ScratchGroup &scratch) {
  if (scratch.builder == nullptr) {
    scratch.builder = log_group_create();
    return scratch.builder;
  }
  clear_log_tag(&scratch.builder->grp->logs);
  scratch.builder->grp->n_logs = 0;
  scratch.builder->loggroup_size = 0;
  return scratch.builder;
}

// Adds a log of `size` bytes that `write` (char *room) writes. With the
// mutex held it only takes the log's room at the end of the open group; the
// log is written after the mutex is released, so adders on many threads
// write side by side instead of one after another (whoever reads the group
// waits for those writes). An add that closes the group writes before it
// hands the group on; when the group's buffer lacks the room, or this
// thread has no writer slot, `in_place` (log_group_builder *) adds the log
// under the mutex instead (growing the buffer waits for the writes into it).
//
// With `deferred`, a log whose room was taken is left for the caller to
// write (log_producer_manager_finish_prepared): the room and the writer slot
// go to `deferred`.
// After a log's bytes went into the room the writer slot `slot` held,
// ending at `end`: the lines the group's next log fills (`room_after` bytes
// free after it) are fetched while the slot still holds the group, then the
// slot lets it go.
inline void ReleaseReserved(WriterSlot *slot, const char *end, ptrdiff_t room_after, size_t size) {
  obx::PrefetchAheadForWriting(end, room_after, size);
  slot->group.store(nullptr, std::memory_order_release);
}

template <typename Write, typename InPlaceAdd>
log_producer_result AddOutside(log_producer_manager *manager, int flush, int64_t uuid, size_t size,
                               Write write, InPlaceAdd in_place,
                               log_producer_encoded_handoff *deferred = nullptr) {
  WriterSlot *slot = ThisThreadsSlot();
  char *room = nullptr;
  // The group's bytes free after the room (for the prefetch of the next
  // log's lines, made while the writer slot still holds the group).
  ptrdiff_t room_after = 0;
  const auto write_reserved = [&] {
    if (room == nullptr) return;
    write(room);
    ReleaseReserved(slot, room + size, room_after, size);
    room = nullptr;
  };
  log_producer_result rc;
  const int64_t now = SteadySeconds();
  {
    AddLock lock(manager->lock);
    rc = AddLocked(
        manager, flush, uuid, now,
        [&](log_group_builder *b) {
          if (slot != nullptr) room = log_group_reserve_encoded(b, size);
          if (room == nullptr) return in_place(b);
          room_after = b->grp->logs.buffer + b->grp->logs.max_buffer_len - (room + size);
          slot->group.store(b, std::memory_order_relaxed);
          return static_cast<int>(LOG_PRODUCER_OK);
        },
        write_reserved);
  }
  if (deferred != nullptr && room != nullptr) {
    deferred->room = room;
    deferred->writer = slot;
    deferred->room_after = room_after;
    return rc;
  }
  write_reserved();
  return rc;
}

// A log encoded outside the mutex (`bytes`, `size`), added by AddOutside.
log_producer_result AddEncodedOutside(log_producer_manager *manager, int flush, int64_t uuid,
                                      const char *bytes, size_t size,
                                      log_producer_encoded_handoff *deferred = nullptr) {
  return AddOutside(
      manager, flush, uuid, size, [&](char *room) { std::memcpy(room, bytes, size); },
      [&](log_group_builder *b) { return add_log_encoded(b, bytes, size); }, deferred);
}

// The group this thread last wrote a log into without the mutex and the
// end of that log's room (compared only, never followed).
thread_local const log_group_builder *t_last_group = nullptr;
thread_local uint32_t t_last_end = 0;

// Adds a log in runs (`size` measured) without the mutex when the open
// group is offered for that and the log neither closes the group nor finds
// it at its age limit: takes its room with a compare-and-swap on the
// group's room word and writes it there (or aside, see AsideRoom), showing
// the group in this thread's writer slot meanwhile. Answers false, having
// changed nothing, when the add must take the mutex instead.
bool AddRunsShared(log_producer_manager *manager, uint32_t logTime, const log_pair_run *runs,
                   size_t run_count, const log_runs_size &size) {
  WriterSlot *slot = ThisThreadsSlot();
  if (slot == nullptr) return false;
  log_group_builder *group = manager->shared_group.load(std::memory_order_acquire);
  if (group == nullptr) return false;
  // Shown before the group is looked at: a group taken from the manager
  // after this thread saw it offered is not read, moved or destroyed until
  // the slot shows it no more.
  slot->group.store(group, std::memory_order_seq_cst);
  const auto give_up = [slot] {
    slot->group.store(nullptr, std::memory_order_release);
    return false;
  };
  if (manager->shared_group.load(std::memory_order_seq_cst) != group) return give_up();
  const log_producer_config *config = manager->producer_config;
  if (!(SteadySeconds() - group->opened_at < config->packageTimeoutInMS / 1000)) return give_up();
  const uint64_t capacity = group->grp->logs.max_buffer_len;
  std::atomic_ref<uint64_t> word(group->shared_room);
  uint64_t room = word.load(std::memory_order_relaxed);
  uint64_t taken;
  do {
    if (room & kRoomSealed) return give_up();
    const uint64_t bytes = RoomBytes(room) + size.total;
    const uint64_t logs = RoomLogs(room) + 1;
    // The add that fills the group closes it, with the mutex.
    if (bytes > capacity || bytes >= static_cast<uint64_t>(config->logBytesPerPackage) ||
        logs >= static_cast<uint64_t>(config->logCountPerPackage) || logs > kRoomMaxLogs) {
      return give_up();
    }
    taken = PackRoom(static_cast<uint32_t>(bytes), logs);
  } while (!word.compare_exchange_weak(room, taken, std::memory_order_acq_rel, std::memory_order_relaxed));
  // Aside when another thread's log came between this thread's last one
  // and this one; where it follows its own last log, the lines are this
  // thread's already.
  const uint32_t at = RoomBytes(room);
  const auto len = static_cast<uint32_t>(size.total);
  char *out = nullptr;
  if (t_last_group == group && t_last_end != at) out = AsideRoom(manager, group, t_writer_slot, at, len);
  if (out == nullptr) out = group->grp->logs.buffer + at;
  t_last_group = group;
  t_last_end = at + len;
  log_runs_encode(out, logTime, runs, run_count, &size);
  slot->group.store(nullptr, std::memory_order_release);
  return true;
}

// The add of a log in runs: measured first, then written straight into its
// room in the group by AddOutside. Runs that add_log_runs would refuse are
// answered as encoding in the group would answer them.
log_producer_result AddRunsOutside(log_producer_manager *manager, int flush, int64_t uuid,
                                   uint32_t logTime, const log_pair_run *runs, size_t run_count) {
  log_runs_size size;
  const int measured = log_runs_measure(runs, run_count, &size);
  if (measured != LOG_PRODUCER_OK) {
    return AddCommon(manager, flush, uuid, [&](log_group_builder *) { return measured; });
  }
  if (!flush && uuid < 0 && AddRunsShared(manager, logTime, runs, run_count, size)) {
    return LOG_PRODUCER_OK;
  }
  return AddOutside(
      manager, flush, uuid, size.total,
      [&](char *room) { log_runs_encode(room, logTime, runs, run_count, &size); },
      [&](log_group_builder *b) { return add_log_runs(b, logTime, runs, run_count); });
}

// Whether this thread found the manager mutex taken lately: it then encodes
// its next logs (in the add_log_full forms) outside the mutex, which
// otherwise would be held for the whole encoding while the other adders
// wait. Counted down per add.
thread_local int t_contended_adds = 0;
constexpr int kContendedAdds = 256;

// The contended add of a log in an add_log_full form: encoded into this
// thread's scratch group, then added by AddEncodedOutside. An encoding
// failure is answered as encoding in place would answer it.
template <typename Encode>
log_producer_result AddThroughScratch(log_producer_manager *manager, int flush, int64_t uuid,
                                      Encode encode) {
  thread_local ScratchGroup scratch;
  log_group_builder *encoded = ThreadScratch(scratch);
  if (encoded == nullptr) return AddCommon(manager, flush, uuid, encode);
  const int encode_rc = encode(encoded);
  log_producer_result rc;
  if (encode_rc != LOG_PRODUCER_OK) {
    rc = AddCommon(manager, flush, uuid, [&](log_group_builder *) { return encode_rc; });
  } else {
    rc = AddEncodedOutside(manager, flush, uuid, encoded->grp->logs.buffer,
                           encoded->grp->logs.now_buffer_len);
  }
  // A thread keeps a scratch buffer the size of ordinary logs only.
  if (encoded->grp->logs.max_buffer_len > 64 * 1024) {
    log_group_destroy(scratch.builder);
    scratch.builder = nullptr;
  }
  return rc;
}

// Encodes with `encode` (an add_log_full form) straight into the group when
// the manager mutex is free at once and this thread has not met contention
// lately (no other adder waits: encoding elsewhere would only cost a copy),
// else outside the mutex, then adds the bytes. An encoding failure is
// answered where the encoder would have failed under the mutex, so every
// answer is the one of encoding in place.
template <typename Encode>
log_producer_result AddPreEncoded(log_producer_manager *manager, int flush, int64_t uuid, Encode encode) {
  if (manager == nullptr) return LOG_PRODUCER_INVALID;
  if (OverBudget(manager, uuid)) return LOG_PRODUCER_DROP_ERROR;  // before encoding
  if (t_contended_adds > 0) {
    --t_contended_adds;
  } else if (manager->lock.TryLock()) {
    const log_producer_result rc = AddLocked(manager, flush, uuid, SteadySeconds(), encode);
    manager->lock.Unlock();
    return rc;
  } else {
    t_contended_adds = kContendedAdds;
  }
  return AddThroughScratch(manager, flush, uuid, encode);
}

// The delay rule of the raw and packed forms. Answers false when the log is
// to be dropped; sets *fix when its time must be replaced by *now.
bool ApplyDelayRule(log_producer_config *config, uint32_t log_time, bool *fix, uint32_t *now) {
  *fix = false;
  *now = LOG_GET_TIME();
  if (config->maxLogDelayTime <= 0) return true;
  if (log_time < *now && *now - log_time > static_cast<uint32_t>(config->maxLogDelayTime)) {
    if (config->dropDelayLog) {
      obx_error_log("drop log because of too old log time, log time : %d, offset : %d",
                    static_cast<int>(log_time), static_cast<int>(*now - log_time));
      return false;
    }
    obx_error_log("fix log time because of too old log time, log time : %d, offset : %d",
                  static_cast<int>(log_time), static_cast<int>(*now - log_time));
    *fix = true;
  }
  return true;
}

}  // namespace

int32_t log_producer_group_queue_slots(int32_t maxBufferBytes, int32_t logBytesPerPackage) {
  int64_t per = static_cast<int64_t>(logBytesPerPackage) + 1;
  if (per <= 0) per = 1;
  int64_t q = static_cast<int64_t>(maxBufferBytes) / per;
  if (q < 22) return 32;
  if (q < 1014) return static_cast<int32_t>(q + 10);
  return 1024;
}

void log_producer_make_pack_prefix(const char *logstore, long nanos, char out[17]) {
  char text[100];
  std::snprintf(text, sizeof(text), "%s%ld", logstore ? logstore : "default_logstore", nanos);
  unsigned char digest[16];
  if (mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(text), std::strlen(text), digest) ==
      0) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) {
      out[2 * i] = kHex[digest[i] >> 4];
      out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
  } else {
    uint8_t random[16];
    plat::RandomBytes(random, sizeof random);
    for (int i = 0; i < 16; ++i) out[i] = static_cast<char>('0' + random[i] % 10);
  }
  out[16] = '\0';
}

log_producer_manager *create_log_producer_manager(log_producer_config *config) {
  if (config == nullptr) return nullptr;
  obx_debug_log("create log producer manager : endpoint: %s", S(config->endpoint));
  obx_debug_log("create log producer manager : project: %s", S(config->project));
  obx_debug_log("create log producer manager : logstore: %s", S(config->logstore));
  obx_debug_log("create log producer manager : sendThreadCount: %d", config->sendThreadCount);
  obx_debug_log("create log producer manager : packageTimeoutInMS: %d", config->packageTimeoutInMS);
  obx_debug_log("create log producer manager : logCountPerPackage: %d", config->logCountPerPackage);
  obx_debug_log("create log producer manager : logBytesPerPackage: %d", config->logBytesPerPackage);
  obx_debug_log("create log producer manager : maxBufferBytes: %d", config->maxBufferBytes);
  obx_debug_log("create log producer manager : flushIntervalInMS: %d", config->flushIntervalInMS);
  obx_debug_log("create log producer manager : logQueuePopIntervalInMS: %d",
                config->logQueuePopIntervalInMS);
  obx_debug_log("create log producer manager : connectTimeoutSec: %d", config->connectTimeoutSec);
  obx_debug_log("create log producer manager : sendTimeoutSec: %d", config->sendTimeoutSec);
  obx_debug_log("create log producer manager : destroyFlusherWaitTimeoutSec: %d",
                config->destroyFlusherWaitTimeoutSec);
  obx_debug_log("create log producer manager : destroySenderWaitTimeoutSec: %d",
                config->destroySenderWaitTimeoutSec);
  obx_debug_log("create log producer manager : compressType: %d", config->compressType);
  obx_debug_log("create log producer manager : ntpTimeOffset: %d", config->ntpTimeOffset);
  obx_debug_log("create log producer manager : using_https: %d", config->using_https);
  obx_debug_log("create log producer manager : usePersistent: %d", config->usePersistent);
  obx_debug_log("create log producer manager : persistentFilePath: %s",
                S(config->persistentFilePath));
  obx_debug_log("create log producer manager : maxPersistentLogCount: %d",
                config->maxPersistentLogCount);
  obx_debug_log("create log producer manager : maxPersistentFileSize: %d",
                config->maxPersistentFileSize);
  obx_debug_log("create log producer manager : maxPersistentFileCount: %d",
                config->maxPersistentFileCount);
  obx_debug_log("create log producer manager : forceFlushDisk: %d", config->forceFlushDisk);
  obx_debug_log("create log producer manager : maxLogDelayTime: %d", config->maxLogDelayTime);
  obx_debug_log("create log producer manager : dropDelayLog: %d", config->dropDelayLog);
  obx_debug_log("create log producer manager : dropUnauthorizedLog: %d",
                config->dropUnauthorizedLog);
  obx_debug_log("create log producer manager : callbackFromSenderThread: %d",
                config->callbackFromSenderThread);

  auto *manager = new (std::nothrow) log_producer_manager();
  if (manager == nullptr) return nullptr;
  manager->producer_config = config;
  int32_t slots = log_producer_group_queue_slots(config->maxBufferBytes, config->logBytesPerPackage);
  manager->loggroup_queue = log_queue_create(slots);
  manager->send_param_queue_size = static_cast<uint64_t>(slots) * 2;
  manager->send_param_queue = static_cast<log_producer_send_param **>(
      std::calloc(manager->send_param_queue_size, sizeof(log_producer_send_param *)));
  manager->source = log_sdsnew(config->source ? config->source : "undefined");
  manager->pack_prefix = static_cast<char *>(std::malloc(17));
  if (config->sendThreadCount > 0) manager->sender_data_queue = log_queue_create(slots * 2);
  bool ok = manager->loggroup_queue && manager->send_param_queue && manager->source &&
            manager->pack_prefix && (config->sendThreadCount == 0 || manager->sender_data_queue);
  if (ok) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    log_producer_make_pack_prefix(config->logstore, ts.tv_nsec, manager->pack_prefix);
    try {
      for (int32_t i = 0; i < config->sendThreadCount; ++i) {
        manager->send_threads.emplace_back([manager] { log_producer_send_thread(manager); });
      }
      manager->flush_thread = plat::DeferredThread([manager] { FlushThread(manager); });
    } catch (...) {
      obx_error_log("create log producer manager failed: cannot start threads");
      ok = false;
    }
  }
  if (!ok) {
    manager->shutdown.store(1);
    log_queue_wakeup(manager->sender_data_queue);
    for (plat::DeferredThread &t : manager->send_threads) t.join();
    log_queue_destroy(manager->loggroup_queue);
    log_queue_destroy(manager->sender_data_queue);
    std::free(manager->send_param_queue);
    log_sdsfree(manager->source);
    std::free(manager->pack_prefix);
    delete manager;
    return nullptr;
  }
  return manager;
}

void destroy_log_producer_manager(log_producer_manager *manager) {
  if (manager == nullptr) return;
  log_producer_config *config = manager->producer_config;
  {
    plat::MutexLock lock(manager->lock);
    if (manager->builder != nullptr) {
      SealSharedRoom(manager);
      log_group_builder *builder = manager->builder;
      manager->builder = nullptr;
      obx_debug_log("try push loggroup to flusher, size : %d, log size %d",
                    static_cast<int>(builder->loggroup_size), static_cast<int>(builder->grp->n_logs));
      (void)PushGroupLocked(manager, builder);
    }
  }
  obx_info_log("flush out producer loggroup begin");
  // Each bound counts at least one second.
  const std::chrono::seconds budget(
      (config->destroyFlusherWaitTimeoutSec >= 1 ? config->destroyFlusherWaitTimeoutSec : 1) +
      (config->destroySenderWaitTimeoutSec >= 1 ? config->destroySenderWaitTimeoutSec : 1));
  bool drained;
  {
    plat::MutexLock lock(manager->drain_lock);
    drained = manager->drain_cond.wait_for(lock.native(), budget, [manager] {
      manager->drain_lock.AssertHeld();
      return !manager->flusher_serializing && log_queue_size(manager->loggroup_queue) == 0 &&
             RingCount(manager) == 0 &&
             (manager->sender_data_queue == nullptr ||
              log_queue_size(manager->sender_data_queue) == 0);
    });
  }
  if (drained) {
    obx_info_log("flush out producer loggroup success");
  } else {
    obx_error_log("try flush out producer loggroup error, force exit, now loggroup %d",
                  log_queue_size(manager->loggroup_queue));
  }

  manager->shutdown.store(1);
  {
    plat::MutexLock lock(manager->lock);
    manager->triger_cond.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(manager->sleep_lock);
    manager->sleep_cond.notify_all();
  }
  log_queue_wakeup(manager->sender_data_queue);
  obx_info_log("join flush thread begin");
  if (manager->flush_thread.joinable()) manager->flush_thread.join();
  obx_info_log("join flush thread success");
  if (!manager->send_threads.empty()) {
    obx_info_log("join sender thread pool begin");
    for (plat::DeferredThread &t : manager->send_threads) t.join();
    obx_info_log("join sender thread pool success");
  }

  // Nothing runs any more: report what is left instead of leaking it.
  int dropped_groups = 0;
  while (auto *builder = static_cast<log_group_builder *>(log_queue_trypop(manager->loggroup_queue))) {
    // Not sent, not given up: with persistence these logs are replayed at
    // the next start.
    NotifyDrop(manager, "producer is being destroyed, log group not sent", builder->start_uuid,
               builder->end_uuid, LOG_PRODUCER_SEND_EXIT_BUFFERED);
    DestroyGroup(builder);
    ++dropped_groups;
  }
  if (dropped_groups > 0) {
    obx_error_log("producer destroyed with %d unsent log groups", dropped_groups);
  }
  log_queue_destroy(manager->loggroup_queue);
  while (RingCount(manager) > 0) {
    uint64_t read = manager->send_param_queue_read.load();
    manager->send_param_queue_read.store(read + 1);
    log_producer_send_fun(manager->send_param_queue[read % manager->send_param_queue_size]);
  }
  if (manager->sender_data_queue != nullptr) {
    obx_info_log("flush out sender queue begin");
    while (auto *param =
               static_cast<log_producer_send_param *>(log_queue_trypop(manager->sender_data_queue))) {
      log_producer_send_fun(param);
    }
    log_queue_destroy(manager->sender_data_queue);
    obx_info_log("flush out sender queue success");
  }
  {
    plat::MutexLock lock(manager->lock);
    for (log_tag &spare : manager->spare_logs) {
      std::free(spare.buffer);
      spare = log_tag{};
    }
    std::free(manager->ready_logs.buffer);
    manager->ready_logs = log_tag{};
  }
  std::free(manager->pack_prefix);
  std::free(manager->send_param_queue);
  log_sdsfree(manager->source);
  delete manager;
}

log_producer_result log_producer_manager_add_log_int32(
    log_producer_manager *manager, uint32_t logTime, int32_t pair_count, char **keys,
    const uint32_t *key_lens, char **values, const uint32_t *val_lens, int flush, int64_t uuid) {
  return AddPreEncoded(manager, flush, uuid, [&](log_group_builder *b) {
    return add_log_full_int32(b, logTime, pair_count, keys, key_lens, values, val_lens);
  });
}

log_producer_result log_producer_manager_add_log(log_producer_manager *manager, uint32_t logTime,
                                                 int32_t pair_count, char **keys,
                                                 const size_t *key_lens, char **values,
                                                 const size_t *val_lens, int flush, int64_t uuid) {
  return AddPreEncoded(manager, flush, uuid, [&](log_group_builder *b) {
    return add_log_full(b, logTime, pair_count, keys, key_lens, values, val_lens);
  });
}

log_producer_result log_producer_manager_add_log_runs(log_producer_manager *manager,
                                                      uint32_t logTime, const log_pair_run *runs,
                                                      size_t run_count, int flush, int64_t uuid) {
  if (manager == nullptr) return LOG_PRODUCER_INVALID;
  if (OverBudget(manager, uuid)) return LOG_PRODUCER_DROP_ERROR;
  return AddRunsOutside(manager, flush, uuid, logTime, runs, run_count);
}

namespace {

// An add of one encoded log in the raw form: the delay rule, then `add`
// (add_log_raw, which checks the bytes, or add_log_encoded, which takes
// them as they are) puts it, or a copy re-stamped with the rule's time,
// into the group. With `deferred` (add_log_encoded's form), a log the rule
// leaves as it is is added by AddEncodedOutside with its copy left to the
// caller (log_producer_manager_finish_prepared).
log_producer_result AddRawForm(log_producer_manager *manager, char *logBuf, size_t logSize, int flush,
                               int64_t uuid, int (*add)(log_group_builder *, const char *, size_t),
                               log_producer_encoded_handoff *deferred = nullptr) {
  if (manager == nullptr || logBuf == nullptr) return LOG_PRODUCER_INVALID;
  bool fix = false;
  uint32_t now = 0;
  if (!ApplyDelayRule(manager->producer_config, get_log_time(logBuf, logSize), &fix, &now)) {
    ReportDroppedUuids(manager, uuid, uuid, "too old log time, log dropped");
    return LOG_PRODUCER_OK;
  }
  if (!fix && deferred != nullptr) {
    if (OverBudget(manager, uuid)) return LOG_PRODUCER_DROP_ERROR;
    return AddEncodedOutside(manager, flush, uuid, logBuf, logSize, deferred);
  }
  if (!fix) {
    return AddCommon(manager, flush, uuid, [&](log_group_builder *b) { return add(b, logBuf, logSize); });
  }
  // Re-stamp a copy; the caller's bytes stay as they are.
  char *copy = static_cast<char *>(std::malloc(logSize ? logSize : 1));
  if (copy == nullptr) {
    ReportDroppedUuids(manager, uuid, uuid, "out of memory, log dropped");
    return LOG_PRODUCER_DROP_ERROR;
  }
  std::memcpy(copy, logBuf, logSize);
  fix_log_time(copy, logSize, now);
  log_producer_result rc =
      AddCommon(manager, flush, uuid, [&](log_group_builder *b) { return add(b, copy, logSize); });
  std::free(copy);
  return rc;
}

}  // namespace

log_producer_result log_producer_manager_add_log_raw(log_producer_manager *manager, char *logBuf,
                                                     size_t logSize, int flush, int64_t uuid) {
  return AddRawForm(manager, logBuf, logSize, flush, uuid, add_log_raw);
}

log_producer_result log_producer_manager_add_log_encoded(log_producer_manager *manager, char *logBuf,
                                                         size_t logSize, int flush, int64_t uuid) {
  return AddRawForm(manager, logBuf, logSize, flush, uuid, add_log_encoded);
}

log_producer_result log_producer_manager_add_prepared(log_producer_manager *manager, char *logBuf,
                                                      size_t logSize, int flush, int64_t uuid,
                                                      log_producer_encoded_handoff *handoff) {
  handoff->room = nullptr;
  handoff->writer = nullptr;
  return AddRawForm(manager, logBuf, logSize, flush, uuid, add_log_encoded, handoff);
}

void log_producer_manager_finish_prepared(log_producer_encoded_handoff *handoff, const char *logBuf,
                                          size_t logSize) {
  if (handoff->room == nullptr) return;
  std::memcpy(handoff->room, logBuf, logSize);
  log_producer_manager_release_prepared(handoff, logSize);
}

void log_producer_manager_release_prepared(log_producer_encoded_handoff *handoff, size_t logSize) {
  if (handoff->room == nullptr) return;
  ReleaseReserved(static_cast<WriterSlot *>(handoff->writer), handoff->room + logSize, handoff->room_after, logSize);
  handoff->room = nullptr;
  handoff->writer = nullptr;
}

log_producer_result log_producer_manager_add_log_with_array(
    log_producer_manager *manager, uint32_t logTime, size_t logItemCount,
    const char *logItemsBuf, const uint32_t *logItemsSize, int flush, int64_t uuid) {
  if (manager == nullptr) return LOG_PRODUCER_INVALID;
  bool fix = false;
  uint32_t now = 0;
  if (!ApplyDelayRule(manager->producer_config, logTime, &fix, &now)) return LOG_PRODUCER_OK;
  if (fix) logTime = now;
  return AddCommon(manager, flush, uuid, [&](log_group_builder *b) {
    return add_log_full_v2(b, logTime, logItemCount, logItemsBuf, logItemsSize);
  });
}

log_producer_result log_producer_manager_send_raw_buffer(log_producer_manager *manager,
                                                         size_t log_bytes,
                                                         size_t compressed_bytes,
                                                         const unsigned char *raw_buffer) {
  if (manager == nullptr || (raw_buffer == nullptr && compressed_bytes > 0)) {
    return LOG_PRODUCER_INVALID;
  }
  auto *buf = static_cast<lz4_log_buf *>(std::malloc(sizeof(lz4_log_buf) + compressed_bytes));
  if (buf == nullptr) return LOG_PRODUCER_DROP_ERROR;
  buf->length = compressed_bytes;
  buf->raw_length = log_bytes;
  if (compressed_bytes) std::memcpy(buf->data, raw_buffer, compressed_bytes);
  log_producer_send_param *param =
      create_log_producer_send_param(manager->producer_config, manager, buf, nullptr);
  if (param == nullptr) {
    free_lz4_log_buf(buf);
    return LOG_PRODUCER_DROP_ERROR;
  }
  {
    plat::MutexLock lock(manager->lock);
    manager->totalBufferSize.fetch_add(static_cast<int64_t>(compressed_bytes));
  }
  log_producer_send_fun(param);
  return LOG_PRODUCER_OK;
}

void log_producer_manager_notify_drain(log_producer_manager *manager) {
  if (manager == nullptr) return;
  plat::MutexLock lock(manager->drain_lock);
  manager->drain_cond.notify_all();
}

void log_producer_manager_set_backoff_sleeper_for_testing(log_producer_manager *manager,
                                                          log_producer_backoff_sleeper sleeper,
                                                          void *user) {
  if (manager == nullptr) return;
  manager->backoff_sleeper_user.store(user);
  manager->backoff_sleeper.store(sleeper);
}

void log_producer_manager_wake_flusher_for_testing(log_producer_manager *manager) {
  if (manager == nullptr) return;
  plat::MutexLock lock(manager->lock);
  manager->flusher_wake = true;
  manager->triger_cond.notify_all();
}

uint64_t log_producer_manager_aside_logs_for_testing(log_producer_manager *manager) {
  return manager != nullptr ? manager->aside_logs_placed.load() : 0;
}

uint64_t log_producer_manager_open_logs_for_testing(log_producer_manager *manager) {
  if (manager == nullptr) return 0;
  plat::MutexLock lock(manager->lock);
  SealSharedRoom(manager);
  const uint64_t logs = manager->builder != nullptr ? manager->builder->grp->n_logs : 0;
  OfferSharedRoom(manager);
  return logs;
}
