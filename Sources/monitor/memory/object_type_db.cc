/*
 * Keeps the run's object type names. A file-backed size-balanced tree maps each type id to a
 * 64-byte record, and an in-memory tree maps a 64-bit name key to the same id. Both trees grow by
 * one node per new name under a spin lock, so the index's node number and the id agree.
 * prepare_object_event_logger opens the database, preloads the tag names, publishes it as current
 * and exchanges NSObject's alloc. From then on each alloc, or a direct call, registers its name on
 * first use and passes the block and id to the installed annotator. Closing the current database
 * clears it and ends the exchange.
 */
#include "monitor/memory/object_type_db.h"

#include <string.h>

#include <atomic>
#include <new>

#include "monitor/memory/buffer_source.h"
#include "monitor/memory/memory_db_support.h"
#include "monitor/memory/nsobject_alloc_hook.h"
#include "monitor/memory/sb_tree.h"
#include "monitor/memory/spin_wait.h"

namespace {

struct name_key {
  uint64_t key;
};

uint64_t KeyOfName(const name_key& value) { return value.key; }
uint32_t KeyOfType(const object_type& value) { return value.type; }

using type_tree = tvk_zarn_sb_tree<object_type, uint32_t, &KeyOfType>;
using name_index = tvk_zarn_sb_tree<name_key, uint64_t, &KeyOfName>;
// Pins the file layout: a 64-byte record plus three 32-bit links gives 76 bytes per node.
static_assert(sizeof(type_tree::node) == 76);

// The number of nodes added each time a tree fills.
constexpr uint32_t kTreeGrowth = 1024;

// A name's position in the table gives its preloaded id: index i becomes id i + 1 on a tree that
// started empty.
const char* const kPreloadedNames[kPreloadedObjectTypeCount] = {
    "VM_MEMORY_MALLOC", "VM_MEMORY_MALLOC_SMALL", "VM_MEMORY_MALLOC_LARGE", "VM_MEMORY_MALLOC_HUGE",
    "VM_MEMORY_SBRK", "VM_MEMORY_REALLOC", "VM_MEMORY_MALLOC_TINY", "VM_MEMORY_MALLOC_LARGE_REUSABLE",
    "VM_MEMORY_MALLOC_LARGE_REUSED", "VM_MEMORY_ANALYSIS_TOOL", "VM_MEMORY_MALLOC_NANO",
    // 12-19
    "Unkonw", "Unkonw", "Unkonw", "Unkonw", "Unkonw", "Unkonw", "Unkonw", "Unkonw",
    "VM_MEMORY_MACH_MSG", "VM_MEMORY_IOKIT",
    // 22-29
    "Unkonw", "Unkonw", "Unkonw", "Unkonw", "Unkonw", "Unkonw", "Unkonw", "Unkonw",
    "VM_MEMORY_STACK", "VM_MEMORY_GUARD", "VM_MEMORY_SHARED_PMAP", "VM_MEMORY_DYLIB", "VM_MEMORY_OBJC_DISPATCHERS",
    "VM_MEMORY_UNSHARED_PMAP",
    // 36-39
    "Unkonw", "Unkonw", "Unkonw", "Unkonw",
    "AppKit", "Foundation", "CoreGraphics", "CoreServices", "Java", "CoreData", "CoreData ObjectIDs",
    // 47-49
    "Unkonw", "Unkonw", "Unkonw",
    "ATS", "CoreAnimation (LayerKit)", "CGImage", "TCMalloc", "CoreGraphics Data", "CoreGraphics Shared",
    "CoreGraphics FrameBuffers", "CoreGraphics BackingStores", "CoreGraphics XMalloc",
    // 59
    "Unkonw",
    "Dyld", "Dyld Malloc", "SQLite Page Cache", "JavaScript Core", "JavaScript Jit Executable Allocator",
    "JavaScript Jit Register file", "GLSL", "OpenCL", "CoreImage", "WebCore Purgeable Buffers", "ImageIO",
    "CoreProfile", "AssetSD", "OS Alloc Once", "LibDispatch", "Accelerate", "CoreUI", "CoreUI Image File",
    "Genealogy", "RawCamera", "CorpseInfo", "ASL", "Swift Runtime", "Swift MetaData", "DHMM",
    // 85
    "Unkonw",
    "SceneKit", "Skywalk", "IOSurface", "LibNetwork", "Audio", "VideoBitStream",
};

std::atomic<tvk_zarn_object_type_db*> g_current{nullptr};
std::atomic<object_type_annotator> g_annotator{nullptr};

class SpinLock {
 public:
  void lock() {
    // tvk_zarn_spin_wait paces the retries between failed attempts to take the flag.
    tvk_zarn_spin_wait wait;
    while (flag_.test_and_set(std::memory_order_acquire)) wait.pause();
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

template <typename T, typename... Args>
T* Make(Args&&... args) {
  void* storage = memdb::Alloc(sizeof(T));
  // Objects live in the engine's private allocator, and Make answers nullptr when that allocator
  // has no memory. Destroy runs the destructor and frees with the same allocator.
  return storage != nullptr ? new (storage) T(static_cast<Args&&>(args)...) : nullptr;
}

template <typename T>
void Destroy(T* object) {
  if (object == nullptr) return;
  object->~T();
  memdb::Free(object);
}

}  // namespace

struct tvk_zarn_object_type_db {
  // Guards both trees, since names may be registered from any allocating thread.
  SpinLock lock;
  buffer_source_memory* index_source = nullptr;
  buffer_source_file* type_source = nullptr;
  name_index* names = nullptr;
  type_tree* types = nullptr;
};

namespace {

// Registers (key, name) unless known: the type id, 0 when it cannot be stored.
uint32_t Register(tvk_zarn_object_type_db* db, uint64_t key, const char* name, uint8_t is_object) {
  db->lock.lock();
  // The lock spans both the lookup and the insert, so two threads registering one new key cannot
  // both add it.
  uint32_t id = db->names->find(key);
  if (id == 0) {
    // Ids follow the type count: with 91 entries, the next new name gets 92. The type tree is
    // keyed by this id.
    id = db->types->count() + 1;
    object_type value{};
    value.type = id;
    // value is zeroed first and strncpy copies at most 58 bytes, so the last byte stays the
    // terminator and longer names are cut.
    strncpy(value.name, name, sizeof(value.name) - 1);
    value.is_nsobject = is_object;
    // The name index's node number is the id: both trees grow together.
    uint32_t index_node = db->names->insert(name_key{key});
    if (index_node == 0 || db->types->insert(value) == 0) id = 0;
  }
  db->lock.unlock();
  return id;
}

uint32_t SetName(const void* block, uint64_t key, const char* name, uint8_t is_object) {
  if (block == nullptr) return 0;
  tvk_zarn_object_type_db* db = g_current.load(std::memory_order_acquire);
  if (db == nullptr) return 0;
  uint32_t id = Register(db, key, name, is_object);
  if (id == 0) return 0;  // the block keeps its earlier type
  // The annotator runs outside the lock, after the id has been stored.
  object_type_annotator annotate = g_annotator.load(std::memory_order_acquire);
  if (annotate != nullptr) annotate(reinterpret_cast<uint64_t>(block), id);
  return id;
}

}  // namespace

uint64_t object_type_name_key(const char* name) {
  uint64_t h = 0;
  for (const char* at = name; *at != '\0'; ++at) {
    // Each byte goes through signed char, so bytes from 0x80 up add negative amounts, wrapping
    // modulo 2^64. Example: "AB" gives h = 65 × 131 + 66 = 8581, so the key is 17163.
    h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*at)));
  }
  // Shifted before the low bit is set, so names that differ only in that
  // bit of the hash ("Type0", "Type1") keep different keys; odd keys never
  // meet the (aligned) class-name addresses of the object variant.
  return (h << 1) | 1;
}

tvk_zarn_object_type_db* object_type_db_open_or_create(const char* folder) {
  auto* db = Make<tvk_zarn_object_type_db>();
  if (db == nullptr) {
    memdb::SetErrCode(20);
    return nullptr;
  }
  // The name index lives only in memory and starts empty each run; the type records come from the
  // file, which may be adopted.
  db->index_source = Make<buffer_source_memory>();
  db->type_source = Make<buffer_source_file>(folder, "object_types.dat");
  if (db->index_source == nullptr || db->type_source == nullptr || db->type_source->init_fail()) {
    memdb::SetErrCode(20);
    object_type_db_close(db);
    return nullptr;
  }
  db->types = Make<type_tree>(kTreeGrowth, db->type_source);
  db->names = Make<name_index>(kTreeGrowth, db->index_source);
  if (db->types == nullptr || db->names == nullptr || !db->types->valid() || !db->names->valid()) {
    memdb::SetErrCode(20);
    object_type_db_close(db);
    return nullptr;
  }
  // A file written by a killed run (or damaged) may hold names without
  // their end: every name in the tree is cut at its last byte before anyone
  // reads it (a tree that started empty has none). Nodes outside the tree
  // are never read: an insert writes a node whole before linking it.
  if (db->types->adopted()) {
    db->types->for_each_value([](object_type& value) {
      if (value.name[sizeof(value.name) - 1] != '\0') value.name[sizeof(value.name) - 1] = '\0';
    });
  }
  return db;
}

tvk_zarn_object_type_db* prepare_object_event_logger(const char* folder) {
  tvk_zarn_object_type_db* db = object_type_db_open_or_create(folder);
  if (db == nullptr) return nullptr;
  for (uint32_t i = 0; i < kPreloadedObjectTypeCount; ++i) {
    const char* name = kPreloadedNames[i];
    object_type value{};
    // Each name takes id count() + 1, so on a tree that started empty the table gives ids 1 to 91.
    // Any failed insert closes the database with err_code 20.
    value.type = db->types->count() + 1;
    strncpy(value.name, name, sizeof(value.name) - 1);
    if (db->names->insert(name_key{object_type_name_key(name)}) == 0 || db->types->insert(value) == 0) {
      memdb::SetErrCode(20);
      object_type_db_close(db);
      return nullptr;
    }
  }
  // The database is published before the exchange, so the hooked alloc already finds it. The
  // exchange is made only when it is not in force, because each call toggles it.
  g_current.store(db, std::memory_order_release);
  if (!object_event_logger_alloc_exchanged()) tvk_zarn_nsobject_hook_alloc_method();
  return db;
}

tvk_zarn_object_type_db* current_object_type_db() { return g_current.load(std::memory_order_acquire); }

void object_type_db_close(tvk_zarn_object_type_db* db) {
  if (db == nullptr) return;
  tvk_zarn_object_type_db* expected = db;
  // Only the current database is cleared; closing any other one leaves the current database and
  // the exchange alone.
  if (g_current.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
    // Closing the current database (the writer's tear-down, or a failed
    // enable rolling back) also ends the exchange of "alloc" when disable
    // has not yet.
    disable_object_event_logger();
  }
  // The trees are destroyed before their sources, whose buffers they use.
  Destroy(db->types);
  Destroy(db->names);
  Destroy(db->type_source);
  Destroy(db->index_source);
  Destroy(db);
}

const char* object_type_db_get_object_name(tvk_zarn_object_type_db* db, uint32_t id) {
  if (db == nullptr || id == 0) return nullptr;
  // find answers 0 for an unknown id, and value_at(0) answers nullptr.
  const object_type* value = db->types->value_at(db->types->find(id));
  return value != nullptr ? value->name : nullptr;
}

bool object_type_db_is_nsobject(tvk_zarn_object_type_db* db, uint32_t id) {
  if (db == nullptr || id == 0) return false;
  const object_type* value = db->types->value_at(db->types->find(id));
  return value != nullptr && value->is_nsobject != 0;
}

uint32_t object_type_db_count(tvk_zarn_object_type_db* db) { return db != nullptr ? db->types->count() : 0; }

uint32_t object_set_last_allocation_event_name(const void* block, const char* name) {
  const char* text = name != nullptr ? name : "(no class)";
  return SetName(block, object_type_name_key(text), text, 0);
}

uint32_t nsobject_set_last_allocation_event_name(const void* object, const char* class_name) {
  if (class_name == nullptr) return object_set_last_allocation_event_name(object, nullptr);
  // Keying by address gives two name strings with the same text separate ids. A null class name
  // falls back to the plain variant, with "(no class)" and the flag clear.
  return SetName(object, reinterpret_cast<uint64_t>(class_name), class_name, 1);
}

void object_type_db_set_annotator(object_type_annotator annotator) {
  // Release pairs with SetName's acquire load, so a thread that sees the new annotator also sees
  // what was written before it was set.
  g_annotator.store(annotator, std::memory_order_release);
}
