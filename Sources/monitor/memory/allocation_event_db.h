// The live allocations of one run, on disk: one 16-byte record per live
// block or region (stack id, size, object type, type flags; flags 0 marks a
// free record), so the next run can read the set of a run that was killed.
//
// Files in the run's data folder:
//   "allocation_events_key220.dat"  16 KiB pages of the small-block table
//   "allocation_events_val220.dat"  small-block records, in 1 MiB chunks
//   "allocation_events_key221.dat"  splay-map header and nodes
//   "allocation_events_val221.dat"  splay-map records, one per node index
//
// Heap blocks of at most 128 bytes are found through an in-memory two-level
// table of 16 KiB pages (4096 slots of u32 record references, one slot per
// 16 bytes of address space); every other block or region is kept in the
// splay map under address >> 4. See docs/allocation-logging.md.
//
// Thread safety: none. The engine's writer thread is the only user of an
// open database; the report over an earlier run's folder opens its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/alloc/hook_abi.h"
#include "monitor/memory/splay_map.h"

struct tvk_zarn_allocation_event_db;

// Type flag bits of the allocator's events, as the hook reports them.
inline constexpr uint32_t kMemoryEventHeapAlloc = plat::alloc::kHeapAllocation;
inline constexpr uint32_t kMemoryEventHeapFree = plat::alloc::kHeapRelease;
inline constexpr uint32_t kMemoryEventVmAlloc = plat::alloc::kVmAllocation;
inline constexpr uint32_t kMemoryEventVmFree = plat::alloc::kVmRelease;

// Opens or creates the four files in `folder`: the database, or nullptr
// (err_code 40).
tvk_zarn_allocation_event_db* allocation_event_db_open_or_create(const char* folder);
void allocation_event_db_close(tvk_zarn_allocation_event_db* db);

void allocation_event_db_add(tvk_zarn_allocation_event_db* db, uint64_t address, uint32_t type_flags,
                             uint32_t object_type, uint32_t size, uint32_t stack_identifier);
void allocation_event_db_del(tvk_zarn_allocation_event_db* db, uint64_t address, uint32_t type_flags);
void allocation_event_db_update_object_type(tvk_zarn_allocation_event_db* db, uint64_t address,
                                            uint32_t object_type);
void allocation_event_db_update_object_type_and_stack_identifier(tvk_zarn_allocation_event_db* db, uint64_t address,
                                                                 uint32_t object_type, uint32_t stack_identifier);

// Calls visit(address, record) for every live record: first the small
// blocks (address 1: their record does not know it), then the others in
// ascending address order (address rounded down to 16).
using allocation_event_visitor = void (*)(void* context, uint64_t address, const tvk_zarn_allocation_event& event);
void allocation_event_db_enumerate(tvk_zarn_allocation_event_db* db, allocation_event_visitor visit, void* context);

template <typename Visit>
void allocation_event_db_enumerate(tvk_zarn_allocation_event_db* db, Visit&& visit) {
  allocation_event_db_enumerate(
      db,
      [](void* context, uint64_t address, const tvk_zarn_allocation_event& event) {
        (*static_cast<Visit*>(context))(address, event);
      },
      &visit);
}
