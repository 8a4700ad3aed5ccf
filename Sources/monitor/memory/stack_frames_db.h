// The call stacks of one run in "stack_frames_entry.dat": a tree of
// (parent, return address) nodes shared between stacks. A stack id is the
// global index of the node of its innermost frame; unwinding follows the
// parent links to the outermost frame (parent 0).
//
// The file is a header page (its first 88 bytes the live header record)
// followed by bands of 0xFFFFF node slots (slot 0 unused); a band is an
// open-addressed table, a full band is left behind and a new one started.
// Nodes are 16 bytes {u64 return address; u64 parent index}, so a band is
// 16 MiB (see docs/allocation-logging.md). At most kMaxStackBands bands are
// made: at the limit the engine stops logging.
//
// An in-memory stack_hash_map turns the hook's 64-bit stack hash into the
// stack id, so a stack already entered is never entered again.
//
// Thread safety: none. The engine's writer thread alone adds stacks; the
// report over an earlier run's folder opens its own database.
#pragma once

#include <cstddef>
#include <cstdint>

#include "monitor/memory/stack_hash_map.h"

inline constexpr uint64_t kStackNodesPerBand = 0xFFFFF;
inline constexpr uint64_t kStackProbeStep = 22310;
inline constexpr uint64_t kStackBandBytes = (kStackNodesPerBand + 1) * 16;
inline constexpr uint64_t kMaxStackBands = 256;
inline constexpr uint32_t kMaxStackFrames = 48;

// The live header record at the start of the file (88 bytes).
struct backtrace_uniquing_table {
  int32_t fd;
  int32_t unused;
  uint64_t file_size;
  uint64_t nodes_per_band;
  uint64_t probe_step;
  uint64_t band_count;
  uint64_t nodes_used;
  uint64_t frames_entered;
  uint64_t header_bytes;
  void* current_band;
  uint64_t read_band_index;
  void* read_band;
};
static_assert(sizeof(backtrace_uniquing_table) == 88);

struct tvk_zarn_stack_frames_db;

// Opens (reusing a file of whole bands) or creates "stack_frames_entry.dat"
// in `folder`: the database, or nullptr with err_code 50-53.
tvk_zarn_stack_frames_db* stack_frames_db_open_or_create(const char* folder);
void stack_frames_db_close(tvk_zarn_stack_frames_db* db);

// The stack id of (frames, count, hash): the known id of the hash, or the
// frames (innermost first) entered now. 0 when the stack has no frames or
// cannot be entered.
uint32_t stack_frames_db_add_stack(tvk_zarn_stack_frames_db* db, const uint64_t* frames, uint32_t count,
                                   uint64_t hash);
void stack_frames_db_check_stack(tvk_zarn_stack_frames_db* db, const uint64_t* frames, uint32_t count,
                                 uint64_t hash);
// Writes at most `maximum` return addresses of the stack, innermost first;
// *out_count receives how many.
void stack_frames_db_unwind_stack(tvk_zarn_stack_frames_db* db, uint32_t stack_identifier, uint64_t* out,
                                  uint32_t* out_count, uint32_t maximum);

// The header record, for tests and diagnostics.
const backtrace_uniquing_table* stack_frames_db_table(const tvk_zarn_stack_frames_db* db);
// Lowers the band limit of this database (tests reach the limit without
// writing gigabytes).
void stack_frames_db_set_band_limit_for_testing(tvk_zarn_stack_frames_db* db, uint64_t bands);
