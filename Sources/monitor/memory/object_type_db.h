// The object types of one run: id -> name in "object_types.dat" (a
// size-balanced tree by id, readable by the next run) and, in memory, a
// name key -> id index. Ids 1-91 are preloaded with the names of the
// virtual-memory tags ("Unkonw" for an unnamed tag); later ids are handed
// out from 92 in order of first use.
//
// File layout: a 16-byte header {u32 root; u32 free chain; u32 capacity;
// u32 count}, then `capacity` nodes of 76 bytes {object_type (64 bytes);
// u32 left; u32 right; u32 subtree size}.
//
// Thread safety: registering names (object_set_last_allocation_event_name
// and its object variant) may happen on any allocating thread: the
// database's spin lock covers both trees. Opening, closing and the
// report's reads happen on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct object_type {
  uint32_t type;
  char name[59];  // at most 58 characters, always terminated
  uint8_t is_nsobject;
};
static_assert(sizeof(object_type) == 64);

inline constexpr uint32_t kPreloadedObjectTypeCount = 91;

struct tvk_zarn_object_type_db;

// Opens "object_types.dat" in `folder` (a damaged or mis-sized file starts
// empty; an adopted file's names are cut to 58 characters and terminated):
// the database, or nullptr with err_code 20.
tvk_zarn_object_type_db* object_type_db_open_or_create(const char* folder);
// Opens the run's database, preloads the 91 names, makes it the current
// one and exchanges NSObject's "alloc" (nsobject_alloc_hook.h; undone by
// disable_object_event_logger); nullptr with err_code 20.
tvk_zarn_object_type_db* prepare_object_event_logger(const char* folder);
// The current database (nullptr when none).
tvk_zarn_object_type_db* current_object_type_db();
// Closes a database; closing the current one also undoes the exchange of
// "alloc" when it is still in force.
void object_type_db_close(tvk_zarn_object_type_db* db);

// The name of type `id`, or nullptr (also for 0 and ids never handed out).
const char* object_type_db_get_object_name(tvk_zarn_object_type_db* db, uint32_t id);
bool object_type_db_is_nsobject(tvk_zarn_object_type_db* db, uint32_t id);
uint32_t object_type_db_count(tvk_zarn_object_type_db* db);

// The 64-bit key of a name: h = h × 131 + c over its bytes (signed), then
// (h << 1) | 1.
uint64_t object_type_name_key(const char* name);

// Gives `block` the type named `name` (nullptr counts as "(no class)") in
// the current database, registering the name on first use, and tells the
// engine (see object_type_db_set_annotator). Answers the type id, 0 when
// there is no block, no current database or the name cannot be stored.
uint32_t object_set_last_allocation_event_name(const void* block, const char* name);
// The same for an object of a class: keyed by the address of the class's
// name string (one string per class), the is-object flag set.
uint32_t nsobject_set_last_allocation_event_name(const void* object, const char* class_name);

// The engine's annotation of a block with a type id.
using object_type_annotator = void (*)(uint64_t address, uint32_t type_id);
void object_type_db_set_annotator(object_type_annotator annotator);
