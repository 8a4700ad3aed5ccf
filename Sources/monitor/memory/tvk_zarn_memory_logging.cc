#include "monitor/memory/tvk_zarn_memory_logging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <semaphore>

#include "Platform/alloc/alloc_hook.h"
#include "Platform/alloc/alloc_thread.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/loader/loader.h"
#include "Platform/threads/fork_child.h"
#include "monitor/memory/allocation_event_db.h"
#include "monitor/memory/dyld_image_info_db.h"
#include "monitor/memory/memory_db_support.h"
#include "monitor/memory/memory_pool_file.h"
#include "monitor/memory/object_type_db.h"
#include "monitor/memory/stack_frames_db.h"
#include "monitor/memory/summary_report.h"
#include "monitor/memory/tvk_zarn_event_buffer.h"
#include "monitor/memory/tvk_zarn_event_order.h"
#include "monitor/memory/tvk_zarn_logger_internal.h"
#include "monitor/memory/tvk_zarn_thread_stacks.h"

int dump_call_stacks = 1;
int tvk_zarn_skip_min_malloc_size = 0;
int tvk_zarn_skip_max_stack_depth = 0;
uint64_t s_main_thread_id = 0;

namespace {

constexpr uint32_t kHeapAllocation = plat::alloc::kHeapAllocation;
constexpr uint32_t kHeapRelease = plat::alloc::kHeapRelease;
constexpr uint32_t kVmAllocation = plat::alloc::kVmAllocation;
constexpr uint32_t kVmRelease = plat::alloc::kVmRelease;
constexpr uint32_t kMappedFile = plat::alloc::kMappedFile;
constexpr uint32_t kReleaseNotice = plat::alloc::kReleaseNotice;

// 0 off (never enabled), 1 on, 2 closing, 3 finished. Read by every
// allocating thread: alone on its cache line, away from what the writer
// updates.
alignas(64) std::atomic<uint8_t> s_logging_is_enable{0};
alignas(64) std::atomic<bool> s_finished{false};
std::atomic<int> s_pool_buffer_count{kTvkZarnPoolBufferCount};

tvk_zarn_memory_logging_event_buffer_pool* s_buffer_pool = nullptr;
tvk_zarn_memory_logging_event_buffer_list* s_buffer_list = nullptr;

// Databases: opened by enable, then used by the writer thread alone.
tvk_zarn_allocation_event_db* s_allocation_db = nullptr;
tvk_zarn_stack_frames_db* s_stack_frames_db = nullptr;
tvk_zarn_object_type_db* s_object_type_db = nullptr;
tvk_zarn_dyld_image_info_db* s_image_db = nullptr;

// A requested dump: from memory_dump until the dumping thread has called
// the callback.
struct DumpState {
  plat::Mutex mu;
  tvk_zarn_dump_callback callback GUARDED_BY(mu) = nullptr;
  tvk_zarn_summary_report_param param GUARDED_BY(mu);
  tvk_zarn_summary_report report GUARDED_BY(mu);  // built, not yet handed over
};
DumpState& Dump() {
  static plat::NoDestructor<DumpState> state;
  return *state;
}

__thread tvk_zarn_memory_logging_event_buffer* t_current_buffer __attribute__((tls_model("initial-exec"))) = nullptr;

// The number a release notice took for the release this thread is about to
// make inside a reallocation or unmapping (the allocator may hand the address
// to another thread before the release is reported). It serves the thread's
// next event only: that is the report of the call it gave notice of.
struct NoticedRelease {
  uint64_t address;
  uint32_t sequence;
  bool taken;
};
__thread NoticedRelease t_noticed_release __attribute__((tls_model("initial-exec"))) = {0, 0, false};

// The number of a release of `address`: the one its notice took, or the
// next one.
uint32_t ReleaseSequence(const NoticedRelease& noticed, uint64_t address) {
  if (noticed.taken && noticed.address == address) return noticed.sequence;
  return memory_logging_event_sequence(address);
}

// The writer's pass number, written into every event. A pass first advances
// it, then takes the list, and reads only events of earlier numbers, so an
// event it reads never happened after one it leaves for the next pass (see
// tvk_zarn_event_order.h). Read by every allocating thread, written by the
// writer once per pass: a line of its own.
alignas(64) std::atomic<uint32_t> s_pass{0};

std::atomic<void (*)(int)> s_report_error{nullptr};
std::atomic<void (*)()> s_set_invalid{nullptr};
std::atomic<tvk_zarn_event_observer> s_observer{nullptr};
std::atomic<bool> s_writer_hold{false};
std::atomic<bool> s_writer_parked{false};
std::atomic<void (*)()> s_pass_hook{nullptr};

// Written by the writer thread only, on lines of their own.
struct alignas(64) AppliedCounters {
  std::atomic<uint64_t> superseded{0};
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> releases{0};
  std::atomic<uint64_t> annotations{0};
  std::atomic<uint64_t> stacks{0};
  std::atomic<uint64_t> buffers{0};
};
AppliedCounters s_applied;
std::atomic<uint64_t> s_buffer_pool_waits{0};  // the pool's count, published by the writer

// Threads inside the hook, counted in shards (one cache line each) so the
// count costs an allocating thread no shared cache line. The first
// kOwnShards threads that enter get a shard of their own, which they alone
// write, so leaving is a plain store; later ones share the kShards others
// and count with read-modify-writes. The tear-down frees buffers only once
// every shard is back at 0: a thread entering after that sees the engine
// off (the count is raised before the enabled flag is read, both
// sequentially consistent) and leaves without touching them.
constexpr int kShards = 64;
constexpr uint32_t kOwnShards = 1024;
struct alignas(64) Shard {
  std::atomic<int64_t> inside{0};
};
Shard s_shards[kShards];
Shard s_own_shards[kOwnShards];
alignas(64) std::atomic<uint32_t> s_next_shard{0};

// The writer sleeps on this between passes; a thread that finds the pool
// empty wakes it at once instead of waiting out the sleep.
std::counting_semaphore<>& WriterWake() {
  static plat::NoDestructor<std::counting_semaphore<>> wake(0);
  return *wake;
}
void WakeWriter() { WriterWake().release(); }
__thread Shard* t_shard __attribute__((tls_model("initial-exec"))) = nullptr;
__thread bool t_own_shard __attribute__((tls_model("initial-exec"))) = false;

class HookScope {
 public:
  HookScope() {
    if (t_shard == nullptr) {
      const uint32_t n = s_next_shard.fetch_add(1, std::memory_order_seq_cst);
      t_own_shard = n < kOwnShards;
      t_shard = t_own_shard ? &s_own_shards[n] : &s_shards[n % kShards];
    }
    if (t_own_shard) {
      entered_ = t_shard->inside.load(std::memory_order_relaxed);
      t_shard->inside.exchange(entered_ + 1, std::memory_order_seq_cst);
    } else {
      t_shard->inside.fetch_add(1, std::memory_order_seq_cst);
    }
    active_ = s_logging_is_enable.load(std::memory_order_seq_cst) == 1;
  }
  ~HookScope() {
    if (t_own_shard) {
      t_shard->inside.store(entered_, std::memory_order_release);
    } else {
      t_shard->inside.fetch_sub(1, std::memory_order_release);
    }
  }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;
  bool active() const { return active_; }

 private:
  int64_t entered_ = 0;  // the own shard's count before this scope
  bool active_ = false;
};

bool AnyThreadInsideHook() {
  for (Shard& shard : s_shards) {
    if (shard.inside.load(std::memory_order_acquire) != 0) return true;
  }
  const uint32_t own = std::min(s_next_shard.load(std::memory_order_seq_cst), kOwnShards);
  for (uint32_t i = 0; i < own; ++i) {
    if (s_own_shards[i].inside.load(std::memory_order_seq_cst) != 0) return true;
  }
  return false;
}

bool Enabled() { return s_logging_is_enable.load(std::memory_order_seq_cst) == 1; }

uint32_t Owner() { return static_cast<uint32_t>(current_thread_info_for_logging()); }

tvk_zarn_memory_logging_event_buffer* NewEventBufferAndLock() {
  tvk_zarn_memory_logging_event_buffer* buffer = memory_logging_event_buffer_pool_new_buffer(s_buffer_pool, Owner());
  if (buffer == nullptr) return nullptr;
  // The wait may have been long: the engine may be off by now.
  if (!Enabled()) {
    (void)memory_logging_event_buffer_pool_free_buffer(s_buffer_pool, buffer);  // nobody waits for it any more
    return nullptr;
  }
  memory_logging_event_buffer_lock(buffer);
  memory_logging_event_buffer_list_push_back(s_buffer_list, buffer);
  // Pass numbers are read after the push is visible: either the writer's
  // next pass finds the buffer in the list, or this thread already sees that
  // pass's number in its events (the writer advances it, then takes the
  // list).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  buffer->pass = s_pass.load(std::memory_order_relaxed);
  buffer->pass_start = 0;
  t_current_buffer = buffer;
  return buffer;
}

tvk_zarn_memory_logging_event_buffer* CurrentEventBufferAndLock() {
  tvk_zarn_memory_logging_event_buffer* buffer = t_current_buffer;
  const uint32_t owner = Owner();
  if (buffer != nullptr && buffer->t_id.load(std::memory_order_relaxed) == owner) {
    memory_logging_event_buffer_lock(buffer);
    // The writer may have taken it meanwhile.
    if (buffer->t_id.load(std::memory_order_relaxed) == owner) return buffer;
    memory_logging_event_buffer_unlock(buffer);
  }
  return NewEventBufferAndLock();
}

// Before an event is written into the locked `buffer`: notes where the
// events of a new writer pass begin.
void NotePass(tvk_zarn_memory_logging_event_buffer* buffer) {
  const uint32_t pass = s_pass.load(std::memory_order_relaxed);
  if (pass == buffer->pass) return;
  buffer->pass = pass;
  buffer->pass_start = static_cast<uint16_t>(buffer->write_index);
}

void Commit(tvk_zarn_memory_logging_event_buffer* buffer, int length) {
  buffer->last_write_index = buffer->write_index;
  buffer->write_index = static_cast<int16_t>(buffer->write_index + length);
  memory_logging_event_buffer_unlock(buffer);
}

__attribute__((noinline)) void RecordAllocation(uint32_t type, uint64_t size, uintptr_t address, uint32_t skip) {
  const bool with_stack = dump_call_stacks == 1;
  uint64_t room[kTvkZarnStackWalkRoom];
  const uint64_t* frames = room;
  int frame_count = 0;
  uint64_t hash = 0;
  if (with_stack) {
    tvk_zarn_pthread_stack_info* info = memory_logging_pthread_stack_info();
    const bool filter = size < static_cast<uint64_t>(tvk_zarn_skip_min_malloc_size > 0 ? tvk_zarn_skip_min_malloc_size : 0);
    // Frames of this engine above the caller: RecordAllocation and the hook.
    frame_count = thread_stack_pcs(info, room, kTvkZarnMaxStackFrames, static_cast<int>(skip) + 2, filter, &hash,
                                   &frames);
    if (hash == 0 || memory_logging_pthread_stack_exist(info, hash)) frame_count = 0;
  }
  tvk_zarn_memory_logging_event_buffer* buffer = CurrentEventBufferAndLock();
  if (buffer == nullptr) return;
  if (memory_logging_event_buffer_is_full_for_alloc(buffer, with_stack)) {
    memory_logging_event_buffer_unlock(buffer);
    buffer = NewEventBufferAndLock();
    if (buffer == nullptr) return;
  }
  NotePass(buffer);
  tvk_zarn_memory_logging_event* event = memory_logging_event_buffer_new_event(buffer);
  event->address = address;
  event->sequence = memory_logging_event_sequence(address);
  event->object_type = 0;
  event->type_flags = type;
  event->event_type = EventType_Alloc;
  event->stack_size = static_cast<uint8_t>(frame_count);
  event->size = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  event->unused = 0;
  event->stack_hash = hash;
  if (frame_count > 0) memcpy(event->stacks, frames, sizeof(uint64_t) * frame_count);
  const int length = kTvkZarnAllocEventBaseSize + 8 * frame_count;
  event->event_size = static_cast<uint16_t>(length);
  Commit(buffer, length);
}

// Appends an event without a stack (a release or an object type update,
// numbered `sequence`) to the locked `buffer`, moving to a fresh buffer when
// it is full, and commits it (which unlocks).
void AppendHeaderEvent(tvk_zarn_memory_logging_event_buffer* buffer, uint64_t address, uint32_t object_type,
                       uint32_t type_flags, uint8_t event_type, uint32_t sequence) {
  if (memory_logging_event_buffer_is_full(buffer)) {
    memory_logging_event_buffer_unlock(buffer);
    buffer = NewEventBufferAndLock();
    if (buffer == nullptr) return;
  }
  NotePass(buffer);
  tvk_zarn_memory_logging_event* event = memory_logging_event_buffer_new_event(buffer);
  event->address = address;
  event->object_type = object_type;
  event->type_flags = type_flags;
  event->event_size = kTvkZarnEventHeaderSize;
  event->event_type = event_type;
  event->stack_size = 0;
  event->sequence = sequence;
  Commit(buffer, kTvkZarnEventHeaderSize);
}

void RecordRelease(uint32_t type, uintptr_t address, const NoticedRelease& noticed) {
  tvk_zarn_memory_logging_event_buffer* buffer = CurrentEventBufferAndLock();
  if (buffer == nullptr) return;
  // Numbered before the block goes back to the allocator: the hook library
  // reports a release first, or gives notice of it.
  const uint32_t sequence = ReleaseSequence(noticed, address);
  tvk_zarn_memory_logging_event* last = memory_logging_event_buffer_last_event(buffer);
  // The allocation is undone only when nothing happened to the address in
  // between: another thread may have released the block and been given the
  // address again, and then this release is of that thread's block.
  if (last != nullptr && last->address == address && last->event_type == EventType_Alloc &&
      memory_logging_event_undoes(last->type_flags, type) &&
      memory_logging_event_sequence_follows(last->sequence, sequence)) {
    if (last->stack_size > 0) memory_logging_pthread_stack_remove(memory_logging_pthread_stack_info(), last->stack_hash);
    buffer->write_index = buffer->last_write_index;
    memory_logging_event_buffer_unlock(buffer);
    return;
  }
  AppendHeaderEvent(buffer, address, 0, type, EventType_Free, sequence);
}

// ---------------------------------------------------------------------------
// Writer thread.

struct WriterPass {
  tvk_zarn_event_order* order = nullptr;
  bool corrupted = false;
};

void Observe(uint8_t kind, const tvk_zarn_memory_logging_event* event, uint32_t object_type) {
  tvk_zarn_event_observer observer = s_observer.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  const bool has_stack = kind == EventType_Alloc || kind == EventType_Stack;
  observer(kind, event->address, has_stack ? event->size : 0, event->type_flags, object_type,
           has_stack ? event->stack_size : 0, has_stack ? event->stack_hash : 0);
}

bool ApplyEvent(tvk_zarn_memory_logging_event* event, void* context) {
  auto* pass = static_cast<WriterPass*>(context);
  const uint8_t kind = event->event_type;
  if (kind == EventType_Invalid) return true;
  if (kind > EventType_Stack) {
    pass->corrupted = true;
    return false;
  }
  if (kind == EventType_Stack) {
    Observe(kind, event, event->object_type);
    if (s_stack_frames_db != nullptr && event->stack_hash != 0) {
      stack_frames_db_check_stack(s_stack_frames_db, event->stacks, event->stack_size, event->stack_hash);
    }
    s_applied.stacks.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // A stack is entered in its thread's order whether or not its block is
  // applied: the thread's later events may name it by its hash alone.
  uint32_t stack_id = 0;
  if (kind == EventType_Alloc && event->stack_hash != 0 && s_stack_frames_db != nullptr) {
    stack_id = stack_frames_db_add_stack(s_stack_frames_db, event->stacks, event->stack_size, event->stack_hash);
  }
  const tvk_zarn_event_order::admission admission = pass->order->admit(event);
  if (admission == tvk_zarn_event_order::admission::skip) {
    if (kind == EventType_Alloc && event->stack_size > 0) Observe(EventType_Stack, event, 0);
    s_applied.superseded.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // A block without a type takes the virtual-memory tag as its type.
  const uint32_t object_type =
      kind == EventType_Alloc && event->object_type == 0 ? event->type_flags >> 24 : event->object_type;
  Observe(kind, event, object_type);
  switch (kind) {
    case EventType_Alloc:
      if (admission == tvk_zarn_event_order::admission::apply_replacing) {
        allocation_event_db_del(s_allocation_db, event->address, kHeapRelease);
      }
      allocation_event_db_add(s_allocation_db, event->address, event->type_flags, object_type, event->size, stack_id);
      s_applied.allocations.fetch_add(1, std::memory_order_relaxed);
      break;
    case EventType_Free:
      allocation_event_db_del(s_allocation_db, event->address, event->type_flags);
      s_applied.releases.fetch_add(1, std::memory_order_relaxed);
      break;
    case EventType_Update:
      allocation_event_db_update_object_type(s_allocation_db, event->address, event->object_type);
      s_applied.annotations.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
  return true;
}

// The writer's state across passes (private memory, writer thread only).
struct WriterState {
  tvk_zarn_event_order order;
  // Buffers of a later pass than the one that took them from the list, in
  // list order: read first by the next pass.
  tvk_zarn_memory_logging_event_buffer* carried_head = nullptr;
  tvk_zarn_memory_logging_event_buffer* carried_tail = nullptr;
};

void Append(tvk_zarn_memory_logging_event_buffer*& head, tvk_zarn_memory_logging_event_buffer*& tail,
            tvk_zarn_memory_logging_event_buffer* buffer) {
  buffer->next = nullptr;
  if (tail == nullptr) {
    head = tail = buffer;
  } else {
    tail->next = buffer;
    tail = buffer;
  }
}

// One pass: advances the pass number, takes the list, takes the new buffers
// from their owners, brings the image list up to date, notes the events of
// earlier passes (the rest of a
// buffer waits for the next pass), cancels pairs among them, applies them in
// list order (leaving out what a later event about the same address
// overrides) and gives back the buffers read to their end. Answers whether
// giving one back woke a producer that waited for it.
bool WriterPassOverList(WriterState* state) {
  if (state->carried_head == nullptr && memory_logging_event_buffer_list_is_empty(s_buffer_list)) return false;
  const uint32_t pass = s_pass.fetch_add(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  tvk_zarn_memory_logging_event_buffer* taken = memory_logging_event_buffer_list_pop_all(s_buffer_list);
  if (auto hook = s_pass_hook.load(std::memory_order_acquire)) hook();
  size_t events = 0;
  for (tvk_zarn_memory_logging_event_buffer* buffer = taken; buffer != nullptr; buffer = buffer->next) {
    memory_logging_event_buffer_lock(buffer);
    buffer->taken_from = buffer->t_id.load(std::memory_order_relaxed);
    buffer->t_id.store(0, std::memory_order_relaxed);
    buffer->read_from = 0;
    memory_logging_event_buffer_unlock(buffer);
    events += static_cast<size_t>(buffer->write_index) / kTvkZarnEventHeaderSize;
  }
  // Images the host loaded or unloaded itself (a dlopen of its own) since
  // the last pass reach the image list before the events are read: their
  // frames were taken after the load.
  plat::loader::Refresh();
  // What earlier passes left, first: it was written before the new buffers'
  // events of its owner.
  tvk_zarn_memory_logging_event_buffer* head = state->carried_head;
  if (head == nullptr) {
    head = taken;
  } else {
    state->carried_tail->next = taken;
    for (tvk_zarn_memory_logging_event_buffer* b = head; b != taken; b = b->next) {
      events += static_cast<size_t>(b->write_index - b->read_from) / kTvkZarnEventHeaderSize;
    }
  }
  state->carried_head = state->carried_tail = nullptr;

  auto corrupted = [] {
    if (!Enabled()) return;
    disable_memory_logging();
    report_error(kTvkZarnErrorCorrupted);
    __malloc_printf("Data corrupted?!");
  };
  tvk_zarn_event_order& order = state->order;
  if (!order.begin_pass(events, pass) && Enabled()) {
    __malloc_printf("writer table could not be allocated");
    disable_memory_logging();
    report_error(kTvkZarnErrorNoBuffers);
  }
  for (tvk_zarn_memory_logging_event_buffer* b = head; b != nullptr && Enabled(); b = b->next) {
    if (!order.note(b, b->taken_from)) corrupted();
  }
  for (tvk_zarn_memory_logging_event_buffer* b = head; b != nullptr && Enabled(); b = b->next) order.cancel(b);
  WriterPass apply;
  apply.order = &order;
  bool woke = false;
  for (tvk_zarn_memory_logging_event_buffer* buffer = head; buffer != nullptr;) {
    tvk_zarn_memory_logging_event_buffer* next = buffer->next;
    if (Enabled()) {
      const int end = order.end_of_pass(buffer);
      (void)memory_logging_event_buffer_visit(buffer, buffer->read_from, end, &ApplyEvent, &apply);  // note() checked
      if (apply.corrupted) corrupted();
      if (Enabled() && end < buffer->write_index) {
        buffer->read_from = static_cast<uint16_t>(end);
        Append(state->carried_head, state->carried_tail, buffer);
        buffer = next;
        continue;
      }
      s_applied.buffers.fetch_add(1, std::memory_order_relaxed);
    }
    woke = memory_logging_event_buffer_pool_free_buffer(s_buffer_pool, buffer) || woke;
    buffer = next;
  }
  return woke;
}

void CloseDatabases() {
  if (s_stack_frames_db != nullptr) stack_frames_db_close(s_stack_frames_db);
  s_stack_frames_db = nullptr;
  if (s_allocation_db != nullptr) allocation_event_db_close(s_allocation_db);
  s_allocation_db = nullptr;
  if (s_image_db != nullptr) dyld_image_info_db_close(s_image_db);
  s_image_db = nullptr;
  if (s_object_type_db != nullptr) object_type_db_close(s_object_type_db);
  s_object_type_db = nullptr;
  object_type_db_set_annotator(nullptr);
  thread_stack_set_app_range_reader(nullptr);
}

void FreeBuffers() {
  if (s_buffer_pool != nullptr) s_buffer_pool_waits.store(s_buffer_pool->waits.load(), std::memory_order_relaxed);
  memory_logging_event_buffer_list_free(s_buffer_list);
  s_buffer_list = nullptr;
  memory_logging_event_buffer_pool_free(s_buffer_pool);
  s_buffer_pool = nullptr;
}

// Waits until no thread is inside the hook, waking producers that wait for
// a buffer (they see the engine off and leave).
void WaitForHookToDrain() {
  while (true) {
    memory_logging_event_buffer_pool_close(s_buffer_pool);
    if (!AnyThreadInsideHook()) return;
    plat::alloc::SleepMilliseconds(1);
  }
}

void* DumpingThread(void*) {
  plat::alloc::NameCurrentThread("Memory Dumping");
  set_curr_thread_ignore_logging(1);
  DumpState& dump = Dump();
  tvk_zarn_dump_callback callback = nullptr;
  tvk_zarn_summary_report report;
  {
    plat::MutexLock lock(dump.mu);
    callback = dump.callback;
    report = dump.report;
  }
  if (callback != nullptr && report != nullptr) callback(report->data(), report->size());
  plat::MutexLock lock(dump.mu);
  dump.report.reset();
  dump.callback = nullptr;
  return nullptr;
}

// On the writer thread: builds a requested report and hands it to the
// dumping thread.
void StartRequestedDump() {
  DumpState& dump = Dump();
  tvk_zarn_summary_report_param param;
  {
    plat::MutexLock lock(dump.mu);
    if (dump.callback == nullptr || dump.report != nullptr) return;
    param = dump.param;
  }
  tvk_zarn_summary_report report =
      generate_summary_report_i(s_allocation_db, s_stack_frames_db, s_image_db, s_object_type_db, param);
  if (report == nullptr) report = std::make_shared<const std::string>();
  {
    plat::MutexLock lock(dump.mu);
    dump.report = report;
  }
  if (!plat::alloc::StartDetachedThread(&DumpingThread, nullptr)) {
    __malloc_printf("create dumping thread fail");
    plat::MutexLock lock(dump.mu);
    dump.report.reset();
    dump.callback = nullptr;
  }
}

void AppRange(uintptr_t* start, uintptr_t* end) {
  const app_image_range range = app_image_info();
  *start = static_cast<uintptr_t>(range.start);
  *end = static_cast<uintptr_t>(range.end);
}

void* WritingThread(void*) {
  plat::alloc::NameCurrentThread("Memory Logging");
  set_curr_thread_ignore_logging(1);
  log_internal_without_this_thread(current_thread_id());
  while (s_logging_is_enable.load(std::memory_order_acquire) == 0) plat::alloc::SleepMilliseconds(10);
  void* memory = inter_malloc(sizeof(WriterState));
  WriterState* state = memory != nullptr ? new (memory) WriterState() : nullptr;
  if (state == nullptr) {
    __malloc_printf("writer state could not be allocated");
    disable_memory_logging();
    report_error(kTvkZarnErrorNoBuffers);
  }
  unsigned sleep_ms = 0;
  while (Enabled()) {
    while (s_writer_hold.load(std::memory_order_acquire) && Enabled()) {
      s_writer_parked.store(true, std::memory_order_release);
      plat::alloc::SleepMilliseconds(1);
    }
    s_writer_parked.store(false, std::memory_order_release);
    const bool woke = WriterPassOverList(state);
    s_buffer_pool_waits.store(s_buffer_pool->waits.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (Enabled()) StartRequestedDump();
    if (woke) {
      sleep_ms = 0;
      continue;
    }
    if (sleep_ms < 10) sleep_ms += 5;
    (void)WriterWake().try_acquire_for(std::chrono::milliseconds(sleep_ms));  // woken early or timed out: either way a pass
  }
  log_internal_without_this_thread(0);
  plat::alloc::SleepMilliseconds(100);
  WaitForHookToDrain();
  CloseDatabases();
  FreeBuffers();
  if (state != nullptr) {
    state->~WriterState();
    inter_free(state);
  }
  __malloc_printf("memory logging cleanup finished\n");
  s_logging_is_enable.store(3, std::memory_order_seq_cst);
  s_finished.store(true, std::memory_order_release);
  return nullptr;
}

void ForkedChild() {
  // The child has no writer thread: an enabled logger would fill buffers
  // nobody reads and then block. It logs nothing.
  s_logging_is_enable.store(2, std::memory_order_seq_cst);
  (void)plat::alloc::SetLogger(nullptr);  // the child's copy of the slot
  logger_internal_reset_after_fork();
}

void AnnotateFromObjectTypes(uint64_t address, uint32_t type_id) { __memory_event_update_object(address, type_id); }

void DisableFromDatabase() { disable_memory_logging(); }

}  // namespace

bool is_analysis_tool_running() {
  static const char* const kVariables[] = {"MallocStackLogging", "MallocStackLoggingNoCompact", "MallocLogFile",
                                           "OAAllocationStatisticsOutputMask"};
  for (const char* name : kVariables) {
    if (plat::alloc::EnvironmentValue(name) != nullptr) return true;
  }
  return false;
}

int enable_memory_logging(const char* root_dir, const char* log_dir) {
  memdb::SetErrCode(0);
  if (!logger_internal_init()) return kTvkZarnErrorThread;
  if (is_analysis_tool_running()) return kTvkZarnErrorAnalysisTool;
  if (!plat::alloc::HookLibraryLoaded()) {
    __malloc_printf("allocator hook library %s is not preloaded", plat::alloc::kHookLibraryName);
    return kTvkZarnErrorNoHookLibrary;
  }
  if (!shared_memory_pool_file_init(root_dir)) return kTvkZarnErrorStackFrames;

  // From here on every failure closes what was opened before it.
  auto fail = [](int code) {
    CloseDatabases();
    FreeBuffers();
    return code != 0 ? code : kTvkZarnErrorNoBuffers;
  };
  s_allocation_db = allocation_event_db_open_or_create(log_dir);
  if (s_allocation_db == nullptr) return fail(memdb::ErrCode() != 0 ? memdb::ErrCode() : kTvkZarnErrorAllocations);
  if (dump_call_stacks == 1) {
    s_stack_frames_db = stack_frames_db_open_or_create(log_dir);
    if (s_stack_frames_db == nullptr) return fail(memdb::ErrCode() != 0 ? memdb::ErrCode() : kTvkZarnErrorStackFrames);
  }
  s_image_db = prepare_dyld_image_logger(log_dir);
  if (s_image_db == nullptr) return fail(memdb::ErrCode() != 0 ? memdb::ErrCode() : kTvkZarnErrorImages);
  thread_stack_set_app_range_reader(&AppRange);
  s_object_type_db = prepare_object_event_logger(log_dir);
  if (s_object_type_db == nullptr) return fail(memdb::ErrCode() != 0 ? memdb::ErrCode() : kTvkZarnErrorObjectTypes);

  const int buffer_size = dump_call_stacks == 1 ? kTvkZarnBufferSizeWithStacks : kTvkZarnBufferSizeWithoutStacks;
  s_buffer_pool = memory_logging_event_buffer_pool_create(buffer_size, s_pool_buffer_count.load());
  s_buffer_list = memory_logging_event_buffer_list_create();
  if (s_buffer_pool != nullptr) s_buffer_pool->on_empty = &WakeWriter;
  if (s_buffer_pool == nullptr || s_buffer_list == nullptr) {
    __malloc_printf("event buffers could not be allocated");
    return fail(kTvkZarnErrorNoBuffers);
  }

  // The logger and the thread hook first: the hook does nothing until the
  // enabled flag is set, so a failure below can still take them away.
  if (!plat::alloc::SetLogger(&__memory_event_callback)) return fail(kTvkZarnErrorNoHookLibrary);
  s_main_thread_id = current_thread_info_for_logging();
  if (memory_logging_pthread_introspection_hook_install() != 0) {
    (void)plat::alloc::SetLogger(nullptr);
    return fail(kTvkZarnErrorThread);
  }
  if (!plat::alloc::StartDetachedThread(&WritingThread, nullptr)) {
    __malloc_printf("create writing thread fail");
    memory_logging_pthread_introspection_hook_uninstall();
    (void)plat::alloc::SetLogger(nullptr);
    return fail(kTvkZarnErrorThread);
  }
  static const bool fork_handler = plat::threads::RunInChildAfterFork(&ForkedChild);
  (void)fork_handler;  // without it a forked child keeps logging into a copy nobody reads
  object_type_db_set_annotator(&AnnotateFromObjectTypes);
  memdb::SetDisableHandler(&DisableFromDatabase);
  s_logging_is_enable.store(1, std::memory_order_seq_cst);
  return 0;
}

void disable_memory_logging() {
  uint8_t expected = 1;
  if (!s_logging_is_enable.compare_exchange_strong(expected, 2, std::memory_order_seq_cst)) return;
  object_type_db_set_annotator(nullptr);
  (void)plat::alloc::SetLogger(nullptr);
  log_internal_without_this_thread(0);
  __malloc_printf("memory logging disabled due to previous errors\n");
}

bool memory_dump(tvk_zarn_dump_callback callback, const tvk_zarn_summary_report_param& param) {
  if (!Enabled()) {
    __malloc_printf("memory logging is disabled\n");
    return false;
  }
  DumpState& dump = Dump();
  plat::MutexLock lock(dump.mu);
  if (dump.callback != nullptr) {
    __malloc_printf("memory_dump_callback is not NULL\n");
    return false;
  }
  dump.param = param;
  dump.callback = callback;
  return true;
}

bool memory_logging_is_enabled() { return Enabled(); }
bool memory_logging_is_finished() { return s_finished.load(std::memory_order_acquire); }

void __memory_event_callback(uint32_t type, uintptr_t /*zone*/, uintptr_t arg1, uintptr_t arg2, uintptr_t result,
                             uint32_t frames_to_skip) {
  // A notice serves the event right after it, whatever that is. Its flag is
  // read alone: most events follow no notice, and a read of the whole record
  // right after the last event's one-byte store to it would wait for that
  // store to reach the cache.
  NoticedRelease noticed{0, 0, false};
  if (t_noticed_release.taken) {
    noticed = t_noticed_release;
    t_noticed_release.taken = false;
  }
  if ((type & kMappedFile) != 0) return;
  const uint32_t tag = type >> plat::alloc::kVmTagShift;
  if (tag >= 1 && tag <= 11) return;
  if (s_logging_is_enable.load(std::memory_order_relaxed) != 1) return;
  if (is_thread_ignoring_logging()) return;
  HookScope scope;
  if (!scope.active()) return;

  if (type == kReleaseNotice) {
    if (arg1 != 0) t_noticed_release = NoticedRelease{arg1, memory_logging_event_sequence(arg1), true};
    return;
  }
  if ((type & kHeapAllocation) != 0 && (type & kHeapRelease) != 0) {
    // A block that grew or shrank in place (result == old address) goes the
    // same way as one that moved: its record is replaced by one of the new
    // size, with the reallocation's stack.
    if (arg1 == 0) {
      type &= ~kHeapRelease;
      if ((type & kVmRelease) != 0) return;
      if (result == 0 || result == UINTPTR_MAX) return;
      RecordAllocation(type, arg2, result, frames_to_skip);
      return;
    }
    RecordRelease(kHeapRelease, arg1, noticed);
    if (!Enabled() || result == 0 || result == UINTPTR_MAX) return;
    RecordAllocation(kHeapAllocation, arg2, result, frames_to_skip);
    return;
  }
  if ((type & (kHeapRelease | kVmRelease)) != 0) {
    if (arg1 == 0) return;
    RecordRelease(type, arg1, noticed);
    return;
  }
  if ((type & (kHeapAllocation | kVmAllocation)) != 0) {
    if (result == 0 || result == UINTPTR_MAX) return;
    RecordAllocation(type, arg1, result, frames_to_skip);
  }
}

void __memory_event_update_object(uint64_t address, uint32_t type_id) {
  if (s_logging_is_enable.load(std::memory_order_relaxed) != 1 || is_thread_ignoring_logging()) return;
  HookScope scope;
  if (!scope.active()) return;
  tvk_zarn_memory_logging_event_buffer* buffer = CurrentEventBufferAndLock();
  if (buffer == nullptr) return;
  const uint32_t sequence = memory_logging_event_sequence(address);
  tvk_zarn_memory_logging_event* last = memory_logging_event_buffer_last_event(buffer);
  if (last != nullptr && last->event_type == EventType_Alloc && (last->type_flags & kHeapAllocation) != 0 &&
      last->address == address && memory_logging_event_sequence_follows(last->sequence, sequence)) {
    last->object_type = type_id;
    last->sequence = sequence;  // it stands for both events now
    memory_logging_event_buffer_unlock(buffer);
    return;
  }
  AppendHeaderEvent(buffer, address, type_id, 0, EventType_Update, sequence);
}

void memory_logging_set_delegate(const tvk_zarn_memory_logging_delegate& delegate) {
  s_report_error.store(delegate.report_error, std::memory_order_release);
  s_set_invalid.store(delegate.set_current_record_invalid, std::memory_order_release);
}

void report_error(int code) {
  if (auto fn = s_report_error.load(std::memory_order_acquire)) fn(code);
}

void set_memory_logging_invalid() {
  if (auto fn = s_set_invalid.load(std::memory_order_acquire)) fn();
}

tvk_zarn_memory_logging_counters memory_logging_counters() {
  return {s_applied.allocations.load(), s_applied.releases.load(), s_applied.annotations.load(),
          s_applied.stacks.load(), s_applied.buffers.load(),
          s_buffer_pool_waits.load(std::memory_order_relaxed), s_applied.superseded.load()};
}

void memory_logging_set_event_observer_for_testing(tvk_zarn_event_observer observer) {
  s_observer.store(observer, std::memory_order_release);
}

void memory_logging_set_pool_buffer_count_for_testing(int count) { s_pool_buffer_count.store(count); }

void memory_logging_hold_writer_for_testing(bool hold) {
  s_writer_hold.store(hold, std::memory_order_release);
  if (!hold) return;
  while (Enabled() && !s_writer_parked.load(std::memory_order_acquire)) plat::alloc::SleepMilliseconds(1);
}

void memory_logging_set_pass_hook_for_testing(void (*hook)()) { s_pass_hook.store(hook, std::memory_order_release); }
