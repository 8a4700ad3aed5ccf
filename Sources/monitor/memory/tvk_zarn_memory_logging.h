// The allocation-logging engine: records every heap and virtual-memory
// allocation and release that the allocator hook reports, with the stack
// of each allocation, into the on-disk databases of one run, so that a
// later run can read the live allocations of a run that was killed.
//
// The hook (__memory_event_callback) writes compact events into the calling
// thread's event buffer (tvk_zarn_event_buffer.h); the writer thread
// "Memory Logging" takes the buffers and applies them to the databases; a
// requested dump runs on the thread "Memory Dumping". The engine runs at
// most once per process. On Linux the allocator hook exists only when the
// host preloads libtarvo_alloc_hook.so (Platform/alloc/alloc_hook.h).
//
// Thread safety: enable/disable/memory_dump may be called from any thread
// (enable once, by the thread that owns the plugin); the hook entry points
// run on every allocating thread. Buffers and control blocks are freed only
// by the writer's tear-down, after every thread has left the hook.
#pragma once

#include <cstddef>
#include <cstdint>

// Settings, set before enable_memory_logging.
extern int dump_call_stacks;               // 1: record call stacks
extern int tvk_zarn_skip_min_malloc_size;  // smaller blocks keep a stack only with an application frame
extern int tvk_zarn_skip_max_stack_depth;  // frames after the first searched for it
// The logging word of the thread that enabled the engine.
extern uint64_t s_main_thread_id;

// Codes answered by enable_memory_logging (and given to report_error).
enum : int {
  kTvkZarnErrorAnalysisTool = 10,
  kTvkZarnErrorThread = 11,
  kTvkZarnErrorNoBuffers = 12,       // the buffer pool or list could not be allocated
  kTvkZarnErrorNoHookLibrary = 13,   // libtarvo_alloc_hook.so is not preloaded
  kTvkZarnErrorCorrupted = 17,
  kTvkZarnErrorObjectTypes = 20,
  kTvkZarnErrorImages = 30,
  kTvkZarnErrorAllocations = 40,
  kTvkZarnErrorStackFrames = 50,     // also: a second enable in one process
};

// 0 on success, else one of the codes above; never 0 when logging is off
// afterwards. What a failed enable opened or installed is closed again.
int enable_memory_logging(const char* root_dir, const char* log_dir);
// No effect unless enabled; the writer finishes the tear-down.
void disable_memory_logging();
// True while the engine logs.
bool memory_logging_is_enabled();
// True once the writer has torn everything down after a disable.
bool memory_logging_is_finished();
bool is_analysis_tool_running();

// Asks for a summary report of the live allocations: when logging is on
// and no dump is pending, the parameters are copied, the writer builds the
// report over its open databases and the thread "Memory Dumping" hands
// the text to `callback`; answers true. Otherwise logs "memory_dump_callback
// is not NULL" (a dump is pending) or "memory logging is disabled" and
// answers false.
struct tvk_zarn_summary_report_param;
using tvk_zarn_dump_callback = void (*)(const char* report, size_t length);
bool memory_dump(tvk_zarn_dump_callback callback, const tvk_zarn_summary_report_param& param);

// Hook entry points (see hook_abi.h for the arguments).
void __memory_event_callback(uint32_t type, uintptr_t zone, uintptr_t arg1, uintptr_t arg2, uintptr_t result,
                             uint32_t frames_to_skip);
void __memory_event_update_object(uint64_t address, uint32_t type_id);

// The plugin that owns the engine: told about errors after enable and asked
// to drop its current record. Either may be null.
struct tvk_zarn_memory_logging_delegate {
  void (*report_error)(int code);
  void (*set_current_record_invalid)();
};
void memory_logging_set_delegate(const tvk_zarn_memory_logging_delegate& delegate);
void report_error(int code);
void set_memory_logging_invalid();

// What the writer applied so far (for tests and the benchmark).
struct tvk_zarn_memory_logging_counters {
  uint64_t allocations;    // kind 1 events applied
  uint64_t releases;       // kind 2
  uint64_t annotations;    // kind 3
  uint64_t stacks_only;    // kind 4
  uint64_t buffers;        // buffers read
  uint64_t pool_waits;     // times an allocating thread waited for a free buffer
  uint64_t superseded;     // events left out: a later event about their address was applied first
};
tvk_zarn_memory_logging_counters memory_logging_counters();

// One event as the writer applies it, for a test's observer (kind, address,
// size, type flags, object type as stored, frame count, stack hash). Called on the
// writer thread before the databases see the event.
using tvk_zarn_event_observer = void (*)(uint8_t kind, uint64_t address, uint32_t size, uint32_t type_flags,
                                         uint32_t object_type, uint8_t frames, uint64_t stack_hash);
void memory_logging_set_event_observer_for_testing(tvk_zarn_event_observer observer);

// The number of pool buffers the next enable makes (default 4096; 0 makes
// the pool fail, as when memory is short).
void memory_logging_set_pool_buffer_count_for_testing(int count);
// Tests only: while held, the writer takes no buffers; answers once the
// writer has stopped between two passes (at once when it is not running).
void memory_logging_hold_writer_for_testing(bool hold);
// Tests only: called on the writer thread in every pass, right after the
// pass took the list of buffers (null: none).
void memory_logging_set_pass_hook_for_testing(void (*hook)());
