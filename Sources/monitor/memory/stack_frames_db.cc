/*
 * Stores a run's call stacks in a memory-mapped file as nodes that link a return address to its
 * caller's node, so stacks sharing outer frames share nodes. stack_frames_db_open_or_create maps
 * the header record and the last band for writing. stack_frames_db_add_stack asks the in-memory
 * hash map first; otherwise EnterStack enters the frames outermost first through EnterAddress,
 * calling AddBand whenever the probe path in the current band is full. Unwinding reads nodes
 * through ReadNode, which keeps one more band mapped, apart from the write band.
 */
#include "monitor/memory/stack_frames_db.h"

#include <string.h>

#include "Platform/system/file.h"
#include "Platform/system/mapped_file.h"
#include "monitor/memory/memory_db_support.h"

namespace raw = plat::file::raw;

// header_bytes is the page-rounded header area, the same value recorded in the table; band_limit
// starts at kMaxStackBands.
struct tvk_zarn_stack_frames_db {
  backtrace_uniquing_table* table;
  uint64_t header_bytes;
  stack_hash_map* map;
  uint64_t band_limit;
};

namespace {

struct stack_node {
  uint64_t address;  // 0 = empty slot
  uint64_t parent;   // global index of the parent, 0 = outermost frame
};
static_assert(sizeof(stack_node) == 16);

constexpr char kFileName[] = "stack_frames_entry.dat";

// The 88-byte record rounded up to whole pages, e.g. 4096 bytes with 4 KiB pages, so every band
// starts on a page boundary for mapping.
uint64_t HeaderBytes() {
  uint64_t page = raw::PageSize();
  return (page + sizeof(backtrace_uniquing_table) - 1) / page * page;
}

// Grows the file by one 16 MiB band and maps it as the write band; the old band is unmapped only
// after the new one is mapped, so a failure leaves the old band in use. At band_limit the engine
// is disabled instead.
bool AddBand(tvk_zarn_stack_frames_db* db) {
  backtrace_uniquing_table* table = db->table;
  if (table->band_count >= db->band_limit) {
    memdb::DisableEngine();
    memdb::Log("uniquing table band limit reached, bands: %llu", static_cast<unsigned long long>(table->band_count));
    return false;
  }
  uint64_t new_size = table->file_size + kStackBandBytes;
  void* band = memdb::GrowAndMap(table->fd, "uniquing table", new_size, table->file_size, kStackBandBytes);
  if (band == nullptr) return false;
  memdb::Unmap(table->current_band, table->current_band != nullptr ? kStackBandBytes : 0);
  table->current_band = band;
  table->band_count += 1;
  table->file_size = new_size;
  memdb::Log("uniquing table new file size: %llu", static_cast<unsigned long long>(new_size));
  return true;
}

// The slot of (parent, pc) in the current band, entering it when absent:
// 1..0xFFFFF, or 0 when the band is full along the probe sequence.
uint64_t EnterAddress(backtrace_uniquing_table* table, uint64_t parent, uint64_t pc) {
  auto* nodes = static_cast<stack_node*>(table->current_band);
  // Parent 0 and pc 0x1000 give 0x400 % 0xFFFFF + 1 = 1025. The step starts at 22 × 22310 + 1 =
  // 490821 and shrinks by 22310 per probe, down to 1 on the 23rd.
  uint64_t slot = ((parent << 4) ^ (pc >> 2)) % kStackNodesPerBand + 1;
  uint64_t step = 22 * kStackProbeStep + 1;
  for (int probe = 0; probe < 23; ++probe) {
    stack_node& node = nodes[slot];
    if (node.address == 0) {
      node = stack_node{pc, parent};
      table->nodes_used += 1;
      return slot;
    }
    // An equal pair means this frame under this parent was entered before, so the stacks share the
    // node.
    if (node.address == pc && node.parent == parent) return slot;
    slot += step;
    // Every step is below 0xFFFFF, so one subtraction keeps the slot in 1..0xFFFFF: 1000000 +
    // 490821 wraps to 442246.
    if (slot > kStackNodesPerBand) slot -= kStackNodesPerBand;
    step -= kStackProbeStep;
  }
  return 0;
}

// Frames come innermost first and are entered from the last, so each node's parent is its caller's
// node; zero frames are skipped. The id is band number × 0xFFFFF + slot: slot 1025 gives 1025 in
// the first band, 1049600 in the second.
uint32_t EnterStack(tvk_zarn_stack_frames_db* db, const uint64_t* frames, uint32_t count) {
  backtrace_uniquing_table* table = db->table;
  if (table->band_count == 0 || table->current_band == nullptr) return 0;
  uint64_t base = (table->band_count - 1) * kStackNodesPerBand;
  uint64_t parent = 0;
  for (uint32_t i = count; i-- > 0;) {
    uint64_t pc = frames[i];
    if (pc == 0) continue;
    uint64_t slot = EnterAddress(table, parent, pc);
    // A full probe path opens a new band and retries there; the parent may then point into an
    // older band, which ReadNode still maps.
    while (slot == 0) {
      if (!AddBand(db)) return 0;
      base += kStackNodesPerBand;
      slot = EnterAddress(table, parent, pc);
    }
    parent = base + slot;
  }
  // Zero frames that were skipped are counted here too.
  table->frames_entered += count;
  // Global indices stay below kMaxStackBands × 0xFFFFF < 2^32.
  return static_cast<uint32_t>(parent);
}

// The node of global index `index`, or nullptr (a band beyond the file's end
// or one that cannot be mapped).
const stack_node* ReadNode(tvk_zarn_stack_frames_db* db, uint64_t index) {
  backtrace_uniquing_table* table = db->table;
  if (index == 0) return nullptr;
  // The inverse of EnterStack's numbering: 1049600 gives band 1049599 / 0xFFFFF = 1 and slot 1025,
  // while 0xFFFFF stays in band 0 as its last slot.
  uint64_t band = (index - 1) / kStackNodesPerBand;
  // The whole band must lie within the file size the table records, so an index past the last band
  // is refused.
  if (table->file_size < db->header_bytes + (band + 1) * kStackBandBytes) {
    memdb::Log("get node fail, band_index: %llu, fs: %llu, index_pos: %u, num_nodes: %llu",
               static_cast<unsigned long long>(band), static_cast<unsigned long long>(table->file_size),
               static_cast<unsigned>(index), static_cast<unsigned long long>(table->nodes_used));
    return nullptr;
  }
  // One read band is cached; the returned pointer holds only until a node of another band is asked
  // for.
  if (table->read_band == nullptr || table->read_band_index != band) {
    memdb::Unmap(table->read_band, table->read_band != nullptr ? kStackBandBytes : 0);
    table->read_band = nullptr;
    void* mapped =
        memdb::MapShared(table->fd, db->header_bytes + band * kStackBandBytes, kStackBandBytes, false, nullptr);
    if (mapped == nullptr) return nullptr;
    table->read_band = mapped;
    table->read_band_index = band;
  }
  return &static_cast<const stack_node*>(table->read_band)[index - band * kStackNodesPerBand];
}

}  // namespace

tvk_zarn_stack_frames_db* stack_frames_db_open_or_create(const char* folder) {
  uint64_t header_bytes = HeaderBytes();
  int fd = memdb::OpenFile(folder, kFileName);
  if (fd < 0) {
    memdb::SetErrCode(50);
    memdb::Log("init uniquing table or index fail, %p, %p", nullptr, nullptr);
    return nullptr;
  }
  backtrace_uniquing_table* table = nullptr;
  int code = 0;
  uint64_t file_size = 0;
  int result = memdb::FileSize(fd, &file_size);
  if (result != 0) {
    code = 51;
  } else if (file_size > header_bytes && (file_size - header_bytes) % kStackBandBytes == 0) {
    int error = 0;
    table = static_cast<backtrace_uniquing_table*>(memdb::MapShared(fd, 0, header_bytes, true, &error));
    if (table == nullptr) {
      code = 53;
    } else {
      // Only the sizes are taken from the file; the rest is this process's.
      uint64_t bands = (file_size - header_bytes) / kStackBandBytes;
      table->fd = fd;
      table->file_size = file_size;
      table->nodes_per_band = kStackNodesPerBand;
      table->probe_step = kStackProbeStep;
      table->band_count = bands;
      table->header_bytes = header_bytes;
      table->read_band = nullptr;
      table->read_band_index = 0;
      // Only the last band is mapped for writing; earlier bands are reached through ReadNode
      // alone.
      table->current_band =
          memdb::MapShared(fd, file_size - kStackBandBytes, kStackBandBytes, true, nullptr);
      if (table->current_band == nullptr) {
        memdb::Unmap(table, header_bytes);
        table = nullptr;
        code = 53;
      }
    }
  } else {
    result = memdb::Truncate(fd, header_bytes);
    if (result != 0) {
      code = 52;
      memdb::Log("ftruncate fail, %s", memdb::ErrorText(result));
    } else {
      int error = 0;
      table = static_cast<backtrace_uniquing_table*>(memdb::MapShared(fd, 0, header_bytes, true, &error));
      if (table == nullptr) {
        code = 53;
        memdb::Log("fail to mmap, %s", memdb::ErrorText(error));
      } else {
        memset(table, 0, header_bytes);
        table->nodes_per_band = kStackNodesPerBand;
        table->probe_step = kStackProbeStep;
        table->fd = fd;
        table->file_size = header_bytes;
        table->header_bytes = header_bytes;
      }
    }
  }
  auto* db = static_cast<tvk_zarn_stack_frames_db*>(memdb::Calloc(1, sizeof(tvk_zarn_stack_frames_db)));
  if (db != nullptr) {
    db->table = table;
    db->header_bytes = header_bytes;
    db->band_limit = kMaxStackBands;
  }
  // A new table gets its first band here; failing that is error 52.
  if (table != nullptr && db != nullptr && table->band_count == 0 && !AddBand(db)) {
    memdb::Unmap(table, header_bytes);
    table = nullptr;
    db->table = nullptr;
    code = 52;
  }
  // With a table the descriptor stays in table->fd until stack_frames_db_close closes it.
  if (table == nullptr) raw::Close(fd);
  stack_hash_map* map = stack_hash_map::create();
  if (table == nullptr || map == nullptr || db == nullptr) {
    memdb::Log("init uniquing table or index fail, %p, %p", static_cast<void*>(table), static_cast<void*>(map));
    memdb::SetErrCode(code != 0 ? code : 50);
    if (map != nullptr) map->release();
    // The map field is left null so stack_frames_db_close releases no map.
    if (db != nullptr) db->map = nullptr;
    stack_frames_db_close(db);
    return nullptr;
  }
  db->map = map;
  return db;
}

void stack_frames_db_close(tvk_zarn_stack_frames_db* db) {
  if (db == nullptr) return;
  if (backtrace_uniquing_table* table = db->table) {
    // The descriptor is read from the header while it is still mapped.
    int fd = table->fd;
    memdb::Unmap(table->current_band, table->current_band != nullptr ? kStackBandBytes : 0);
    memdb::Unmap(table->read_band, table->read_band != nullptr ? kStackBandBytes : 0);
    memdb::Unmap(table, db->header_bytes);
    raw::Close(fd);
  }
  if (db->map != nullptr) db->map->release();
  memdb::Free(db);
}

uint32_t stack_frames_db_add_stack(tvk_zarn_stack_frames_db* db, const uint64_t* frames, uint32_t count,
                                   uint64_t hash) {
  if (db == nullptr) return 0;
  // A known hash answers without touching the file, so stacks with the same hash share one id.
  if (db->map->exist(hash)) return db->map->find();
  if (frames == nullptr || count == 0) return 0;
  uint32_t id = EnterStack(db, frames, count);
  // Only a nonzero id is remembered, so a stack that could not be entered is tried again next
  // time.
  if (id != 0) db->map->insert(hash, id);
  return id;
}

void stack_frames_db_check_stack(tvk_zarn_stack_frames_db* db, const uint64_t* frames, uint32_t count,
                                 uint64_t hash) {
  (void)stack_frames_db_add_stack(db, frames, count, hash);  // the id is known to the map from now on
}

void stack_frames_db_unwind_stack(tvk_zarn_stack_frames_db* db, uint32_t stack_identifier, uint64_t* out,
                                  uint32_t* out_count, uint32_t maximum) {
  // out_count is written even with a null database or buffer, then as 0.
  uint32_t written = 0;
  if (db != nullptr && out != nullptr) {
    const stack_node* node = ReadNode(db, stack_identifier);
    // At most `maximum` steps, so a cycle in a damaged file ends the walk.
    while (node != nullptr && written < maximum) {
      out[written++] = node->address;
      // Parent 0 marks the outermost frame.
      if (node->parent == 0) break;
      node = ReadNode(db, node->parent);
    }
  }
  if (out_count != nullptr) *out_count = written;
}

const backtrace_uniquing_table* stack_frames_db_table(const tvk_zarn_stack_frames_db* db) {
  return db != nullptr ? db->table : nullptr;
}

void stack_frames_db_set_band_limit_for_testing(tvk_zarn_stack_frames_db* db, uint64_t bands) {
  if (db != nullptr) db->band_limit = bands;
}
