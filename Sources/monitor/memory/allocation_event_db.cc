#include "monitor/memory/allocation_event_db.h"

#include <errno.h>

#include <new>

#include "Platform/system/file.h"
#include "Platform/system/mapped_file.h"
#include "monitor/memory/memory_pool_file.h"

namespace raw = plat::file::raw;

namespace {

constexpr size_t kPageBytes = 16384;
constexpr uint32_t kSlotsPerPage = 4096;
// The small-block table: key = address >> 4, page number = key >> 12; the
// page number picks a directory entry (its top 16 bits) and a page slot in
// that entry's table (its low 16 bits). Addresses of 2^48 and above go to
// the splay map.
constexpr size_t kDirectoryEntries = 65536;
constexpr size_t kTableEntries = 65536;
constexpr uint64_t kPageTableAddressLimit = uint64_t{1} << 48;
constexpr size_t kChunkBytes = 1024 * 1024;
constexpr uint32_t kRecordsPerChunk = kChunkBytes / sizeof(tvk_zarn_allocation_event);
constexpr uint32_t kMaxSmallSize = 128;

tvk_zarn_allocation_event g_dummy_record;

}  // namespace

struct tvk_zarn_allocation_event_db {
  // Directory of page tables; a table holds the mapped 16 KiB pages.
  uint32_t** directory[kDirectoryEntries];
  size_t tables_made;  // directory entries in use
  memory_pool_file* key_pool;
  // Pages are cut from 1 MiB chunks of the key pool file, so a heap spread
  // over much address space costs one mapping per 64 pages, not per page.
  char* page_chunk_next;
  char* page_chunk_end;
  uint32_t free_chain;   // reference of the first free record, 0 = none
  uint32_t next_record;  // next record of the current chunk
  uint32_t chunk_end;    // end of the current chunk
  memory_pool_file* value_pool;
  // Base of each value chunk taken by this database; a record reference is
  // chunk × kRecordsPerChunk + index + 1.
  tvk_zarn_allocation_event** chunks;
  uint32_t chunk_count;
  uint32_t chunk_capacity;
  buffer_source_file* splay_keys;
  buffer_source_file* splay_values;
  tvk_zarn_splay_map_simple_key* splay_map;
};

namespace {

template <typename T, typename... Args>
T* Make(Args&&... args) {
  void* storage = memdb::Alloc(sizeof(T));
  return storage != nullptr ? new (storage) T(std::forward<Args>(args)...) : nullptr;
}

template <typename T>
void Destroy(T* object) {
  if (object == nullptr) return;
  object->~T();
  memdb::Free(object);
}

tvk_zarn_allocation_event* Record(tvk_zarn_allocation_event_db* db, uint32_t ref) {
  if (ref == 0) return nullptr;
  uint32_t chunk = (ref - 1) / kRecordsPerChunk;
  if (chunk >= db->chunk_count) return nullptr;
  return &db->chunks[chunk][(ref - 1) % kRecordsPerChunk];
}

bool allocation_event_db_realloc_val(tvk_zarn_allocation_event_db* db) {
  if (db->chunk_count == db->chunk_capacity) {
    uint32_t capacity = db->chunk_capacity == 0 ? 64 : db->chunk_capacity * 2;
    if (static_cast<uint64_t>(capacity) * kRecordsPerChunk >= UINT32_MAX) return false;
    void* grown = memdb::Realloc(db->chunks, capacity * sizeof(tvk_zarn_allocation_event*));
    if (grown == nullptr) return false;
    db->chunks = static_cast<tvk_zarn_allocation_event**>(grown);
    db->chunk_capacity = capacity;
  }
  // New bytes of the pool file: zero already, and left untouched until used.
  void* chunk = db->value_pool->malloc(kChunkBytes);
  if (chunk == nullptr) return false;
  db->chunks[db->chunk_count] = static_cast<tvk_zarn_allocation_event*>(chunk);
  db->next_record = db->chunk_count * kRecordsPerChunk + 1;
  db->chunk_end = db->next_record + kRecordsPerChunk;
  db->chunk_count += 1;
  return true;
}

// A reference to a fresh record, or 0 when none can be had.
uint32_t allocation_event_db_new_val(tvk_zarn_allocation_event_db* db) {
  if (db->free_chain != 0) {
    uint32_t ref = db->free_chain;
    tvk_zarn_allocation_event* record = Record(db, ref);
    if (record != nullptr) {
      db->free_chain = record->stack_identifier;  // the chain's link
      return ref;
    }
    db->free_chain = 0;
  }
  if (db->next_record == db->chunk_end && !allocation_event_db_realloc_val(db)) return 0;
  return db->next_record++;
}

void allocation_event_db_free_val(tvk_zarn_allocation_event_db* db, uint32_t ref) {
  tvk_zarn_allocation_event* record = Record(db, ref);
  if (record == nullptr) return;
  *record = tvk_zarn_allocation_event{db->free_chain, 0, 0, 0};
  db->free_chain = ref;
}

bool UsesPageTable(uint64_t address, uint32_t type_flags, uint32_t size) {
  return (type_flags & kMemoryEventHeapAlloc) != 0 && size <= kMaxSmallSize && address < kPageTableAddressLimit;
}

// The slot of `address` in the small-block table; nullptr when its page
// does not exist and `make` is false, or cannot be made.
uint32_t* Slot(tvk_zarn_allocation_event_db* db, uint64_t address, bool make) {
  if (address >= kPageTableAddressLimit) return nullptr;
  uint64_t key = address >> 4;
  uint64_t page_number = key / kSlotsPerPage;
  uint32_t**& table = db->directory[page_number / kTableEntries];
  if (table == nullptr) {
    if (!make) return nullptr;
    table = static_cast<uint32_t**>(memdb::Calloc(kTableEntries, sizeof(uint32_t*)));
    if (table == nullptr) return nullptr;
    ++db->tables_made;
  }
  uint32_t*& page = table[page_number % kTableEntries];
  if (page == nullptr) {
    if (!make) return nullptr;
    if (db->page_chunk_next == db->page_chunk_end) {
      void* chunk = db->key_pool->malloc(kChunkBytes);
      if (chunk == nullptr) return nullptr;
      db->page_chunk_next = static_cast<char*>(chunk);
      db->page_chunk_end = db->page_chunk_next + kChunkBytes;
    }
    void* fresh = db->page_chunk_next;  // never handed out before: zero
    db->page_chunk_next += kPageBytes;
    page = static_cast<uint32_t*>(fresh);
  }
  return &page[key % kSlotsPerPage];
}

}  // namespace

tvk_zarn_allocation_event_db* allocation_event_db_open_or_create(const char* folder) {
  // Half a megabyte of directory, nearly all of it never used.
  auto* db = static_cast<tvk_zarn_allocation_event_db*>(memdb::MapZeroed(sizeof(tvk_zarn_allocation_event_db)));
  if (db == nullptr) {
    memdb::SetErrCode(40);
    return nullptr;
  }
  db->key_pool = Make<memory_pool_file>(folder, "allocation_events_key220.dat");
  db->value_pool = Make<memory_pool_file>(folder, "allocation_events_val220.dat");
  bool ok = db->key_pool != nullptr && db->key_pool->is_open() && db->value_pool != nullptr &&
            db->value_pool->is_open();
  if (ok) {
    db->splay_keys = Make<buffer_source_file>(folder, "allocation_events_key221.dat");
    db->splay_values = Make<buffer_source_file>(folder, "allocation_events_val221.dat");
    ok = db->splay_keys != nullptr && !db->splay_keys->init_fail() && db->splay_values != nullptr &&
         !db->splay_values->init_fail();
  }
  if (ok) {
    db->splay_map = Make<tvk_zarn_splay_map_simple_key>(db->splay_keys, db->splay_values);
    ok = db->splay_map != nullptr && db->splay_map->valid();
  }
  if (!ok) {
    memdb::SetErrCode(40);
    allocation_event_db_close(db);
    return nullptr;
  }
  return db;
}

void allocation_event_db_close(tvk_zarn_allocation_event_db* db) {
  if (db == nullptr) return;
  size_t tables_left = db->tables_made;
  for (size_t d = 0; d < kDirectoryEntries && tables_left > 0; ++d) {
    uint32_t** table = db->directory[d];
    if (table == nullptr) continue;
    --tables_left;
    for (size_t t = 0; t < kTableEntries; ++t) memdb::Unmap(table[t], table[t] != nullptr ? kPageBytes : 0);
    memdb::Free(table);
  }
  // The pages not yet handed out of the last chunk.
  memdb::Unmap(db->page_chunk_next, static_cast<size_t>(db->page_chunk_end - db->page_chunk_next));
  for (uint32_t c = 0; c < db->chunk_count; ++c) memdb::Unmap(db->chunks[c], kChunkBytes);
  memdb::Free(db->chunks);
  Destroy(db->key_pool);
  Destroy(db->value_pool);
  Destroy(db->splay_map);
  Destroy(db->splay_keys);
  Destroy(db->splay_values);
  memdb::Unmap(db, sizeof(tvk_zarn_allocation_event_db));
}

void allocation_event_db_add(tvk_zarn_allocation_event_db* db, uint64_t address, uint32_t type_flags,
                             uint32_t object_type, uint32_t size, uint32_t stack_identifier) {
  if (db == nullptr) return;
  tvk_zarn_allocation_event value{stack_identifier, size, object_type, type_flags};
  if (UsesPageTable(address, type_flags, size)) {
    uint32_t* slot = Slot(db, address, true);
    if (slot == nullptr) return;  // no page: this one event is lost
    tvk_zarn_allocation_event* record = Record(db, *slot);
    if (record == nullptr) {
      uint32_t ref = allocation_event_db_new_val(db);
      record = ref != 0 ? Record(db, ref) : &g_dummy_record;
      *slot = ref;
    }
    *record = value;
    return;
  }
  (void)db->splay_map->insert(address >> 4, value);  // a map that cannot grow drops the event
}

void allocation_event_db_del(tvk_zarn_allocation_event_db* db, uint64_t address, uint32_t type_flags) {
  if (db == nullptr) return;
  if ((type_flags & kMemoryEventHeapFree) != 0) {
    uint32_t* slot = Slot(db, address, false);
    if (slot != nullptr && *slot != 0) {
      allocation_event_db_free_val(db, *slot);
      *slot = 0;
      return;
    }
  }
  db->splay_map->remove(address >> 4);
}

namespace {

tvk_zarn_allocation_event* Find(tvk_zarn_allocation_event_db* db, uint64_t address) {
  uint32_t* slot = Slot(db, address, false);
  tvk_zarn_allocation_event* record = slot != nullptr ? Record(db, *slot) : nullptr;
  return record != nullptr ? record : db->splay_map->find(address >> 4);
}

}  // namespace

void allocation_event_db_update_object_type_and_stack_identifier(tvk_zarn_allocation_event_db* db, uint64_t address,
                                                                 uint32_t object_type, uint32_t stack_identifier) {
  if (db == nullptr) return;
  tvk_zarn_allocation_event* record = Find(db, address);
  if (record == nullptr) return;
  record->object_type = object_type;
  record->stack_identifier = stack_identifier;
}

void allocation_event_db_update_object_type(tvk_zarn_allocation_event_db* db, uint64_t address,
                                            uint32_t object_type) {
  if (db == nullptr) return;
  tvk_zarn_allocation_event* record = Find(db, address);
  if (record != nullptr) record->object_type = object_type;
}

void allocation_event_db_enumerate(tvk_zarn_allocation_event_db* db, allocation_event_visitor visit, void* context) {
  if (db == nullptr || visit == nullptr) return;
  // Only the written parts of the record file are read: a hole (a chunk
  // taken but never filled, or the sparse file of a killed run) reads as
  // empty records, and reading it would only fault in zero pages.
  const int fd = db->value_pool->fd();
  const uint64_t length = db->value_pool->length();
  const uint64_t page = raw::PageSize();
  uint64_t offset = 0;
  while (offset < length) {
    uint64_t start = offset;
    uint64_t end = length;
    const int found = raw::NextWrittenRange(fd, offset, &start, &end);
    if (found == -ENXIO) break;  // nothing written from here on
    if (found != 0) {
      start = offset;  // unknown: the rest is read whole
      end = length;
    }
    start = start / page * page;
    end = end < length ? raw::RoundUpToPage(end) : length;
    if (start < offset) start = offset;
    if (end > length) end = length;
    if (end <= start) break;
    for (uint64_t at = start; at < end; at += kChunkBytes) {
      const size_t span = static_cast<size_t>(end - at < kChunkBytes ? end - at : kChunkBytes);
      void* chunk = memdb::MapShared(fd, at, span, false, nullptr);
      if (chunk == nullptr) continue;  // an unmappable chunk is skipped
      const auto* records = static_cast<const tvk_zarn_allocation_event*>(chunk);
      for (size_t i = 0; i < span / sizeof(tvk_zarn_allocation_event); ++i) {
        if (records[i].type_flags != 0) visit(context, 1, records[i]);
      }
      memdb::Unmap(chunk, span);
    }
    offset = end;
  }
  db->splay_map->inter_enumerate(
      [&](uint64_t key, const tvk_zarn_allocation_event& event) { visit(context, key << 4, event); });
}
