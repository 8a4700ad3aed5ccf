// Event records, event buffers, the buffer pool and the buffer list of the
// allocation logger.
//
// The allocation hook writes compact event records into the calling
// thread's own buffer, taken from a pool of buffers made once; a buffer goes
// onto the list as soon as a thread takes it. The writer thread takes the
// whole list, compresses each buffer (an allocation released again within
// the same buffer cancels out), reads its events and gives it back.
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

inline constexpr int kTvkZarnMaxStackFrames = 48;
inline constexpr int kTvkZarnEventHeaderSize = 24;
inline constexpr int kTvkZarnAllocEventBaseSize = 32;
inline constexpr int kTvkZarnMaxAllocEventSize = kTvkZarnAllocEventBaseSize + 8 * kTvkZarnMaxStackFrames;  // 416

#pragma pack(push, 1)
struct tvk_zarn_memory_logging_event {
  uint64_t address;      // block or region address
  uint32_t size;         // bytes requested (allocations; larger sizes are stored as 0xffffffff)
  uint32_t object_type;  // object-type id, 0 = none yet
  uint32_t type_flags;   // allocator event bits; top byte: virtual-memory tag
  uint16_t event_size;   // bytes of this event: 32 + 8 * frames for an allocation, 24 otherwise
  uint8_t event_type;    // kind
  uint8_t stack_size;    // frames that follow
  // Present only in allocation (and stack-only) events:
  uint64_t stack_hash;   // 0 = no stack
  uint64_t stacks[];     // return addresses, innermost first
};
#pragma pack(pop)
static_assert(sizeof(tvk_zarn_memory_logging_event) == 32);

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
};
static_assert(sizeof(tvk_zarn_memory_logging_event_buffer) == 32);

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
// Cancels allocations released again within the buffer, and moves type
// annotations into their allocations (see the .cc).
void memory_logging_event_buffer_compress(tvk_zarn_memory_logging_event_buffer* buffer);
// Compresses, then calls `visit` for each event in order. An event whose
// length is below 24 or runs past the written bytes ends the walk (answer
// false).
bool memory_logging_event_buffer_enumerate(tvk_zarn_memory_logging_event_buffer* buffer,
                                           void (*visit)(tvk_zarn_memory_logging_event* event, void* context),
                                           void* context);

// Compression over several buffers taken in one writer pass, in list order,
// each with the owner it had when it was taken: an allocation of one owner
// released (or annotated) by the same owner in a later buffer of the pass
// cancels the same way as inside one buffer. Sound because a block stays
// its owner's until released: no other thread's event about that address
// can fall between the two. `scratch` holds `scratch_slots` entries (a power
// of two); allocations beyond what it holds are simply not cancelled. Each
// buffer is compressed on its own first.
struct tvk_zarn_compress_slot {
  uint64_t key;
  tvk_zarn_memory_logging_event* event;
  uint32_t owner;
};
void memory_logging_event_buffers_compress(tvk_zarn_memory_logging_event_buffer* const* buffers,
                                           const uint32_t* owners, int count, tvk_zarn_compress_slot* scratch,
                                           int scratch_slots);
// Calls `visit` for each event in order, without compressing. False when a
// length is malformed.
bool memory_logging_event_buffer_visit(tvk_zarn_memory_logging_event_buffer* buffer,
                                       void (*visit)(tvk_zarn_memory_logging_event* event, void* context),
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

tvk_zarn_memory_logging_event_buffer_list* memory_logging_event_buffer_list_create();
void memory_logging_event_buffer_list_free(tvk_zarn_memory_logging_event_buffer_list* list);
void memory_logging_event_buffer_list_push_back(tvk_zarn_memory_logging_event_buffer_list* list,
                                                tvk_zarn_memory_logging_event_buffer* buffer);
// Takes the whole chain (in push order) and leaves the list empty.
tvk_zarn_memory_logging_event_buffer* memory_logging_event_buffer_list_pop_all(
    tvk_zarn_memory_logging_event_buffer_list* list);
