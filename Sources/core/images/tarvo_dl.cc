/*
 * C entry points over the loader's image list and the ELF facts of each image. The index-taking
 * functions fetch plat::loader::Images() afresh on every call, so an index only means something
 * for the list as it stands at that moment. tarvo_dl_getBinaryImageForHeader fills the
 * TarvoBinaryImage that the image cache builds its entries from. tarvo_dl_dladdr maps an address
 * to its image through the load segments in the program headers.
 */
#include "core/images/tarvo_dl.h"

#include <elf.h>
#include <link.h>

#include <cstring>

#include "Platform/loader/loader.h"

namespace {

// A build id shorter than 16 bytes cannot serve as a UUID.
const uint8_t* UuidBytes(const plat::loader::ElfFacts& facts) {
  return facts.build_id && facts.build_id_size >= 16 ? facts.build_id : nullptr;
}

}  // namespace

extern "C" {

uint32_t tarvo_dl_imageCount(void) { return plat::loader::ImageCount(); }

// Linear scan that returns the first hit. Without exact_match a substring counts, so "libc" also
// matches "/lib/libcrypto.so" when that comes first.
uint32_t tarvo_dl_imageNamed(const char* image_name, bool exact_match) {
  if (!image_name) return UINT32_MAX;
  auto images = plat::loader::Images();
  for (uint32_t i = 0; i < images.size(); ++i) {
    const char* path = images[i].path;
    if (exact_match ? std::strcmp(path, image_name) == 0 : std::strstr(path, image_name) != nullptr) return i;
  }
  return UINT32_MAX;
}

const uint8_t* tarvo_dl_imageUUID(const char* image_name, bool exact_match) {
  uint32_t index = tarvo_dl_imageNamed(image_name, exact_match);
  if (index == UINT32_MAX) return nullptr;
  auto facts = plat::loader::ReadElfFacts(plat::loader::ImageHeader(index));
  return facts ? UuidBytes(*facts) : nullptr;
}

uintptr_t tarvo_first_cmd_after_header(const void* header) {
  auto facts = plat::loader::ReadElfFacts(header);
  return facts ? reinterpret_cast<uintptr_t>(facts->program_headers) : 0;
}

bool tarvo_dl_getBinaryImage(int index, TarvoBinaryImage* buffer) {
  if (index < 0) return false;
  auto images = plat::loader::Images();
  if (static_cast<size_t>(index) >= images.size() || !images[index].header) return false;
  return tarvo_dl_getBinaryImageForHeader(images[index].header, images[index].path, buffer);
}

// The buffer is zeroed first so the version and crash-message fields stay 0 and NULL; when the
// facts cannot be read, the buffer is left untouched.
bool tarvo_dl_getBinaryImageForHeader(const void* header_ptr, const char* image_name, TarvoBinaryImage* buffer) {
  if (!buffer) return false;
  auto facts = plat::loader::ReadElfFacts(header_ptr);
  if (!facts) return false;
  std::memset(buffer, 0, sizeof *buffer);
  buffer->address = reinterpret_cast<uintptr_t>(header_ptr);
  buffer->vmAddress = facts->text_vmaddr;
  buffer->size = facts->text_size;
  buffer->name = image_name;
  buffer->uuid = UuidBytes(*facts);
  buffer->cpuType = facts->machine;
  buffer->cpuSubType = 0;
  return true;
}

// Dashes go before bytes 4, 6, 8 and 10, giving 8-4-4-4-12: 32 hex digits plus 4 dashes make 36
// characters. A NULL uuid writes an empty string.
void tarvo_dl_convertBinaryImageUUID(const uint8_t* uuid_bytes, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  if (!out) return;
  if (!uuid_bytes) {
    out[0] = '\0';
    return;
  }
  char* p = out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[uuid_bytes[i] >> 4];
    *p++ = kHex[uuid_bytes[i] & 0x0f];
  }
  *p = '\0';
}

// The fields are cleared first, so a false answer leaves them NULL. Only 64-bit images are
// checked, and the slide is subtracted before comparing with the PT_LOAD ranges: slide 0x1000 and
// address 0x5010 give 0x4010, which lies inside a segment at 0x4000 of size 0x100. The first image
// that contains the address wins.
bool tarvo_dl_dladdr(uintptr_t address, Dl_info* info) {
  if (!info) return false;
  info->dli_fname = nullptr;
  info->dli_fbase = nullptr;
  info->dli_sname = nullptr;
  info->dli_saddr = nullptr;
  for (const auto& img : plat::loader::Images()) {
    auto facts = plat::loader::ReadElfFacts(img.header);
    if (!facts || !facts->is_64bit) continue;
    const auto* eh = static_cast<const Elf64_Ehdr*>(img.header);
    const auto* ph = static_cast<const Elf64_Phdr*>(facts->program_headers);
    const uintptr_t unslid = address - static_cast<uintptr_t>(img.slide);
    bool inside = false;
    for (int i = 0; i < eh->e_phnum && !inside; ++i) {
      inside = ph[i].p_type == PT_LOAD && unslid >= ph[i].p_vaddr && unslid < ph[i].p_vaddr + ph[i].p_memsz;
    }
    if (!inside) continue;
    info->dli_fname = img.path;
    info->dli_fbase = const_cast<void*>(img.header);
    // The symbol is the nearest one the dynamic linker knows at or below the
    // address; a stripped or local function answers no name.
    plat::loader::SymbolInfo sym;
    // The symbol is kept only when the lookup names this same image.
    if (plat::loader::LookupSymbol(reinterpret_cast<const void*>(address), &sym) && sym.image_base == img.header) {
      info->dli_sname = sym.symbol_name;
      info->dli_saddr = const_cast<void*>(sym.symbol_address);
    }
    return true;
  }
  return false;
}

}  // extern "C"
