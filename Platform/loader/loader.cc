#include "Platform/loader/loader.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/thread_annotations.h"

namespace tarvo::plat::loader {
namespace {

struct State {
  plat::Mutex mu;
  std::set<std::string, std::less<>> interned GUARDED_BY(mu);
  std::vector<Image> known GUARDED_BY(mu);
  // The path of each image in `known`, by header: what PathForHeader()
  // answers in one look, however many images there are.
  std::unordered_map<const void*, const char*> known_paths GUARDED_BY(mu);
  bool known_valid GUARDED_BY(mu) = false;
  unsigned long long adds GUARDED_BY(mu) = 0;
  unsigned long long subs GUARDED_BY(mu) = 0;
  std::vector<ImageCallback> add_callbacks GUARDED_BY(mu);
  std::vector<ImageCallback> remove_callbacks GUARDED_BY(mu);
  // What a scan needed last time, so the next one makes room at once (the
  // first scan finds out).
  size_t images_needed GUARDED_BY(mu) = 4;
  size_t name_bytes_needed GUARDED_BY(mu) = 256;
  // Serialises change reports so callbacks see adds and removes in order.
  plat::RecursiveMutex report_mu;
};

State& TheState() {
  static plat::NoDestructor<State> s;
  return *s;
}

// A path seen before costs a lookup, not a copy.
const char* Intern(State& s, std::string_view path) REQUIRES(s.mu) {
  auto found = s.interned.find(path);
  if (found == s.interned.end()) found = s.interned.emplace(path).first;
  return found->c_str();
}

// What ImageContaining() needs in a signal handler, made before any scan
// (outside the loader's lock): the main executable's path in a fixed
// buffer, and glibc's lock-free image lookup, found by name at run time (it
// came with glibc 2.35; the library does not require that version for it).
using FindObjectFn = int (*)(void*, dl_find_object*);
struct Prepared {
  char executable[PATH_MAX] = {};
  FindObjectFn find_object = nullptr;
  Prepared() {
    const ssize_t n = readlink("/proc/self/exe", executable, sizeof executable - 1);
    executable[n > 0 ? n : 0] = '\0';
    find_object = reinterpret_cast<FindObjectFn>(dlsym(RTLD_DEFAULT, "_dl_find_object"));
  }
};
const Prepared& ThePrepared() {
  static const plat::NoDestructor<Prepared> prepared;
  return *prepared;
}
const char* ExecutablePath() { return ThePrepared().executable; }

// One scan of the loader's list. The loader calls CollectImage while it
// holds its lock, so the callback allocates nothing: it fills room made
// before the scan, and when that was too small it only counts, and the scan
// is made again with more room (an allocation there could wait for a lock
// that a thread waiting for the loader's lock holds).
struct RawImage {
  const void* header;
  intptr_t slide;
  size_t name_at;  // into Scan::names; kExecutableName for the main executable
};
constexpr size_t kExecutableName = static_cast<size_t>(-1);

struct Scan {
  std::vector<RawImage> images;  // capacity made before the scan
  std::vector<char> names;       // size made before the scan
  size_t image_count = 0;
  size_t name_bytes = 0;
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  const char* path(const RawImage& raw) const {
    return raw.name_at == kExecutableName ? ExecutablePath() : names.data() + raw.name_at;
  }
};

int CollectImage(dl_phdr_info* info, size_t, void* data) {
  auto* scan = static_cast<Scan*>(data);
  scan->adds = info->dlpi_adds;
  scan->subs = info->dlpi_subs;
  const void* header = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
      header = reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr);
      break;
    }
  }
  if (!header) return 0;
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  size_t name_at = kExecutableName;
  if (name[0] == '\0') {
    // Only the main executable is reported without a name (besides the
    // vDSO, which has a name but no file).
    if (scan->image_count != 0) return 0;
  } else if (strchr(name, '/') == nullptr) {
    return 0;  // the vDSO ("linux-vdso.so.1") has no file
  } else {
    const size_t length = strlen(name) + 1;
    name_at = scan->name_bytes;
    if (scan->name_bytes + length <= scan->names.size()) memcpy(scan->names.data() + name_at, name, length);
    scan->name_bytes += length;
  }
  if (scan->image_count < scan->images.capacity()) {
    scan->images.push_back({header, static_cast<intptr_t>(info->dlpi_addr), name_at});  // within the capacity made
  }
  ++scan->image_count;
  return 0;
}

Scan ScanImages() {
  State& s = TheState();
  (void)ExecutablePath();  // read before the loader's lock is taken
  size_t images = 0;
  size_t name_bytes = 0;
  {
    plat::MutexLock lock(s.mu);
    images = s.images_needed;
    name_bytes = s.name_bytes_needed;
  }
  while (true) {
    Scan scan;
    scan.images.reserve(images);
    scan.names.resize(name_bytes);
    dl_iterate_phdr(CollectImage, &scan);
    if (scan.image_count <= scan.images.capacity() && scan.name_bytes <= scan.names.size()) {
      plat::MutexLock lock(s.mu);
      s.images_needed = std::max(s.images_needed, scan.image_count + 8);
      s.name_bytes_needed = std::max(s.name_bytes_needed, scan.name_bytes + 512);
      return scan;
    }
    // Images were loaded meanwhile: room for them and a few more.
    images = scan.image_count + 8;
    name_bytes = scan.name_bytes + 512;
  }
}

// The loader's add and remove counters, without a full scan.
struct Counters {
  unsigned long long adds = 0;
  unsigned long long subs = 0;
};

int ReadCounters(dl_phdr_info* info, size_t, void* data) {
  auto* counters = static_cast<Counters*>(data);
  counters->adds = info->dlpi_adds;
  counters->subs = info->dlpi_subs;
  return 1;  // the first image is enough
}

Counters LoaderCounters() {
  Counters counters;
  dl_iterate_phdr(ReadCounters, &counters);
  return counters;
}

std::vector<Image> Intern(State& s, const Scan& scan) REQUIRES(s.mu) {
  std::vector<Image> out;
  out.reserve(scan.images.size());
  for (const auto& r : scan.images) out.push_back({r.header, r.slide, Intern(s, scan.path(r))});
  return out;
}

using PathIndex = std::unordered_map<const void*, const char*>;

PathIndex PathsByHeader(const std::vector<Image>& images) {
  PathIndex index;
  index.reserve(images.size());
  for (const auto& img : images) index.emplace(img.header, img.path);
  return index;
}

// Whether `index` has `image`: the same header with the same (interned) path.
bool Holds(const PathIndex& index, const Image& image) {
  const auto found = index.find(image.header);
  return found != index.end() && found->second == image.path;
}

// Compares the loader's list with the last one seen and reports the changes.
// Unless `force`, nothing is scanned while the loader's counters stand where
// the last scan left them.
void ReportChanges(bool force) {
  State& s = TheState();
  plat::RecursiveMutexLock report(s.report_mu);
  if (!force) {
    const Counters now = LoaderCounters();
    plat::MutexLock lock(s.mu);
    if (s.known_valid && now.adds == s.adds && now.subs == s.subs) return;
  }
  std::vector<Image> added, removed;
  std::vector<ImageCallback> add_cbs, remove_cbs;
  {
    Scan scan = ScanImages();
    plat::MutexLock lock(s.mu);
    if (!force && s.known_valid && scan.adds == s.adds && scan.subs == s.subs) return;
    std::vector<Image> now = Intern(s, scan);
    PathIndex now_paths = PathsByHeader(now);
    // Interned paths: the same text is the same pointer.
    for (const auto& img : now) {
      if (!Holds(s.known_paths, img)) added.push_back(img);
    }
    for (const auto& img : s.known) {
      if (!Holds(now_paths, img)) removed.push_back(img);
    }
    s.known = std::move(now);
    s.known_paths = std::move(now_paths);
    s.known_valid = true;
    s.adds = scan.adds;
    s.subs = scan.subs;
    add_cbs = s.add_callbacks;
    remove_cbs = s.remove_callbacks;
  }
  for (const auto& img : removed)
    for (auto cb : remove_cbs) cb(img.header, img.slide);
  for (const auto& img : added)
    for (auto cb : add_cbs) cb(img.header, img.slide);
}

template <typename Ehdr, typename Phdr, typename Nhdr>
ElfFacts ReadFacts(const void* header) {
  ElfFacts f;
  const auto* eh = static_cast<const Ehdr*>(header);
  const auto* base = static_cast<const uint8_t*>(header);
  const auto* ph = reinterpret_cast<const Phdr*>(base + eh->e_phoff);
  f.machine = eh->e_machine;
  f.program_headers = ph;
  // The header sits at the start of the segment with file offset 0; the
  // image's bias is the header's address minus that segment's vaddr.
  uint64_t first_vaddr = 0;
  bool have_first = false;
  for (int i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD && ph[i].p_offset == 0) {
      first_vaddr = ph[i].p_vaddr;
      have_first = true;
      break;
    }
  }
  if (!have_first) return f;
  const uintptr_t bias = reinterpret_cast<uintptr_t>(header) - first_vaddr;
  uint64_t text_end = 0;
  for (int i = 0; i < eh->e_phnum; ++i) {
    const auto& p = ph[i];
    if (p.p_type == PT_LOAD && (p.p_flags & PF_X)) text_end = std::max<uint64_t>(text_end, p.p_vaddr + p.p_memsz);
    if (p.p_type == PT_NOTE && !f.build_id) {
      const auto* note = reinterpret_cast<const uint8_t*>(bias + p.p_vaddr);
      const uint8_t* end = note + p.p_memsz;
      while (note + sizeof(Nhdr) <= end) {
        const auto* nh = reinterpret_cast<const Nhdr*>(note);
        const size_t name_size = (nh->n_namesz + 3u) & ~3u;
        const size_t desc_size = (nh->n_descsz + 3u) & ~3u;
        const uint8_t* name = note + sizeof(Nhdr);
        const uint8_t* desc = name + name_size;
        if (desc + nh->n_descsz > end) break;
        if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
          f.build_id = desc;
          f.build_id_size = nh->n_descsz;
          break;
        }
        note = desc + desc_size;
      }
    }
  }
  f.text_vmaddr = first_vaddr;
  f.text_size = text_end > first_vaddr ? text_end - first_vaddr : 0;
  return f;
}

}  // namespace

std::vector<Image> Images() {
  Scan scan = ScanImages();
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  return Intern(s, scan);
}

uint32_t ImageCount() { return static_cast<uint32_t>(Images().size()); }

const void* ImageHeader(uint32_t index) {
  auto images = Images();
  return index < images.size() ? images[index].header : nullptr;
}

const char* ImageName(uint32_t index) {
  auto images = Images();
  return index < images.size() ? images[index].path : nullptr;
}

intptr_t ImageSlide(uint32_t index) {
  auto images = Images();
  return index < images.size() ? images[index].slide : 0;
}

const char* PathForHeader(const void* header) {
  {
    // The images the last change report saw, while the loader has not
    // changed since (callbacks ask about those).
    const Counters now = LoaderCounters();
    State& s = TheState();
    plat::MutexLock lock(s.mu);
    if (s.known_valid && now.adds == s.adds && now.subs == s.subs) {
      const auto found = s.known_paths.find(header);
      return found != s.known_paths.end() ? found->second : nullptr;
    }
  }
  for (const auto& img : Images()) {
    if (img.header == header) return img.path;
  }
  return nullptr;
}

void RegisterAddImageCallback(ImageCallback callback) {
  if (!callback) return;
  State& s = TheState();
  plat::RecursiveMutexLock report(s.report_mu);
  ReportChanges(false);  // earlier callbacks see changes before the new one joins
  std::vector<Image> present;
  {
    plat::MutexLock lock(s.mu);
    if (std::find(s.add_callbacks.begin(), s.add_callbacks.end(), callback) != s.add_callbacks.end()) return;
    s.add_callbacks.push_back(callback);
    present = s.known;
  }
  for (const auto& img : present) callback(img.header, img.slide);
}

void RegisterRemoveImageCallback(ImageCallback callback) {
  if (!callback) return;
  State& s = TheState();
  plat::RecursiveMutexLock report(s.report_mu);
  ReportChanges(false);
  plat::MutexLock lock(s.mu);
  if (std::find(s.remove_callbacks.begin(), s.remove_callbacks.end(), callback) == s.remove_callbacks.end())
    s.remove_callbacks.push_back(callback);
}

void* DlOpen(const char* path, int flags) {
  void* handle = dlopen(path, flags);
  ReportChanges(false);
  return handle;
}

int DlClose(void* handle) {
  int rc = dlclose(handle);
  ReportChanges(false);
  return rc;
}

void Refresh() { ReportChanges(false); }

std::optional<ElfFacts> ReadElfFacts(const void* header) {
  if (!header) return std::nullopt;
  const auto* ident = static_cast<const unsigned char*>(header);
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) {
    ElfFacts f = ReadFacts<Elf64_Ehdr, Elf64_Phdr, Elf64_Nhdr>(header);
    f.is_64bit = true;
    return f;
  }
  if (ident[EI_CLASS] == ELFCLASS32) return ReadFacts<Elf32_Ehdr, Elf32_Phdr, Elf32_Nhdr>(header);
  return std::nullopt;
}

std::string MainImageBuildIdText() {
  std::vector<Image> images = Images();
  if (images.empty()) return {};
  std::optional<ElfFacts> facts = ReadElfFacts(images.front().header);
  if (!facts || !facts->build_id) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(facts->build_id_size * 2);
  for (size_t i = 0; i < facts->build_id_size; ++i) {
    text.push_back(kHex[facts->build_id[i] >> 4]);
    text.push_back(kHex[facts->build_id[i] & 0xf]);
  }
  return text;
}

const std::string& AppUUID() {
  constexpr size_t kUuidDigits = 32;
  static const plat::NoDestructor<std::string> uuid(MainImageBuildIdText().substr(0, kUuidDigits));
  return *uuid;
}

bool ImageContaining(const void* address, Image* out) {
  const FindObjectFn find_object = ThePrepared().find_object;
  dl_find_object found;
  if (find_object == nullptr || find_object(const_cast<void*>(address), &found) != 0 || found.dlfo_link_map == nullptr) {
    return false;
  }
  const link_map* map = found.dlfo_link_map;
  // The object's mapping starts with its first segment, which holds the
  // ELF header (file offset 0).
  out->header = found.dlfo_map_start;
  out->slide = static_cast<intptr_t>(map->l_addr);
  const char* name = map->l_name != nullptr ? map->l_name : "";
  if (name[0] == '\0') {
    out->path = ExecutablePath();
  } else if (strchr(name, '/') == nullptr) {
    return false;  // the vDSO: no file
  } else {
    out->path = name;
  }
  return true;
}

bool LookupSymbol(const void* address, SymbolInfo* out) {
  *out = SymbolInfo{};
  Dl_info info{};
  if (dladdr(address, &info) == 0) return false;
  out->image_path = info.dli_fname;
  out->image_base = info.dli_fbase;
  out->symbol_name = info.dli_sname;
  out->symbol_address = info.dli_saddr;
  return true;
}

}  // namespace tarvo::plat::loader
