// Writes the input as the database files of a run and builds the summary
// report over them, as the next run does with the files of a killed run.
//
// Input: a sequence of pieces {u8 file; u32 offset; u32 file size; u16 n;
// n bytes}, all little-endian. `file` picks one of the run's files (modulo
// their number); the file is set to `file size` (at most 32 MiB, sparse;
// 0 keeps its size) and the n bytes are written at `offset`. Files no piece names are absent.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "monitor/memory/summary_report.h"
#include "monitor/memory/tvk_zarn_logger_internal.h"

namespace {

const char* const kFiles[] = {
    "allocation_events_key220.dat", "allocation_events_val220.dat", "allocation_events_key221.dat",
    "allocation_events_val221.dat", "stack_frames_entry.dat",       "object_types.dat",
    "image_infos.dat",
};
constexpr size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);
constexpr uint32_t kMaxFileSize = 32u << 20;

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/memory_files_fuzz_XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return folder;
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
  const std::string& folder = Folder();
  for (const char* name : kFiles) unlink((folder + "/" + name).c_str());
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
    std::string path = folder + "/" + kFiles[file % kFileCount];
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd >= 0) {
      // Failed calls leave the file as it is: still an input.
      if (file_size != 0) (void)!ftruncate(fd, file_size % (kMaxFileSize + 1));
      (void)!pwrite(fd, data, n, offset % kMaxFileSize);
      close(fd);
    }
    data += n;
    size -= n;
  }
  tvk_zarn_summary_report_param param;
  tvk_zarn_summary_report report = generate_summary_report(folder.c_str(), param);
  if (report == nullptr || report->empty()) abort();  // the folder exists: a report is always made
  return 0;
}
