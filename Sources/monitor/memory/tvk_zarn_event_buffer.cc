/*
 * Manages fixed-size event buffers for the memory logger. A pool carves one block into buffers,
 * each with its data area behind its header, and hands them out under a counting semaphore and a
 * spin lock, taking them back the same way. A buffer list queues filled buffers for a consumer
 * that detaches them all at once. Events in a buffer are variable-length records laid end to end,
 * each headed by its own size, which the iteration functions follow. A shared table of atomic
 * counters gives per-address sequence numbers.
 */
#include "monitor/memory/tvk_zarn_event_buffer.h"

#include <new>

#include "monitor/memory/spin_wait.h"
#include "monitor/memory/tvk_zarn_logger_internal.h"

namespace {

// The numbering of events per address: events about one address always take
// their numbers from the same counter, so that counter's order is theirs.
// 1,024 lines of 16 counters: the line is chosen by the address's 1 MiB
// region, the counter in it by the address's 16-byte step within 256 bytes.
// Threads allocate from arenas of their own, so they seldom share a line,
// and one thread's events touch few lines.
constexpr int kSequenceLineBits = 10;
// 16 << 10 gives 16,384 counters; the alignment applies to the start of the array.
alignas(64) std::atomic<uint32_t> g_sequences[16 << kSequenceLineBits];

// Acquire when taking and release when clearing order the list updates made under the flag between
// threads.
void SpinLock(std::atomic_flag& flag) {
  tvk_zarn_spin_wait wait;
  while (flag.test_and_set(std::memory_order_acquire)) wait.pause();
}
void SpinUnlock(std::atomic_flag& flag) { flag.clear(std::memory_order_release); }

tvk_zarn_memory_logging_event* At(tvk_zarn_memory_logging_event_buffer* buffer, int offset) {
  return reinterpret_cast<tvk_zarn_memory_logging_event*>(buffer->buffer + offset);
}


}  // namespace

void memory_logging_event_buffer_lock(tvk_zarn_memory_logging_event_buffer* buffer) {
  tvk_zarn_spin_wait wait;
  int32_t expected = 0;
  // On failure compare_exchange_weak writes the value it saw into expected, and it may also fail
  // spuriously, so expected is reset to 0 before each retry.
  while (!buffer->lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    expected = 0;
    wait.pause();
  }
}

void memory_logging_event_buffer_unlock(tvk_zarn_memory_logging_event_buffer* buffer) {
  buffer->lock.store(0, std::memory_order_release);
}

bool memory_logging_event_buffer_is_full(const tvk_zarn_memory_logging_event_buffer* buffer) {
  // Full when fewer than a header's bytes remain after write_index, that is, when write_index >
  // buffer_size − header size.
  return buffer->buffer_size - kTvkZarnEventHeaderSize < buffer->write_index;
}

bool memory_logging_event_buffer_is_full_for_alloc(const tvk_zarn_memory_logging_event_buffer* buffer,
                                                   bool with_stack) {
  // The same test against the room an alloc event needs: the largest alloc event when a stack is
  // attached, the base size otherwise.
  const int need = with_stack ? kTvkZarnMaxAllocEventSize : kTvkZarnAllocEventBaseSize;
  return buffer->buffer_size - need < buffer->write_index;
}

tvk_zarn_memory_logging_event* memory_logging_event_buffer_new_event(tvk_zarn_memory_logging_event_buffer* buffer) {
  // Points at write_index without advancing it; the caller writes the event there.
  return At(buffer, buffer->write_index);
}

tvk_zarn_memory_logging_event* memory_logging_event_buffer_last_event(tvk_zarn_memory_logging_event_buffer* buffer) {
  // nullptr when no event starts at last_write_index before write_index, as right after a reset,
  // when both are 0.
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
  // No bounds check here; callers compare the result with memory_logging_event_buffer_end().
  return reinterpret_cast<tvk_zarn_memory_logging_event*>(reinterpret_cast<uint8_t*>(event) + event->event_size);
}

int memory_logging_event_buffer_visit(tvk_zarn_memory_logging_event_buffer* buffer, int from, int to,
                                      bool (*visit)(tvk_zarn_memory_logging_event* event, void* context),
                                      void* context) {
  // from must be an event boundary. Returns -1 if a header does not fit in the used bytes or its
  // size is below a header or runs past them. If visit rejects an event, its offset is returned so
  // a later call can resume there. Otherwise the offset after the last visited event is returned,
  // which may pass to: with 8-byte events, from 0 and to 10 visit offsets 0 and 8 and return 16.
  // The minimum length also makes each step move forward.
  const int used = buffer->write_index;
  if (to > used) to = used;
  int offset = from;
  while (offset < to) {
    if (used - offset < kTvkZarnEventHeaderSize) return -1;
    tvk_zarn_memory_logging_event* event = At(buffer, offset);
    const int length = event->event_size;
    if (length < kTvkZarnEventHeaderSize || length > used - offset) return -1;
    if (!visit(event, context)) return offset;
    offset += length;
  }
  return offset;
}

tvk_zarn_memory_logging_event_buffer_pool* memory_logging_event_buffer_pool_create(int buffer_size, int count) {
  constexpr int kHeader = static_cast<int>(sizeof(tvk_zarn_memory_logging_event_buffer));
  // buffer_size includes the buffer header, and the data area must fit the int16 buffer_size
  // field, so it may hold at most 32,767 bytes.
  if (buffer_size <= kHeader || buffer_size > 32767 + kHeader || count <= 0) {
    return nullptr;
  }
  void* record = inter_malloc(sizeof(tvk_zarn_memory_logging_event_buffer_pool));
  if (record == nullptr) return nullptr;
  // One block holds all count buffers; the size is computed in size_t so the product does not
  // overflow int.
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
    // Each buffer's data area starts right after its own header inside its slice of the block.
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
    buffer->pass = 0;
    buffer->pass_start = 0;
    buffer->read_from = 0;
    buffer->taken_from = 0;
    buffer->unused = 0;
    // Buffers join the free list in address order.
    if (previous == nullptr) {
      pool->free_head = buffer;
    } else {
      previous->next = buffer;
    }
    previous = buffer;
  }
  pool->free_tail = previous;
  // One permit per free buffer; new_buffer takes a permit before it takes a buffer from the list.
  pool->free_count.release(count);
  return pool;
}

void memory_logging_event_buffer_pool_close(tvk_zarn_memory_logging_event_buffer_pool* pool) {
  // Sets closing, then releases one permit per thread counted as waiting at that moment, so those
  // waiters wake and return nullptr from new_buffer.
  pool->closing.store(true, std::memory_order_seq_cst);
  const int waiting = pool->waiting.load(std::memory_order_seq_cst);
  if (waiting > 0) pool->free_count.release(waiting);
}

void memory_logging_event_buffer_pool_free(tvk_zarn_memory_logging_event_buffer_pool* pool) {
  if (pool == nullptr) return;
  uint8_t* block = pool->block;
  // Buffers live inside block, so none may be used after this call. The pool record was
  // placement-constructed, so it is destroyed explicitly.
  pool->~tvk_zarn_memory_logging_event_buffer_pool();
  inter_free(block);
  inter_free(pool);
}

tvk_zarn_memory_logging_event_buffer* memory_logging_event_buffer_pool_new_buffer(
    tvk_zarn_memory_logging_event_buffer_pool* pool, uint32_t owner) {
  if (pool->closing.load(std::memory_order_acquire)) return nullptr;
  // The slow path counts the wait in waits and registers in waiting, where free_buffer and close
  // read it. It then calls on_empty before blocking and blocks until a permit arrives.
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
  // The spin lock guards only the list pointers; if the list is empty despite the permit, nullptr
  // is returned.
  SpinLock(pool->lock);
  tvk_zarn_memory_logging_event_buffer* buffer = pool->free_head;
  if (buffer != nullptr) {
    pool->free_head = buffer->next;
    if (pool->free_head == nullptr) pool->free_tail = nullptr;
  }
  SpinUnlock(pool->lock);
  if (buffer == nullptr) return nullptr;
  // Only the write positions, owner and link are reset for the new holder; the other fields keep
  // their values from the last use.
  buffer->write_index = 0;
  buffer->last_write_index = 0;
  buffer->t_id.store(owner, std::memory_order_relaxed);
  buffer->next = nullptr;
  return buffer;
}

bool memory_logging_event_buffer_pool_free_buffer(tvk_zarn_memory_logging_event_buffer_pool* pool,
                                                  tvk_zarn_memory_logging_event_buffer* buffer) {
  buffer->next = nullptr;
  // Buffers not made by the pool are not recycled. They are flagged released and pushed on the
  // released list, no permit is added, and the result is false.
  if (buffer->is_from_buffer_pool == 0) {
    buffer->released = 1;
    SpinLock(pool->lock);
    buffer->next = pool->released_head;
    pool->released_head = buffer;
    SpinUnlock(pool->lock);
    return false;
  }
  // Pool buffers return to the tail, so reuse is FIFO. The buffer is linked before the permit is
  // released so whoever gets the permit finds it. The result tells whether a thread was waiting
  // just before the release.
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

uint32_t memory_logging_event_sequence(uint64_t address) {
  // The 1 MiB region number is hashed multiplicatively and its top 10 bits pick a line, while
  // address bits 4 to 7 pick the counter. For address 0x12345678 the region is 0x123 and the
  // counter within its line is 7. fetch_add returns the number before the increment, and relaxed
  // order still gives each counter a single total order.
  const uint64_t line = ((address >> 20) * 0x9E3779B97F4A7C15ull) >> (64 - kSequenceLineBits);
  return g_sequences[(line << 4) | ((address >> 4) & 15)].fetch_add(1, std::memory_order_relaxed);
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
  // Buffers still queued in the list are not freed with it.
  list->~tvk_zarn_memory_logging_event_buffer_list();
  inter_free(list);
}

void memory_logging_event_buffer_list_push_back(tvk_zarn_memory_logging_event_buffer_list* list,
                                                tvk_zarn_memory_logging_event_buffer* buffer) {
  // next is cleared first so that the chain always ends at the new tail.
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

bool memory_logging_event_buffer_list_is_empty(tvk_zarn_memory_logging_event_buffer_list* list) {
  SpinLock(list->lock);
  const bool empty = list->head == nullptr;
  SpinUnlock(list->lock);
  return empty;
}

tvk_zarn_memory_logging_event_buffer* memory_logging_event_buffer_list_pop_all(
    tvk_zarn_memory_logging_event_buffer_list* list) {
  SpinLock(list->lock);
  // Detaches the whole chain under the lock and returns its head. The caller walks it by next to
  // nullptr without the lock, while new pushes start a fresh chain.
  tvk_zarn_memory_logging_event_buffer* head = list->head;
  list->head = list->tail = nullptr;
  SpinUnlock(list->lock);
  return head;
}
