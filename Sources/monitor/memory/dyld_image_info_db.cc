/*
 * Keeps one process-wide table of loaded images, built once on first use, filled by the loader's
 * add and remove callbacks and copied byte for byte into a shared file mapping after each
 * insertion or removal. StartTable builds the table and registers the callbacks, and
 * prepare_dyld_image_logger later attaches a file to it. Writers take the table's spin lock, while
 * Search and transform_frames read without it. dyld_image_info_db_open_or_create also reads an
 * earlier run's file into a separate heap table, which its caller releases through
 * dyld_image_info_db_close.
 */
#include "monitor/memory/dyld_image_info_db.h"

#include <string.h>

#include <atomic>
#include <string>

#include "Platform/foundation/path.h"
#include "Platform/loader/loader.h"
#include "Platform/system/bundle.h"
#include "Platform/system/file.h"
#include "Platform/system/mapped_file.h"
#include "monitor/memory/memory_db_support.h"
#include "monitor/memory/spin_wait.h"

namespace raw = plat::file::raw;

namespace {

constexpr char kImageInfosFileName[] = "image_infos.dat";
constexpr size_t kNameBufferBytes = 128;

// Process-wide state, made once by StartTable().
struct ImageState {
  // The compare-exchange from 0 to 1 picks the single thread that builds the table; every other
  // caller waits until the value reaches 2.
  std::atomic<int> started{0};  // 0 no, 1 starting, 2 done
  tvk_zarn_dyld_image_info_db* table = nullptr;
  char bundle_part[kNameBufferBytes] = {};
  char executable_part[kNameBufferBytes] = {};
  // app_start and app_end are both 0 until an application image is added, and add_image uses that
  // pair as the not-yet-set marker.
  std::atomic<uint64_t> app_start{0};
  std::atomic<uint64_t> app_end{0};
  char app_uuid[33] = {};
  std::atomic<bool> app_uuid_set{false};
};

ImageState& State() {
  static ImageState state;
  return state;
}

void Lock(tvk_zarn_dyld_image_info_db* db) {
  tvk_zarn_spin_wait wait;
  int expected = 0;
  // A failed compare-exchange writes the current value into expected, so it is reset to 0 before
  // each retry. The acquire on success pairs with the release store in Unlock.
  while (!__atomic_compare_exchange_n(&db->spin_lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    expected = 0;
    wait.pause();
  }
}
void Unlock(tvk_zarn_dyld_image_info_db* db) { __atomic_store_n(&db->spin_lock, 0, __ATOMIC_RELEASE); }

// With 4096-byte pages the 90,144-byte table needs 23 pages, a file of 94,208 bytes.
size_t ExpectedFileLength() { return raw::RoundUpToPage(sizeof(tvk_zarn_dyld_image_info_db)); }

void CopyCut(char* out, size_t length, const std::string& text) {
  // Keeps at most length - 1 bytes, so length must be at least 1. With length 128, a 200-byte path
  // keeps 127 bytes and a NUL.
  size_t n = text.size() < length - 1 ? text.size() : length - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

void FillBundleNames(ImageState& state) {
  std::string bundle = plat::MainBundlePath();
  std::string executable = plat::MainExecutablePath();
  if (bundle.empty() || executable.empty()) return;  // no bundle: no image is the application's
  // The trailing slash keeps the later strstr from treating "/apps/x" as lying inside the bundle
  // "/app".
  if (bundle.back() != '/') bundle.push_back('/');
  CopyCut(state.bundle_part, sizeof(state.bundle_part), bundle);
  CopyCut(state.executable_part, sizeof(state.executable_part), executable);
}

tvk_zarn_dyld_image_info_db* NewTable() {
  // Calloc leaves count at 0 and the mapping null, and fd -1 marks a table with no file.
  auto* db = static_cast<tvk_zarn_dyld_image_info_db*>(memdb::Calloc(1, sizeof(tvk_zarn_dyld_image_info_db)));
  if (db != nullptr) db->fd = -1;
  return db;
}

void StartTable() {
  ImageState& state = State();
  int expected = 0;
  if (state.started.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    FillBundleNames(state);
    state.table = NewTable();
    // The table and names are in place before the callbacks are registered, so any callback finds
    // state.table set.
    state.started.store(2, std::memory_order_release);
    if (state.table != nullptr) {
      plat::loader::RegisterAddImageCallback(&dyld_image_info_add_image);
      plat::loader::RegisterRemoveImageCallback(&dyld_image_info_remove_image);
    }
    return;
  }
  // Later callers spin here until the first has published the names and the table.
  while (state.started.load(std::memory_order_acquire) != 2) {
  }
}

void Save(tvk_zarn_dyld_image_info_db* db) {
  if (db->fd < 0 || db->mapping == nullptr) return;
  // The whole struct is copied, including fd, mapping and the spin lock word. The open path
  // therefore resets the lock and overwrites those fields when it reads a file back.
  memcpy(db->mapping, db, sizeof(*db));
  (void)raw::SyncMapping(db->mapping, static_cast<size_t>(db->file_length));  // best effort: the copy is in place
}

void UuidText(const uint8_t* id, size_t size, char out[33]) {
  static const char kHex[] = "0123456789abcdef";
  // Only the first 16 id bytes are used: a 20-byte build id gives 32 digits, an 8-byte id gives
  // 16, and size 0 gives an empty string.
  size_t n = size < 16 ? size : 16;
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[id[i] >> 4];
    out[2 * i + 1] = kHex[id[i] & 0xF];
  }
  out[2 * n] = '\0';
}

// The record of the image holding `address` (start <= address <= end), or
// nullptr.
const dyld_image_info_record* Search(const tvk_zarn_dyld_image_info_db* db, uint64_t address) {
  // A count beyond the array is treated as an empty table, so the search never indexes past
  // images.
  uint32_t count = db->count <= kMaxImageInfos ? db->count : 0;
  uint32_t low = 0;
  uint32_t high = count;
  // The binary search relies on the records being sorted by start and not overlapping.
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    const dyld_image_info_record& record = db->images[mid];
    if (address < record.start) {
      high = mid;
    } else if (address > record.end) {
      low = mid + 1;
    } else {
      return &record;
    }
  }
  return nullptr;
}

}  // namespace

void dyld_image_info_add_image(const void* header, intptr_t slide) {
  ImageState& state = State();
  tvk_zarn_dyld_image_info_db* db = state.table;
  if (db == nullptr || header == nullptr) return;
  std::optional<plat::loader::ElfFacts> facts = plat::loader::ReadElfFacts(header);
  if (!facts) return;
  dyld_image_info_record record{};
  UuidText(facts->build_id, facts->build_id != nullptr ? facts->build_id_size : 0, record.uuid);
  const char* path = plat::loader::PathForHeader(header);
  bool is_main = false;
  if (path != nullptr) {
    // The record starts zeroed, so copying at most sizeof - 1 bytes keeps a final NUL; names
    // longer than 29 bytes are cut.
    strncpy(record.name, plat::LastPathComponent(path), sizeof(record.name) - 1);
    is_main = state.executable_part[0] != '\0' && strcmp(path, state.executable_part) == 0;
    record.is_app = state.bundle_part[0] != '\0' && strstr(path, state.bundle_part) != nullptr ? 1 : 0;
  }
  // With text_vmaddr 0x1000, slide 0x7f0000000000 and text_size 0x2000, the range is
  // 0x7f0000001000 to 0x7f0000003000.
  record.start = facts->text_vmaddr + static_cast<uint64_t>(slide);
  record.end = record.start + facts->text_size;
  record.header = reinterpret_cast<uint64_t>(header);

  Lock(db);
  bool replaced = false;
  // A header already in the table is overwritten in its slot rather than added twice.
  for (uint32_t i = 0; i < db->count; ++i) {
    if (db->images[i].header == record.header) {
      db->images[i] = record;
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    // When all 1024 slots are in use, the new image is dropped.
    if (db->count >= kMaxImageInfos) {
      Unlock(db);
      return;
    }
    uint32_t at = 0;
    while (at < db->count && db->images[at].start <= record.start) ++at;
    memmove(&db->images[at + 1], &db->images[at], (db->count - at) * sizeof(dyld_image_info_record));
    db->images[at] = record;
    db->count += 1;
  }
  if (record.is_app) {
    uint64_t start = state.app_start.load(std::memory_order_relaxed);
    uint64_t end = state.app_end.load(std::memory_order_relaxed);
    if (start == 0 && end == 0) {
      start = record.start;
      end = record.end;
    } else {
      if (record.start < start) start = record.start;
      if (record.end > end) end = record.end;
    }
    state.app_start.store(start, std::memory_order_relaxed);
    state.app_end.store(end, std::memory_order_relaxed);
  }
  // Only the first main-executable image sets the UUID; later ones leave it as it is.
  if (is_main && !state.app_uuid_set.load(std::memory_order_acquire)) {
    memcpy(state.app_uuid, record.uuid, sizeof(state.app_uuid));
    state.app_uuid_set.store(true, std::memory_order_release);
  }
  if (!replaced) Save(db);
  Unlock(db);
}

void dyld_image_info_remove_image(const void* header, intptr_t /*slide*/) {
  tvk_zarn_dyld_image_info_db* db = State().table;
  if (db == nullptr) return;
  Lock(db);
  for (uint32_t i = 0; i < db->count; ++i) {
    if (db->images[i].header == reinterpret_cast<uint64_t>(header)) {
      // The records after the removed one shift down, and the freed last slot is zeroed so the
      // saved copy holds no stale record.
      memmove(&db->images[i], &db->images[i + 1], (db->count - i - 1) * sizeof(dyld_image_info_record));
      db->count -= 1;
      memset(&db->images[db->count], 0, sizeof(dyld_image_info_record));
      Save(db);
      break;
    }
  }
  Unlock(db);
}

const char* app_uuid(void) {
  StartTable();
  ImageState& state = State();
  return state.app_uuid_set.load(std::memory_order_acquire) ? state.app_uuid : "";
}

app_image_range app_image_info() {
  // Unlike app_uuid this does not start the table, so both values are 0 until an application image
  // has been added.
  ImageState& state = State();
  return app_image_range{state.app_start.load(std::memory_order_relaxed),
                         state.app_end.load(std::memory_order_relaxed)};
}

tvk_zarn_dyld_image_info_db* dyld_image_info_db_open_or_create(const char* folder) {
  int fd = memdb::OpenFile(folder, kImageInfosFileName);
  if (fd < 0) {
    memdb::SetErrCode(30);
    return nullptr;
  }
  uint64_t file_size = 0;
  if (memdb::FileSize(fd, &file_size) != 0) {
    memdb::SetErrCode(31);
    raw::Close(fd);
    return nullptr;
  }
  size_t length = ExpectedFileLength();
  tvk_zarn_dyld_image_info_db* db = NewTable();
  if (db == nullptr) {
    memdb::SetErrCode(33);
    raw::Close(fd);
    return nullptr;
  }
  // The file is reused only if its size matches the expected length exactly. Any other file is
  // truncated to 0 and then to length, so the mapping reads as zeros.
  bool reuse = file_size != 0 && file_size == length;
  if (!reuse && (memdb::Truncate(fd, 0) != 0 || memdb::Truncate(fd, length) != 0)) {  // the old bytes go
    memdb::SetErrCode(32);
    memdb::Free(db);
    raw::Close(fd);
    return nullptr;
  }
  void* mapping = memdb::MapShared(fd, 0, length, true, nullptr);
  if (mapping == nullptr) {
    memdb::SetErrCode(33);
    memdb::Free(db);
    raw::Close(fd);
    return nullptr;
  }
  if (reuse) {
    memcpy(db, mapping, sizeof(*db));
    // A run killed while holding the lock leaves 1 here, which would make the first Lock spin
    // forever.
    db->spin_lock = 0;
    if (db->count > kMaxImageInfos) {
      db->count = 0;
      memset(db->images, 0, sizeof(db->images));
    }
    // Names written by a killed run may lack their ends.
    for (uint32_t i = 0; i < db->count; ++i) {
      db->images[i].uuid[sizeof(db->images[i].uuid) - 1] = '\0';
      db->images[i].name[sizeof(db->images[i].name) - 1] = '\0';
    }
  } else {
    memset(db, 0, sizeof(*db));
  }
  // The fd and mapping copied from the file belong to the earlier process, so they are replaced
  // with this process's.
  db->fd = fd;
  db->file_length = static_cast<int32_t>(length);
  db->mapping = mapping;
  return db;
}

tvk_zarn_dyld_image_info_db* prepare_dyld_image_logger(const char* folder) {
  StartTable();
  ImageState& state = State();
  if (state.table == nullptr) {
    memdb::SetErrCode(33);
    return nullptr;
  }
  tvk_zarn_dyld_image_info_db* opened = dyld_image_info_db_open_or_create(folder);
  if (opened == nullptr) return nullptr;
  tvk_zarn_dyld_image_info_db* db = state.table;
  Lock(db);
  // The heap table from open_or_create only carries the new fd and mapping. Its contents are
  // dropped, and Save overwrites the file with the current in-memory table.
  if (db->fd >= 0) {  // an earlier file is let go
    memdb::Unmap(db->mapping, static_cast<size_t>(db->file_length));
    raw::Close(db->fd);
  }
  db->fd = opened->fd;
  db->file_length = opened->file_length;
  db->mapping = opened->mapping;
  Save(db);
  Unlock(db);
  memdb::Free(opened);
  return db;
}

void dyld_image_info_db_close(tvk_zarn_dyld_image_info_db* db) {
  if (db == nullptr) return;
  // The process table is never freed, only detached from its file under its lock; every other
  // table is freed.
  bool in_memory = db == State().table;
  if (in_memory) Lock(db);
  if (db->fd >= 0) {
    memdb::Unmap(db->mapping, static_cast<size_t>(db->file_length));
    raw::Close(db->fd);
  }
  db->fd = -1;
  db->file_length = 0;
  db->mapping = nullptr;
  if (in_memory) {
    Unlock(db);
    return;
  }
  memdb::Free(db);
}

void dyld_image_info_db_transform_frames(const tvk_zarn_dyld_image_info_db* db, const uint64_t* addresses,
                                         uint64_t* offsets, const char** uuids, const char** names,
                                         uint8_t* is_app, size_t count) {
  const dyld_image_info_record* previous = nullptr;
  // Walks from the last address to the first and reuses the previous match when the next address
  // falls in the same image. Each addresses[i] is read before offsets[i] is written, which is why
  // offsets may alias addresses.
  for (size_t i = count; i-- > 0;) {
    uint64_t address = addresses[i];
    const dyld_image_info_record* record = nullptr;
    if (previous != nullptr && previous->start <= address && address < previous->end) {
      record = previous;
    } else if (db != nullptr) {
      record = Search(db, address);
    }
    previous = record;
    // For address 0x7f0000001234 in an image starting at 0x7f0000001000, the offset is 0x234.
    if (offsets != nullptr) offsets[i] = record != nullptr ? address - record->start : 0;
    if (uuids != nullptr) uuids[i] = record != nullptr ? record->uuid : "";
    if (names != nullptr) names[i] = record != nullptr ? record->name : "";
    if (is_app != nullptr) is_app[i] = record != nullptr ? record->is_app : 0;
  }
}

void tvk_zarn_bundleHelperGetAppBundleName(char* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return;
  StartTable();
  // StartTable makes sure the names have been filled in; they stay empty when the bundle or
  // executable path is unknown.
  CopyCut(buffer, length, State().bundle_part);
}

void tvk_zarn_bundleHelperGetAppName(char* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return;
  StartTable();
  CopyCut(buffer, length, State().executable_part);
}
