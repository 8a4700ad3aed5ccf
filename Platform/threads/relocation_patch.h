// Points the relocation slots (GOT entries) through which the loaded
// objects call or take the address of one function at another function.
//
// Each object's dynamic section is read in place: its PLT relocations and
// its other RELA relocations of the function-call kinds (JUMP_SLOT and
// GLOB_DAT) whose symbol has the given name get the replacement, written as
// one aligned word; slots in the read-only-after-relocation region (RELRO)
// are made writable for the write and read-only again. The name is looked
// up in the object's symbol table first (imports by name, definitions
// through its GNU hash table), so an object without it costs no walk of its
// relocations, and a walk compares symbol numbers. Objects loaded
// later are not touched until this is called for them. Other calls (the
// C library's own, addresses taken through dlsym()) are not affected.
//
// x86-64 and AArch64 (RELA relocations); elsewhere nothing is patched.
// Runs inside dl_iterate_phdr() (so no object goes away meanwhile) and
// allocates nothing there.
//
// Thread safety: may be called from any thread; a thread calling through a
// slot while it is written calls either function.
#pragma once

#include <cstddef>

namespace tarvo::plat::threads {

// Patches every loaded object, or with `only_header` the one whose ELF
// header is mapped there. Slots that already hold `replacement` are left
// alone. Answers the number of slots written.
size_t PatchRelocations(const char* symbol, void* replacement, const void* only_header = nullptr);

}  // namespace tarvo::plat::threads
