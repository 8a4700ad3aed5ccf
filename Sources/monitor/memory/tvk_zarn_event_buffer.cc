#include "monitor/memory/tvk_zarn_event_buffer.h"

#include <new>

#include "monitor/memory/tvk_zarn_logger_internal.h"

namespace {

constexpr uint32_t kHeapAllocation = 0x2;
constexpr uint32_t kHeapRelease = 0x4;
constexpr uint32_t kVmAllocation = 0x10;
constexpr uint32_t kVmRelease = 0x20;
constexpr int kMaxKeptAllocations = 256;

void SpinLock(std::atomic_flag& flag) {
  while (flag.test_and_set(std::memory_order_acquire)) {
  }
}
void SpinUnlock(std::atomic_flag& flag) { flag.clear(std::memory_order_release); }

tvk_zarn_memory_logging_event* At(tvk_zarn_memory_logging_event_buffer* buffer, int offset) {
  return reinterpret_cast<tvk_zarn_memory_logging_event*>(buffer->buffer + offset);
}

// Does the release `release` undo the allocation `alloc`?
bool Undoes(const tvk_zarn_memory_logging_event* alloc, const tvk_zarn_memory_logging_event* release) {
  return ((alloc->type_flags & kHeapAllocation) != 0 && (release->type_flags & kHeapRelease) != 0) ||
         ((alloc->type_flags & kVmAllocation) != 0 && (release->type_flags & kVmRelease) != 0);
}

// Walks the written events: false when a length is out of bounds.
template <typename Visit>
bool Walk(tvk_zarn_memory_logging_event_buffer* buffer, Visit&& visit) {
  int offset = 0;
  const int used = buffer->write_index;
  while (offset < used) {
    if (used - offset < kTvkZarnEventHeaderSize) return false;
    tvk_zarn_memory_logging_event* event = At(buffer, offset);
    const int length = event->event_size;
    if (length < kTvkZarnEventHeaderSize || length > used - offset) return false;
    visit(event);
    offset += length;
  }
  return true;
}

}  // namespace

void memory_logging_event_buffer_lock(tvk_zarn_memory_logging_event_buffer* buffer) {
  int32_t expected = 0;
  while (!buffer->lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    expected = 0;
  }
}

void memory_logging_event_buffer_unlock(tvk_zarn_memory_logging_event_buffer* buffer) {
  buffer->lock.store(0, std::memory_order_release);
}

bool memory_logging_event_buffer_is_full(const tvk_zarn_memory_logging_event_buffer* buffer) {
  return buffer->buffer_size - kTvkZarnEventHeaderSize < buffer->write_index;
}

bool memory_logging_event_buffer_is_full_for_alloc(const tvk_zarn_memory_logging_event_buffer* buffer,
                                                   bool with_stack) {
  const int need = with_stack ? kTvkZarnMaxAllocEventSize : kTvkZarnAllocEventBaseSize;
  return buffer->buffer_size - need < buffer->write_index;
}

tvk_zarn_memory_logging_event* memory_logging_event_buffer_new_event(tvk_zarn_memory_logging_event_buffer* buffer) {
  return At(buffer, buffer->write_index);
}

tvk_zarn_memory_logging_event* memory_logging_event_buffer_last_event(tvk_zarn_memory_logging_event_buffer* buffer) {
  if (buffer->last_write_index < buffer->write_index) return At(buffer, buffer->last_write_index);
  return nullptr;
}

tvk_zarn_memory_logging_event* memory_logging_event_buffer_begin(tvk_zarn_memory_logging_event_buffer* buffer) {
  return At(buffer, 0);
}

tvk_zarn_memory_logging_event* memory_logging_event_buffer_end(tvk_zarn_memory_logging_event_buffer* buffer) {
  return At(buffer, buffer->write_index);
}

tvk_zarn_memory_logging_event* memory_logging_event_buffer_next(tvk_zarn_memory_logging_event* event) {
  return reinterpret_cast<tvk_zarn_memory_logging_event*>(reinterpret_cast<uint8_t*>(event) + event->event_size);
}

void memory_logging_event_buffer_compress(tvk_zarn_memory_logging_event_buffer* buffer) {
  tvk_zarn_memory_logging_event* kept[kMaxKeptAllocations];
  int kept_count = 0;
  Walk(buffer, [&](tvk_zarn_memory_logging_event* event) {
    if (event->event_type == EventType_Alloc) {
      if (kept_count < kMaxKeptAllocations) kept[kept_count++] = event;
      return;
    }
    if (event->event_type != EventType_Free && event->event_type != EventType_Update) return;
    for (int i = kept_count - 1; i >= 0; --i) {
      tvk_zarn_memory_logging_event* alloc = kept[i];
      if (alloc->address != event->address) continue;
      if (event->event_type == EventType_Free && Undoes(alloc, event)) {
        alloc->event_type = alloc->stack_size > 0 ? EventType_Stack : EventType_Invalid;
        event->event_type = EventType_Invalid;
        for (int j = i; j + 1 < kept_count; ++j) kept[j] = kept[j + 1];
        --kept_count;
        return;
      }
      if (event->event_type == EventType_Update && (alloc->type_flags & kHeapAllocation) != 0) {
        alloc->object_type = event->object_type;
        event->event_type = EventType_Invalid;
        return;
      }
    }
  });
}

bool memory_logging_event_buffer_enumerate(tvk_zarn_memory_logging_event_buffer* buffer,
                                           void (*visit)(tvk_zarn_memory_logging_event* event, void* context),
                                           void* context) {
  memory_logging_event_buffer_compress(buffer);
  return Walk(buffer, [&](tvk_zarn_memory_logging_event* event) { visit(event, context); });
}

bool memory_logging_event_buffer_visit(tvk_zarn_memory_logging_event_buffer* buffer,
                                       void (*visit)(tvk_zarn_memory_logging_event* event, void* context),
                                       void* context) {
  return Walk(buffer, [&](tvk_zarn_memory_logging_event* event) { visit(event, context); });
}

void memory_logging_event_buffers_compress(tvk_zarn_memory_logging_event_buffer* const* buffers,
                                           const uint32_t* owners, int count, tvk_zarn_compress_slot* scratch,
                                           int scratch_slots) {
  const uint64_t mask = static_cast<uint64_t>(scratch_slots) - 1;
  for (int i = 0; i < scratch_slots; ++i) scratch[i] = tvk_zarn_compress_slot{0, nullptr, 0};
  int used = 0;
  auto home = [&](uint64_t address, uint32_t owner) {
    uint64_t h = (address >> 4) * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(owner) * 0xC2B2AE3D27D4EB4Full);
    return (h ^ (h >> 29)) & mask;
  };
  // Linear probing; removal shifts later entries back (no tombstones).
  auto find = [&](uint64_t address, uint32_t owner) -> int64_t {
    for (uint64_t i = home(address, owner);; i = (i + 1) & mask) {
      const tvk_zarn_compress_slot& slot = scratch[i];
      if (slot.event == nullptr) return -1;
      if (slot.key == address && slot.owner == owner) return static_cast<int64_t>(i);
    }
  };
  auto remove = [&](uint64_t at) {
    scratch[at].event = nullptr;
    --used;
    for (uint64_t j = (at + 1) & mask; scratch[j].event != nullptr; j = (j + 1) & mask) {
      const uint64_t want = home(scratch[j].key, scratch[j].owner);
      // Move back when `at` lies cyclically in [want, j).
      if (((j - want) & mask) >= ((j - at) & mask)) {
        scratch[at] = scratch[j];
        scratch[j].event = nullptr;
        at = j;
      }
    }
  };
  for (int b = 0; b < count; ++b) {
    memory_logging_event_buffer_compress(buffers[b]);
    const uint32_t owner = owners[b];
    Walk(buffers[b], [&](tvk_zarn_memory_logging_event* event) {
      if (event->event_type == EventType_Alloc) {
        const int64_t at = find(event->address, owner);
        if (at >= 0) {
          scratch[at].event = event;  // the newest allocation at this address
        } else if (used < scratch_slots / 2) {
          uint64_t i = home(event->address, owner);
          while (scratch[i].event != nullptr) i = (i + 1) & mask;
          scratch[i] = tvk_zarn_compress_slot{event->address, event, owner};
          ++used;
        }
        return;
      }
      if (event->event_type != EventType_Free && event->event_type != EventType_Update) return;
      const int64_t at = find(event->address, owner);
      if (at < 0) return;
      tvk_zarn_memory_logging_event* alloc = scratch[at].event;
      if (event->event_type == EventType_Free) {
        if (!Undoes(alloc, event)) return;
        alloc->event_type = alloc->stack_size > 0 ? EventType_Stack : EventType_Invalid;
        event->event_type = EventType_Invalid;
        remove(static_cast<uint64_t>(at));
      } else if ((alloc->type_flags & kHeapAllocation) != 0) {
        alloc->object_type = event->object_type;
        event->event_type = EventType_Invalid;
      }
    });
  }
}

tvk_zarn_memory_logging_event_buffer_pool* memory_logging_event_buffer_pool_create(int buffer_size, int count) {
  if (buffer_size <= static_cast<int>(sizeof(tvk_zarn_memory_logging_event_buffer)) || buffer_size > 32767 + 32 ||
      count <= 0) {
    return nullptr;
  }
  void* record = inter_malloc(sizeof(tvk_zarn_memory_logging_event_buffer_pool));
  if (record == nullptr) return nullptr;
  uint8_t* block = static_cast<uint8_t*>(inter_malloc(static_cast<size_t>(buffer_size) * count));
  if (block == nullptr) {
    inter_free(record);
    return nullptr;
  }
  auto* pool = new (record) tvk_zarn_memory_logging_event_buffer_pool();
  pool->lock.clear();
  pool->buffer_count = count;
  pool->buffer_size = buffer_size;
  pool->block = block;
  tvk_zarn_memory_logging_event_buffer* previous = nullptr;
  for (int i = 0; i < count; ++i) {
    auto* buffer = new (block + static_cast<size_t>(i) * buffer_size) tvk_zarn_memory_logging_event_buffer();
    buffer->write_index = 0;
    buffer->last_write_index = 0;
    buffer->buffer_size = static_cast<int16_t>(buffer_size - sizeof(tvk_zarn_memory_logging_event_buffer));
    buffer->is_from_buffer_pool = 1;
    buffer->released = 0;
    buffer->lock.store(0, std::memory_order_relaxed);
    buffer->t_id.store(0, std::memory_order_relaxed);
    buffer->buffer = reinterpret_cast<uint8_t*>(buffer + 1);
    buffer->next = nullptr;
    if (previous == nullptr) {
      pool->free_head = buffer;
    } else {
      previous->next = buffer;
    }
    previous = buffer;
  }
  pool->free_tail = previous;
  pool->free_count.release(count);
  return pool;
}

void memory_logging_event_buffer_pool_close(tvk_zarn_memory_logging_event_buffer_pool* pool) {
  pool->closing.store(true, std::memory_order_seq_cst);
  const int waiting = pool->waiting.load(std::memory_order_seq_cst);
  if (waiting > 0) pool->free_count.release(waiting);
}

void memory_logging_event_buffer_pool_free(tvk_zarn_memory_logging_event_buffer_pool* pool) {
  if (pool == nullptr) return;
  uint8_t* block = pool->block;
  pool->~tvk_zarn_memory_logging_event_buffer_pool();
  inter_free(block);
  inter_free(pool);
}

tvk_zarn_memory_logging_event_buffer* memory_logging_event_buffer_pool_new_buffer(
    tvk_zarn_memory_logging_event_buffer_pool* pool, uint32_t owner) {
  if (pool->closing.load(std::memory_order_acquire)) return nullptr;
  if (!pool->free_count.try_acquire()) {
    pool->waits.fetch_add(1, std::memory_order_relaxed);
    pool->waiting.fetch_add(1, std::memory_order_seq_cst);
    if (pool->on_empty != nullptr) pool->on_empty();
    pool->free_count.acquire();
    pool->waiting.fetch_sub(1, std::memory_order_seq_cst);
  }
  // Re-checked after the wait: a closing pool wakes its waiters with
  // permits that stand for no buffer.
  if (pool->closing.load(std::memory_order_acquire)) return nullptr;
  SpinLock(pool->lock);
  tvk_zarn_memory_logging_event_buffer* buffer = pool->free_head;
  if (buffer != nullptr) {
    pool->free_head = buffer->next;
    if (pool->free_head == nullptr) pool->free_tail = nullptr;
  }
  SpinUnlock(pool->lock);
  if (buffer == nullptr) return nullptr;
  buffer->write_index = 0;
  buffer->last_write_index = 0;
  buffer->t_id.store(owner, std::memory_order_relaxed);
  buffer->next = nullptr;
  return buffer;
}

bool memory_logging_event_buffer_pool_free_buffer(tvk_zarn_memory_logging_event_buffer_pool* pool,
                                                  tvk_zarn_memory_logging_event_buffer* buffer) {
  buffer->next = nullptr;
  if (buffer->is_from_buffer_pool == 0) {
    buffer->released = 1;
    SpinLock(pool->lock);
    buffer->next = pool->released_head;
    pool->released_head = buffer;
    SpinUnlock(pool->lock);
    return false;
  }
  SpinLock(pool->lock);
  if (pool->free_tail == nullptr) {
    pool->free_head = pool->free_tail = buffer;
  } else {
    pool->free_tail->next = buffer;
    pool->free_tail = buffer;
  }
  SpinUnlock(pool->lock);
  const bool someone_waits = pool->waiting.load(std::memory_order_seq_cst) > 0;
  pool->free_count.release();
  return someone_waits;
}

tvk_zarn_memory_logging_event_buffer_list* memory_logging_event_buffer_list_create() {
  void* record = inter_malloc(sizeof(tvk_zarn_memory_logging_event_buffer_list));
  if (record == nullptr) return nullptr;
  auto* list = new (record) tvk_zarn_memory_logging_event_buffer_list();
  list->lock.clear();
  return list;
}

void memory_logging_event_buffer_list_free(tvk_zarn_memory_logging_event_buffer_list* list) {
  if (list == nullptr) return;
  list->~tvk_zarn_memory_logging_event_buffer_list();
  inter_free(list);
}

void memory_logging_event_buffer_list_push_back(tvk_zarn_memory_logging_event_buffer_list* list,
                                                tvk_zarn_memory_logging_event_buffer* buffer) {
  buffer->next = nullptr;
  SpinLock(list->lock);
  if (list->tail == nullptr) {
    list->head = list->tail = buffer;
  } else {
    list->tail->next = buffer;
    list->tail = buffer;
  }
  SpinUnlock(list->lock);
}

tvk_zarn_memory_logging_event_buffer* memory_logging_event_buffer_list_pop_all(
    tvk_zarn_memory_logging_event_buffer_list* list) {
  SpinLock(list->lock);
  tvk_zarn_memory_logging_event_buffer* head = list->head;
  list->head = list->tail = nullptr;
  SpinUnlock(list->lock);
  return head;
}
