#include "Platform/loader/loader.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>

#include "Platform/foundation/no_destructor.h"

namespace plat::loader {
namespace {

struct State {
  std::mutex mu;  // guards everything below except the callback order
  std::set<std::string> interned;
  std::vector<Image> known;
  bool known_valid = false;
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  std::vector<ImageCallback> add_callbacks;
  std::vector<ImageCallback> remove_callbacks;
  // Serialises change reports so callbacks see adds and removes in order.
  std::recursive_mutex report_mu;
};

State& TheState() {
  static plat::NoDestructor<State> s;
  return *s;
}

const char* Intern(State& s, const std::string& path) {
  return s.interned.insert(path).first->c_str();
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct RawImage {
  const void* header;
  intptr_t slide;
  std::string path;
};

struct Scan {
  std::vector<RawImage> images;
  unsigned long long adds = 0;
  unsigned long long subs = 0;
};

// What one dl_iterate_phdr() pass finds, in room made before it: the
// callback runs inside the loader's lock and allocates nothing (with the
// allocation hook preloaded, an allocation takes a stack, and a stack walk
// reads the loaded images under that lock too).
struct Found {
  const void* header;
  intptr_t slide;
  size_t name_at;  // in Collect::names
  size_t name_length;
  bool main;  // the executable, whose name the loader does not give
};

struct Collect {
  Found* found;
  size_t capacity;
  size_t count;
  char* names;
  size_t names_capacity;
  size_t names_used;
  bool full;  // more images than room: the pass is made again, larger
  unsigned long long adds;
  unsigned long long subs;
};

int CollectImage(dl_phdr_info* info, size_t, void* data) {
  auto* collect = static_cast<Collect*>(data);
  collect->adds = info->dlpi_adds;
  collect->subs = info->dlpi_subs;
  const void* header = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
      header = reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr);
      break;
    }
  }
  if (!header) return 0;
  const char* name = info->dlpi_name ? info->dlpi_name : "";
  const bool main = name[0] == '\0';
  if (main) {
    // Only the main executable is reported without a name (besides the
    // vDSO, which has a name but no file).
    if (collect->count != 0) return 0;
  } else if (std::strchr(name, '/') == nullptr) {
    return 0;  // the vDSO ("linux-vdso.so.1") has no file
  }
  const size_t length = main ? 0 : std::strlen(name);
  if (collect->count == collect->capacity || collect->names_capacity - collect->names_used < length) {
    collect->full = true;
    return 1;
  }
  std::memcpy(collect->names + collect->names_used, name, length);
  collect->found[collect->count++] = {header, static_cast<intptr_t>(info->dlpi_addr), collect->names_used, length, main};
  collect->names_used += length;
  return 0;
}

Scan ScanImages() {
  const std::string executable = ExecutablePath();
  size_t capacity = 128;
  size_t names_capacity = 16 * 1024;
  while (true) {
    std::vector<Found> found(capacity);
    std::vector<char> names(names_capacity);
    Collect collect{found.data(), capacity, 0, names.data(), names_capacity, 0, false, 0, 0};
    dl_iterate_phdr(CollectImage, &collect);
    if (collect.full) {
      capacity *= 2;
      names_capacity *= 2;
      continue;
    }
    Scan scan;
    scan.adds = collect.adds;
    scan.subs = collect.subs;
    scan.images.reserve(collect.count);
    for (size_t i = 0; i < collect.count; ++i) {
      const Found& f = found[i];
      scan.images.push_back(
          {f.header, f.slide, f.main ? executable : std::string(names.data() + f.name_at, f.name_length)});
    }
    return scan;
  }
}

std::vector<Image> Intern(State& s, const Scan& scan) {
  std::vector<Image> out;
  out.reserve(scan.images.size());
  for (const auto& r : scan.images) out.push_back({r.header, r.slide, Intern(s, r.path)});
  return out;
}

bool SameImage(const Image& a, const Image& b) {
  return a.header == b.header && std::strcmp(a.path, b.path) == 0;
}

// Compares the loader's list with the last one seen and reports the changes.
void ReportChanges(bool force) {
  State& s = TheState();
  std::lock_guard<std::recursive_mutex> report(s.report_mu);
  std::vector<Image> added, removed;
  std::vector<ImageCallback> add_cbs, remove_cbs;
  {
    Scan scan = ScanImages();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!force && s.known_valid && scan.adds == s.adds && scan.subs == s.subs) return;
    std::vector<Image> now = Intern(s, scan);
    for (const auto& img : now) {
      if (std::none_of(s.known.begin(), s.known.end(), [&](const Image& k) { return SameImage(k, img); }))
        added.push_back(img);
    }
    for (const auto& img : s.known) {
      if (std::none_of(now.begin(), now.end(), [&](const Image& n) { return SameImage(n, img); }))
        removed.push_back(img);
    }
    s.known = std::move(now);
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
  std::lock_guard<std::mutex> lock(s.mu);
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
  for (const auto& img : Images()) {
    if (img.header == header) return img.path;
  }
  return nullptr;
}

void RegisterAddImageCallback(ImageCallback callback) {
  if (!callback) return;
  State& s = TheState();
  std::lock_guard<std::recursive_mutex> report(s.report_mu);
  ReportChanges(false);  // earlier callbacks see changes before the new one joins
  std::vector<Image> present;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (std::find(s.add_callbacks.begin(), s.add_callbacks.end(), callback) != s.add_callbacks.end()) return;
    s.add_callbacks.push_back(callback);
    present = s.known;
  }
  for (const auto& img : present) callback(img.header, img.slide);
}

void RegisterRemoveImageCallback(ImageCallback callback) {
  if (!callback) return;
  State& s = TheState();
  std::lock_guard<std::recursive_mutex> report(s.report_mu);
  ReportChanges(false);
  std::lock_guard<std::mutex> lock(s.mu);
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

}  // namespace plat::loader
