// Names the function at an address of an image, from the image file's own
// symbol tables (.symtab when the file has one, else .dynsym): tests use it
// to name the frames of a stack, also one that another process took, since
// it needs only the image's path and the address's distance from the
// image's ELF header (where the image was mapped).
//
//   std::string name = tarvo_test::FunctionAt("/usr/lib/.../libc.so.6", offset);
//
// 64-bit ELF only; "" when the file cannot be read or no sized function
// symbol holds the address.
//
// Thread safety: none (a test's own thread).
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace tarvo_test {

class ElfSymbols {
 public:
  explicit ElfSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes_.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0 ||
        bytes_[EI_CLASS] != ELFCLASS64) {
      bytes_.clear();
      return;
    }
    const auto* eh = At<Elf64_Ehdr>(0);
    // The link-time address of the mapped ELF header: the first loaded
    // segment that starts at file offset 0.
    for (int i = 0; i < eh->e_phnum; ++i) {
      const auto* ph = At<Elf64_Phdr>(eh->e_phoff + static_cast<size_t>(i) * eh->e_phentsize);
      if (ph != nullptr && ph->p_type == PT_LOAD && ph->p_offset == 0) {
        header_vaddr_ = ph->p_vaddr;
        break;
      }
    }
    // .symtab when present (local functions too), else the dynamic table.
    for (uint32_t wanted : {static_cast<uint32_t>(SHT_SYMTAB), static_cast<uint32_t>(SHT_DYNSYM)}) {
      for (int i = 0; i < eh->e_shnum && symtab_ == nullptr; ++i) {
        const auto* sh = At<Elf64_Shdr>(eh->e_shoff + static_cast<size_t>(i) * eh->e_shentsize);
        if (sh == nullptr || sh->sh_type != wanted || sh->sh_link >= eh->e_shnum) continue;
        symtab_ = sh;
        strtab_ = At<Elf64_Shdr>(eh->e_shoff + static_cast<size_t>(sh->sh_link) * eh->e_shentsize);
      }
    }
  }

  // The function holding the address `offset` bytes past the image's
  // mapped ELF header.
  std::string FunctionAt(uint64_t offset) const {
    if (symtab_ == nullptr || strtab_ == nullptr) return {};
    const uint64_t vaddr = header_vaddr_ + offset;
    const size_t count = symtab_->sh_size / sizeof(Elf64_Sym);
    for (size_t i = 0; i < count; ++i) {
      const auto* sym = At<Elf64_Sym>(symtab_->sh_offset + i * sizeof(Elf64_Sym));
      if (sym == nullptr) break;
      const unsigned type = ELF64_ST_TYPE(sym->st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym->st_size == 0) continue;
      if (vaddr < sym->st_value || vaddr >= sym->st_value + sym->st_size) continue;
      const size_t name = strtab_->sh_offset + sym->st_name;
      if (name >= bytes_.size()) return {};
      return std::string(&bytes_[name], strnlen(&bytes_[name], bytes_.size() - name));
    }
    return {};
  }

 private:
  template <typename T>
  const T* At(size_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(bytes_.data() + offset);
  }

  std::vector<char> bytes_;
  uint64_t header_vaddr_ = 0;
  const Elf64_Shdr* symtab_ = nullptr;
  const Elf64_Shdr* strtab_ = nullptr;
};

// FunctionAt() of the image at `path`, whose file is read once per test
// process.
inline std::string FunctionAt(const std::string& path, uint64_t offset) {
  static std::map<std::string, ElfSymbols>* files = new std::map<std::string, ElfSymbols>();
  auto it = files->find(path);
  if (it == files->end()) it = files->emplace(path, ElfSymbols(path)).first;
  return it->second.FunctionAt(offset);
}

}  // namespace tarvo_test
