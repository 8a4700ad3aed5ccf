/*
 * Redirects GOT slots bound to a named symbol to a replacement pointer, in each loaded ELF object
 * or only in the one whose header is mapped at a given address. PatchRelocations walks the loaded
 * objects with dl_iterate_phdr, passing a Job. For each object, PatchObject reads the program
 * headers and dynamic section into Tables. FindSymbol narrows which symbol-table indexes carry the
 * name, and PatchTable scans the PLT and RELA relocation tables for JUMP_SLOT and GLOB_DAT entries
 * naming them. Write stores the pointer, lifting write protection around the store when the slot
 * lies in RELRO.
 */
#include "Platform/threads/relocation_patch.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace tarvo::plat::threads {
namespace {

#if defined(__x86_64__)
// These two relocation types fill a pointer-sized slot with a symbol's address: PLT call slots and
// GOT data slots.
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr uint32_t kGlobDat = R_X86_64_GLOB_DAT;
constexpr bool kSupported = true;
#elif defined(__aarch64__)
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr uint32_t kGlobDat = R_AARCH64_GLOB_DAT;
constexpr bool kSupported = true;
#else
// Here kSupported is false and PatchRelocations returns 0 at once, so these zeros are never
// compared.
constexpr uint32_t kJumpSlot = 0;
constexpr uint32_t kGlobDat = 0;
constexpr bool kSupported = false;
#endif

// Shared by every dl_iterate_phdr callback of one call: the request, the page size for rounding,
// and `written`, the slots changed so far.
struct Job {
  const char* symbol;
  void* replacement;
  const void* only_header;
  uintptr_t page_size;
  size_t written;
};

// One object's tables at run-time addresses; the RELRO bounds stay 0..0 without PT_GNU_RELRO, so
// no slot then counts as read-only.
struct Tables {
  uintptr_t base = 0;
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  size_t strings_size = 0;
  uintptr_t relro_start = 0;
  uintptr_t relro_end = 0;
};

// The loader relocates most dynamic entries in place; others still hold
// the link-time offset.
uintptr_t Address(uintptr_t base, ElfW(Addr) value) { return value < base ? base + value : value; }

// False when the slot already holds the replacement, so a repeated call does not recount it, or
// when unprotecting fails. The store is one atomic word, so a thread calling through the slot
// meanwhile sees the old target or the new one.
bool Write(const Job& job, const Tables& tables, uintptr_t where) {
  auto* slot = reinterpret_cast<void**>(where);
  if (__atomic_load_n(slot, __ATOMIC_RELAXED) == job.replacement) return false;
  const bool read_only = where >= tables.relro_start && where < tables.relro_end;
  // With 4096-byte pages, a slot at 0x5238 gives page 0x5000.
  void* page = reinterpret_cast<void*>(where & ~(job.page_size - 1));
  if (read_only && mprotect(page, job.page_size, PROT_READ | PROT_WRITE) != 0) return false;
  __atomic_store_n(slot, job.replacement, __ATOMIC_RELEASE);
  if (read_only) mprotect(page, job.page_size, PROT_READ);
  return true;
}

// The object's symbol-table entries named `job.symbol`, found without
// walking its relocations: the imported names (the entries before the GNU
// hash table's first hashed one) by name, the defined ones through the hash
// table. At most kMaxFound; `complete` is false when the object has no GNU
// hash table or more entries match, and the relocations are then compared
// by name.
constexpr int kMaxFound = 4;
struct Found {
  size_t index[kMaxFound];
  int count = 0;
  bool complete = false;
};

// A name offset at or past DT_STRSZ counts as no match instead of being read.
bool Named(const Tables& tables, size_t index, const char* symbol) {
  const size_t name = tables.symbols[index].st_name;
  // Most names differ in their first letter: no call for those.
  return name < tables.strings_size && tables.strings[name] == symbol[0] &&
         std::strcmp(tables.strings + name, symbol) == 0;
}

// False once kMaxFound indexes are held; FindSymbol then returns with `complete` still false.
bool Add(Found& found, size_t index) {
  if (found.count == kMaxFound) return false;
  found.index[found.count++] = index;
  return true;
}

Found FindSymbol(const Tables& tables, const uint32_t* gnu_hash, const char* symbol) {
  Found found;
  if (gnu_hash == nullptr) return found;
  // GNU hash header words: bucket count, first hashed index and bloom word count; the bloom words,
  // each ElfW(Addr) wide, follow, then the buckets, then the chains.
  const uint32_t buckets = gnu_hash[0];
  const uint32_t first_hashed = gnu_hash[1];
  const uint32_t bloom_words = gnu_hash[2];
  if (buckets == 0) return found;
  // Index 0 is the null symbol. Entries below first_hashed are not in the hash table, so each is
  // compared by name.
  for (size_t i = 1; i < first_hashed; ++i) {
    if (Named(tables, i, symbol) && !Add(found, i)) return found;
  }
  // The GNU hash, h = h * 33 + c from 5381: for "a" (97) that is 5381 * 33 + 97 = 177670.
  uint32_t hash = 5381;
  for (const char* c = symbol; *c != '\0'; ++c) hash = hash * 33 + static_cast<unsigned char>(*c);
  const auto* bucket = reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(gnu_hash + 4) + bloom_words);
  const uint32_t* chain = bucket + buckets;
  // Bucket value 0 means an empty bucket; a value below first_hashed would index before the chain
  // array, so both mean no defined match.
  uint32_t i = bucket[hash % buckets];
  if (i != 0 && i >= first_hashed) {
    while (true) {
      // Each chain word is a symbol's hash with bit 0 used as the end flag, so bit 0 is forced on
      // both sides before comparing.
      const uint32_t entry = chain[i - first_hashed];
      if ((entry | 1) == (hash | 1) && Named(tables, i, symbol) && !Add(found, i)) return found;
      if (entry & 1) break;  // the end of the bucket's chain
      ++i;
    }
  }
  // Reached only when every match fit, so a complete result with count 0 proves the object has no
  // such name.
  found.complete = true;
  return found;
}

bool IsOneOf(const Found& found, size_t index) {
  for (int i = 0; i < found.count; ++i)
    if (found.index[i] == index) return true;
  return false;
}

// Walks `table` from entry `first` on (the relative relocations that the
// linker sorted to its front name no symbol and are skipped).
void PatchTable(Job& job, const Tables& tables, const Found& found, const ElfW(Rela)* table, size_t bytes,
                size_t first = 0) {
  // `bytes` is DT_PLTRELSZ or DT_RELASZ: 240 bytes of 24-byte Elf64_Rela entries give 10 entries.
  if (table == nullptr) return;
  const size_t count = bytes / sizeof(ElfW(Rela));
  for (size_t i = first; i < count; ++i) {
    const ElfW(Rela)& rela = table[i];
#if defined(__LP64__)
    const uint32_t type = ELF64_R_TYPE(rela.r_info);
    const size_t symbol = ELF64_R_SYM(rela.r_info);
#else
    const uint32_t type = ELF32_R_TYPE(rela.r_info);
    const size_t symbol = ELF32_R_SYM(rela.r_info);
#endif
    if ((type != kJumpSlot && type != kGlobDat) || symbol == 0) continue;
    // A complete Found decides by index alone, sparing a string compare per relocation.
    if (found.complete ? !IsOneOf(found, symbol) : !Named(tables, symbol, job.symbol)) continue;
    // r_offset is relative to the load base.
    if (Write(job, tables, tables.base + rela.r_offset)) ++job.written;
  }
}

int PatchObject(dl_phdr_info* info, size_t, void* data) {
  Job& job = *static_cast<Job*>(data);
  Tables tables;
  tables.base = info->dlpi_addr;
  const ElfW(Dyn)* dynamic = nullptr;
  const void* header = nullptr;
  // RELRO bounds widen to whole pages: vaddr 0x1e00, memsz 0x300, 4096-byte pages and base 0 give
  // 0x1000 to 0x3000.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    if (ph.p_type == PT_LOAD && ph.p_offset == 0 && header == nullptr) {
      header = reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr);
    }
    if (ph.p_type == PT_GNU_RELRO) {
      tables.relro_start = (info->dlpi_addr + ph.p_vaddr) & ~(job.page_size - 1);
      tables.relro_end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + job.page_size - 1) & ~(job.page_size - 1);
    }
  }
  // Returning 0 lets dl_iterate_phdr go on to the next object.
  if (dynamic == nullptr || (job.only_header != nullptr && header != job.only_header)) return 0;
  const ElfW(Rela)* plt = nullptr;
  size_t plt_bytes = 0;
  // A PLT table of Rel entries, which have no addend, would be misread as Rela, so it is left
  // alone.
  bool plt_is_rela = true;
  const ElfW(Rela)* rela = nullptr;
  size_t rela_bytes = 0;
  size_t relative_count = 0;  // leading relative relocations of DT_RELA
  const uint32_t* gnu_hash = nullptr;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: tables.symbols = reinterpret_cast<const ElfW(Sym)*>(Address(tables.base, d->d_un.d_ptr)); break;
      case DT_STRTAB: tables.strings = reinterpret_cast<const char*>(Address(tables.base, d->d_un.d_ptr)); break;
      case DT_STRSZ: tables.strings_size = d->d_un.d_val; break;
      case DT_JMPREL: plt = reinterpret_cast<const ElfW(Rela)*>(Address(tables.base, d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: plt_bytes = d->d_un.d_val; break;
      case DT_PLTREL: plt_is_rela = d->d_un.d_val == DT_RELA; break;
      case DT_RELA: rela = reinterpret_cast<const ElfW(Rela)*>(Address(tables.base, d->d_un.d_ptr)); break;
      case DT_RELASZ: rela_bytes = d->d_un.d_val; break;
      case DT_RELACOUNT: relative_count = d->d_un.d_val; break;
      case DT_GNU_HASH: gnu_hash = reinterpret_cast<const uint32_t*>(Address(tables.base, d->d_un.d_ptr)); break;
      default: break;
    }
  }
  // Without both tables no name can be checked, so the object is left as it is.
  if (tables.symbols == nullptr || tables.strings == nullptr) return 0;
  const Found found = FindSymbol(tables, gnu_hash, job.symbol);
  if (!found.complete || found.count > 0) {  // else the object has no such name
    if (plt_is_rela) PatchTable(job, tables, found, plt, plt_bytes);
    // DT_RELA is scanned from past its leading relative relocations, which name no symbol.
    PatchTable(job, tables, found, rela, rela_bytes, relative_count);
  }
  return job.only_header != nullptr ? 1 : 0;  // one object asked for: done
}

}  // namespace

// Returns the slots changed, or 0 on unsupported architectures or null arguments; a repeat call
// with the same arguments returns 0.
size_t PatchRelocations(const char* symbol, void* replacement, const void* only_header) {
  if (!kSupported || symbol == nullptr || replacement == nullptr) return 0;
  Job job{symbol, replacement, only_header, static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0};
  dl_iterate_phdr(&PatchObject, &job);
  return job.written;
}

}  // namespace tarvo::plat::threads
