// The dynamic loader's view of the process: the loaded images with their
// headers and slides, add and remove notices, and ELF facts of an image.
//
// glibc offers no callbacks for image loads, so changes are found by
// comparing the loader's image list (dl_iterate_phdr) with the last one seen:
// whenever DlOpen()/DlClose() of this layer return, whenever Refresh() is
// called, and whenever the loader's own add/remove counters moved. Callbacks
// run on the thread that found the change (for the images present at
// registration: on the registering thread, before registration returns).
//
// Thread safety: every function may be called from any thread. Callbacks
// are called one at a time, never while the layer's state lock is held, so
// a callback may call back into this layer.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::loader {

struct Image {
  const void* header = nullptr;  // the ELF header as mapped
  intptr_t slide = 0;            // load bias (dlpi_addr)
  const char* path = nullptr;    // interned, valid for the life of the process
};

// The loaded images in the loader's order; the main executable first, named
// by its real path. Images without a file (the vDSO) are left out.
std::vector<Image> Images();
uint32_t ImageCount();
// nullptr / 0 when `index` is out of range.
const void* ImageHeader(uint32_t index);
const char* ImageName(uint32_t index);
intptr_t ImageSlide(uint32_t index);
// The path of the loaded image whose header is at `header`, or nullptr.
const char* PathForHeader(const void* header);

using ImageCallback = void (*)(const void* header, intptr_t slide);
// Registers a callback; the add callback is called at once for every image
// already loaded. Callbacks cannot be unregistered (as on the original
// platform); registering the same function twice registers it once.
void RegisterAddImageCallback(ImageCallback callback);
void RegisterRemoveImageCallback(ImageCallback callback);

// dlopen/dlclose that report the resulting image changes before returning.
void* DlOpen(const char* path, int flags);
int DlClose(void* handle);
// Looks for image changes made by anyone and reports them.
void Refresh();

// What the dynamic linker knows about an address (dladdr(3)).
struct SymbolInfo {
  const char* image_path = nullptr;      // the image holding the address
  const void* image_base = nullptr;      // where that image is mapped
  const char* symbol_name = nullptr;     // the nearest exported symbol at or below it, or nullptr
  const void* symbol_address = nullptr;  // that symbol's address, or nullptr
};
// False when no loaded image holds `address`. A stripped or local function
// has no symbol_name. The strings belong to the dynamic linker and stay
// valid while the image stays loaded.
bool LookupSymbol(const void* address, SymbolInfo* out);

// Facts read from an ELF image's program headers.
struct ElfFacts {
  bool is_64bit = false;
  uint16_t machine = 0;              // e_machine
  uint64_t text_vmaddr = 0;          // link-time address of the first loaded segment
  uint64_t text_size = 0;            // up to the end of the last executable segment
  const uint8_t* build_id = nullptr; // GNU build id bytes inside the mapped image
  size_t build_id_size = 0;
  const void* program_headers = nullptr;
};
// Answers nullopt when `header` is not an ELF header. The image must be
// mapped (program headers and notes are read in place).
std::optional<ElfFacts> ReadElfFacts(const void* header);

// The main executable's GNU build id as lower-case hexadecimal text (the
// form the crash reports' image list uses); "" when it has none.
std::string MainImageBuildIdText();

// The application's UUID: the first 16 bytes of the main executable's build
// id (the text above cut to 32 digits; the whole id when shorter, "" without
// one). Read once; the same text for the life of the process.
const std::string& AppUUID();

}  // namespace plat::loader
