// Writes the input as the database files of a run and builds the summary
// report over them, as the next run does with the files of a killed run.
//
// Input: a sequence of pieces {u8 file; u32 offset; u32 file size; u16 n;
// n bytes}, all little-endian. `file` picks one of the run's files (modulo
// their number); the file is set to `file size` (0 keeps its size; sparse)
// and the n bytes are written at `offset`. A size or offset up to the
// file's cap below is taken as it is; a larger number picks one below the
// cap on a scale of powers of two (see Spread), so that inputs of a few
// pages are as common as inputs of many megabytes. Files no piece names
// are absent.
//
// The files live in memory (memory files, through the databases' file
// store), so an input costs no file system work.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// The run's files as memory files, by name (one folder). Each name keeps
// one memory file for the whole run of the harness: a file is made absent
// by emptying it (cutting it to size 0 frees its pages) and marking it so,
// and opening an absent file makes it present again, as creating it would.
// An input so costs no file creation or closing.
class MemoryFiles final : public memdb::FileStore {
 public:
  int Open(const char*, const char* name) override {
    File* file = Find(name);
    if (file == nullptr) {
      const int made = memfd_create(name, MFD_CLOEXEC);
      if (made < 0) return -1;
      files_.push_back(File{name, made, false});
      file = &files_.back();
    }
    file->present = true;
    const int fd = dup(file->fd);
    return fd >= 0 ? fd : -1;
  }
  int Remove(const char*, const char* name) override {
    File* file = Find(name);
    if (file == nullptr || !file->present) return -2;  // -ENOENT
    Empty(*file);
    return 0;
  }
  // The descriptor of `name`, made present when absent (the harness writes it).
  int Descriptor(const char* name) {
    const int fd = Open(nullptr, name);
    if (fd < 0) return -1;
    close(fd);
    return Find(name)->fd;
  }
  void Clear() {
    for (File& file : files_) {
      if (file.present) Empty(file);
    }
  }

 private:
  struct File {
    std::string name;
    int fd;
    bool present;
  };
  File* Find(const char* name) {
    for (File& file : files_) {
      if (file.name == name) return &file;
    }
    return nullptr;
  }
  static void Empty(File& file) {
    (void)!ftruncate(file.fd, 0);
    file.present = false;
  }
  std::vector<File> files_;
};

MemoryFiles& Files() {
  static MemoryFiles* files = [] {
    auto* made = new MemoryFiles();
    memdb::SetFileStoreForTesting(made);
    return made;
  }();
  return *files;
}

// `n` as a size or offset below `limit`: as it is when it is below, else
// n modulo `limit` shifted right by 0 to 31 bits (the top five bits of n).
// Every value below the limit stays reachable, but a random number, which
// is nearly always above a cap, makes a file of a few kilobytes about as
// often as one of a few megabytes. Read as plain modulo, nearly every
// random size or offset made a file of megabytes, and the reader's cost
// grows with the file: the harness then ran about a hundred inputs a
// second, most of them spent walking zero pages.
uint32_t Spread(uint32_t n, uint32_t limit) {
  if (n < limit) return n;
  return (n % limit) >> (n >> 27);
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
      if (file_size != 0) (void)!ftruncate(fd, Spread(file_size, kind.cap + 1));
      (void)!pwrite(fd, data, n, Spread(offset, kind.cap));
    }
    data += n;
    size -= n;
  }
  tvk_zarn_summary_report_param param;
  tvk_zarn_summary_report report = generate_summary_report("/run", param);
  if (report == nullptr || report->empty()) abort();  // the files open: a report is always made
  return 0;
}
