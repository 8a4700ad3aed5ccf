// Writes the input as the database files of a run and builds the summary
// report over them, as the next run does with the files of a killed run.
//
// Input: a sequence of pieces {u8 file; u32 offset; u32 file size; u16 n;
// n bytes}, all little-endian. `file` picks one of the run's files (modulo
// their number); the file is set to `file size` (0 keeps its size; at most
// the file's cap below, sparse) and the n bytes are written at `offset`
// (modulo the cap). Files no piece names are absent.
//
// The files live in memory (memory files, through the databases' file
// store), so an input costs no file system work: the harness runs thousands
// of inputs a second rather than a few.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "monitor/memory/memory_db_support.h"
#include "monitor/memory/summary_report.h"

namespace {

struct FileKind {
  const char* name;
  uint32_t cap;  // largest size and offset an input may give the file
};
// Each file's cap leaves room for every path of its reader: a whole and a
// partial 1 MiB chunk of the allocation tables (the reader reads every
// record of them), a few growth steps of the splay map and the type tree,
// the image table's one size, and a header page with two 16 MiB bands of
// the stack frames file. A larger file only repeats those paths, at the
// cost of reading its pages.
constexpr uint32_t kKiB = 1u << 10;
constexpr uint32_t kMiB = 1u << 20;
const FileKind kFiles[] = {
    {"allocation_events_key220.dat", kMiB + 64 * kKiB}, {"allocation_events_val220.dat", kMiB + 64 * kKiB},
    {"allocation_events_key221.dat", 4 * kMiB},          {"allocation_events_val221.dat", 4 * kMiB},
    {"stack_frames_entry.dat", 32 * kMiB + 64 * kKiB},   {"object_types.dat", 2 * kMiB},
    {"image_infos.dat", 256 * kKiB},
};
constexpr size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);

// The run's files as memory files, by name (one folder).
class MemoryFiles final : public memdb::FileStore {
 public:
  int Open(const char*, const char* name) override {
    auto it = files_.find(name);
    if (it == files_.end()) {
      const int fd = memfd_create(name, MFD_CLOEXEC);
      if (fd < 0) return -1;
      it = files_.emplace(name, fd).first;
    }
    const int fd = dup(it->second);
    return fd >= 0 ? fd : -1;
  }
  int Remove(const char*, const char* name) override {
    auto it = files_.find(name);
    if (it == files_.end()) return -2;  // -ENOENT
    close(it->second);
    files_.erase(it);
    return 0;
  }
  // The descriptor of `name`, made when absent (the harness writes it).
  int Descriptor(const char* name) {
    const int fd = Open(nullptr, name);
    if (fd >= 0) close(fd);
    auto it = files_.find(name);
    return it == files_.end() ? -1 : it->second;
  }
  void Clear() {
    for (auto& [name, fd] : files_) close(fd);
    files_.clear();
  }

 private:
  std::map<std::string, int> files_;
};

MemoryFiles& Files() {
  static MemoryFiles* files = [] {
    auto* made = new MemoryFiles();
    memdb::SetFileStoreForTesting(made);
    return made;
  }();
  return *files;
}

template <typename T>
bool Take(const uint8_t*& data, size_t& size, T* out) {
  if (size < sizeof(T)) return false;
  memcpy(out, data, sizeof(T));
  data += sizeof(T);
  size -= sizeof(T);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryFiles& files = Files();
  files.Clear();
  for (;;) {
    uint8_t file = 0;
    uint32_t offset = 0;
    uint32_t file_size = 0;
    uint16_t n = 0;
    if (!Take(data, size, &file) || !Take(data, size, &offset) || !Take(data, size, &file_size) ||
        !Take(data, size, &n)) {
      break;
    }
    if (n > size) n = static_cast<uint16_t>(size);
    const FileKind& kind = kFiles[file % kFileCount];
    const int fd = files.Descriptor(kind.name);
    if (fd >= 0) {
      // Failed calls leave the file as it is: still an input.
      if (file_size != 0) (void)!ftruncate(fd, file_size % (kind.cap + 1));
      (void)!pwrite(fd, data, n, offset % kind.cap);
    }
    data += n;
    size -= n;
  }
  tvk_zarn_summary_report_param param;
  tvk_zarn_summary_report report = generate_summary_report("/run", param);
  if (report == nullptr || report->empty()) abort();  // the files open: a report is always made
  return 0;
}
