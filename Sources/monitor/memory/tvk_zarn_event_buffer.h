// Event records, event buffers, the buffer pool and the buffer list of the
// allocation logger.
//
// The allocation hook writes compact event records into the calling
// thread's own buffer, taken from a pool of buffers made once; a buffer goes
// onto the list as soon as a thread takes it. The writer thread takes the
// whole list, reads the buffers' events and gives them back.
//
// Events about one address can come from several threads (a block is
// allocated on one thread and freed on another), and the writer reads a
// thread's buffer as a whole, so it does not see them in the order they
// happened. Every event therefore carries its number among the events
// about its address (memory_logging_event_sequence), and a buffer knows
// from where on its events were written in the writer's current pass;
// tvk_zarn_event_order.h puts them in order.
//
// Layouts are fixed-width and little-endian (see docs/allocation-logging.md).
//
// Thread safety: a buffer is written under its own spin lock by its owning
// thread, and taken by the writer under the same lock; the pool and the list
// have spin locks of their own; the pool's semaphore counts free buffers.
// Every memory block here comes from the private allocator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <semaphore>

// Event kinds.
enum : uint8_t {
  EventType_Invalid = 0,  // dropped
  EventType_Alloc = 1,
  EventType_Free = 2,
  EventType_Update = 3,   // object-type annotation
  EventType_Stack = 4,    // stack only: the allocation is gone, its frames still count
};

// Type flag bits of the allocator's events.
inline constexpr uint32_t kMemoryLoggingHeapAllocation = 0x2;
inline constexpr uint32_t kMemoryLoggingHeapRelease = 0x4;
inline constexpr uint32_t kMemoryLoggingVmAllocation = 0x10;
inline constexpr uint32_t kMemoryLoggingVmRelease = 0x20;
// Whether a release with `release_flags` undoes an allocation with
// `allocation_flags`: a heap release a heap block, a virtual-memory release
// a region.
inline bool memory_logging_event_undoes(uint32_t allocation_flags, uint32_t release_flags) {
  return ((allocation_flags & kMemoryLoggingHeapAllocation) != 0 && (release_flags & kMemoryLoggingHeapRelease) != 0) ||
         ((allocation_flags & kMemoryLoggingVmAllocation) != 0 && (release_flags & kMemoryLoggingVmRelease) != 0);
}

inline constexpr int kTvkZarnMaxStackFrames = 48;
inline constexpr int kTvkZarnEventHeaderSize = 24;
inline constexpr int kTvkZarnAllocEventBaseSize = 40;
inline constexpr int kTvkZarnMaxAllocEventSize = kTvkZarnAllocEventBaseSize + 8 * kTvkZarnMaxStackFrames;  // 424

#pragma pack(push, 1)
struct tvk_zarn_memory_logging_event {
  uint64_t address;      // block or region address
  uint32_t sequence;     // number among the events about this address (wraps)
  uint32_t object_type;  // object-type id, 0 = none yet
  uint32_t type_flags;   // allocator event bits; top byte: virtual-memory tag
  uint16_t event_size;   // bytes of this event: 40 + 8 * frames for an allocation, 24 otherwise
  uint8_t event_type;    // kind
  uint8_t stack_size;    // frames that follow
  // Present only in allocation (and stack-only) events:
  uint32_t size;         // bytes requested; larger sizes are stored as 0xffffffff
  uint32_t unused;       // 0
  uint64_t stack_hash;   // 0 = no stack
  uint64_t stacks[];     // return addresses, innermost first
};
#pragma pack(pop)
static_assert(sizeof(tvk_zarn_memory_logging_event) == 40);

struct tvk_zarn_memory_logging_event_buffer {
  int16_t write_index;   // used: bytes of events written
  int16_t last_write_index;  // offset of the last event written
  int16_t buffer_size;   // capacity: size minus the header
  uint8_t is_from_buffer_pool;
  uint8_t released;
  std::atomic<int32_t> lock;
  std::atomic<uint32_t> t_id;  // owner's kernel id; 0 once the writer took it
  uint8_t* buffer;       // the event area, right after the header
  tvk_zarn_memory_logging_event_buffer* next;
  // The writer's pass number when the newest events were written, and the
  // offset of the first of them (kept by the owner).
  uint32_t pass;
  uint16_t pass_start;
  // The writer's: where its next reading starts, and the owner it took the
  // buffer from.
  uint16_t read_from;
  uint32_t taken_from;
  uint32_t unused;
};
static_assert(sizeof(tvk_zarn_memory_logging_event_buffer) == 48);

struct tvk_zarn_memory_logging_event_buffer_pool {
  std::atomic_flag lock;
  std::counting_semaphore<> free_count{0};
  std::atomic<int> waiting{0};   // producers blocked on the semaphore
  std::atomic<uint64_t> waits{0};  // times a producer found the pool empty
  void (*on_empty)() = nullptr;    // called before a producer waits (set before use)
  std::atomic<bool> closing{false};
  int buffer_count = 0;
  int buffer_size = 0;
  uint8_t* block = nullptr;
  tvk_zarn_memory_logging_event_buffer* free_head = nullptr;
  tvk_zarn_memory_logging_event_buffer* free_tail = nullptr;
  tvk_zarn_memory_logging_event_buffer* released_head = nullptr;
};

struct tvk_zarn_memory_logging_event_buffer_list {
  std::atomic_flag lock;
  tvk_zarn_memory_logging_event_buffer* head = nullptr;
  tvk_zarn_memory_logging_event_buffer* tail = nullptr;
};

// Buffer operations; callers hold the buffer's lock.
void memory_logging_event_buffer_lock(tvk_zarn_memory_logging_event_buffer* buffer);
void memory_logging_event_buffer_unlock(tvk_zarn_memory_logging_event_buffer* buffer);
bool memory_logging_event_buffer_is_full(const tvk_zarn_memory_logging_event_buffer* buffer);
bool memory_logging_event_buffer_is_full_for_alloc(const tvk_zarn_memory_logging_event_buffer* buffer,
                                                   bool with_stack);
tvk_zarn_memory_logging_event* memory_logging_event_buffer_new_event(tvk_zarn_memory_logging_event_buffer* buffer);
// The last event written, or null when there is none (fresh or rolled back).
tvk_zarn_memory_logging_event* memory_logging_event_buffer_last_event(tvk_zarn_memory_logging_event_buffer* buffer);
tvk_zarn_memory_logging_event* memory_logging_event_buffer_begin(tvk_zarn_memory_logging_event_buffer* buffer);
tvk_zarn_memory_logging_event* memory_logging_event_buffer_end(tvk_zarn_memory_logging_event_buffer* buffer);
tvk_zarn_memory_logging_event* memory_logging_event_buffer_next(tvk_zarn_memory_logging_event* event);
// Calls `visit` for each event written in [from, to), in order, until it
// answers false. Answers the offset where the walk ended (the event `visit`
// refused, or the end), or -1 when a length there is malformed (below 24,
// or running past the written bytes).
int memory_logging_event_buffer_visit(tvk_zarn_memory_logging_event_buffer* buffer, int from, int to,
                                      bool (*visit)(tvk_zarn_memory_logging_event* event, void* context),
                                      void* context);

// The pool: `count` buffers of `buffer_size` bytes (3072 with call stacks,
// else 768; 4096 buffers in the engine). Null when memory is short.
inline constexpr int kTvkZarnPoolBufferCount = 4096;
inline constexpr int kTvkZarnBufferSizeWithStacks = 3072;
inline constexpr int kTvkZarnBufferSizeWithoutStacks = 768;
tvk_zarn_memory_logging_event_buffer_pool* memory_logging_event_buffer_pool_create(int buffer_size,
                                                                                   int count = kTvkZarnPoolBufferCount);
// Frees the pool and its buffers. The caller makes sure no thread can still
// be inside the pool (see memory_logging_event_buffer_pool_close).
void memory_logging_event_buffer_pool_free(tvk_zarn_memory_logging_event_buffer_pool* pool);
// Marks the pool closing and wakes every producer blocked in it: they
// answer null from _new_buffer. Safe to call more than once.
void memory_logging_event_buffer_pool_close(tvk_zarn_memory_logging_event_buffer_pool* pool);
// Waits for a free buffer (without limit), takes the head of the free chain,
// resets it for `owner`. Null when the pool is closing.
tvk_zarn_memory_logging_event_buffer* memory_logging_event_buffer_pool_new_buffer(
    tvk_zarn_memory_logging_event_buffer_pool* pool, uint32_t owner);
// Gives a buffer back: a pooled one joins the free chain's tail (answer:
// whether a blocked producer was waiting); another is marked released and
// kept on the released chain (answer false).
bool memory_logging_event_buffer_pool_free_buffer(tvk_zarn_memory_logging_event_buffer_pool* pool,
                                                  tvk_zarn_memory_logging_event_buffer* buffer);

// The next number among the events about `address` (the hook takes one for
// every event it writes). Events about one address are numbered in the
// order they happen: an allocation's number is taken after the allocator
// answered, a release's before the block goes back. Numbers of different
// addresses are unrelated; they wrap after 2^32.
uint32_t memory_logging_event_sequence(uint64_t address);
// Whether `later` is the number taken right after `earlier`: then no other
// event about that address happened between the two.
inline bool memory_logging_event_sequence_follows(uint32_t earlier, uint32_t later) { return later == earlier + 1; }
// Whether `a` was taken after `b` (within 2^31 numbers of each other).
inline bool memory_logging_event_sequence_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

tvk_zarn_memory_logging_event_buffer_list* memory_logging_event_buffer_list_create();
void memory_logging_event_buffer_list_free(tvk_zarn_memory_logging_event_buffer_list* list);
void memory_logging_event_buffer_list_push_back(tvk_zarn_memory_logging_event_buffer_list* list,
                                                tvk_zarn_memory_logging_event_buffer* buffer);
// Whether nothing was pushed since the last pop_all.
bool memory_logging_event_buffer_list_is_empty(tvk_zarn_memory_logging_event_buffer_list* list);
// Takes the whole chain (in push order) and leaves the list empty.
tvk_zarn_memory_logging_event_buffer* memory_logging_event_buffer_list_pop_all(
    tvk_zarn_memory_logging_event_buffer_list* list);
