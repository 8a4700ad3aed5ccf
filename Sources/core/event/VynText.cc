/*
 * Allocates a long text's block: the Rep header with its count at one, then the characters in the
 * same allocation.
 */
#include "core/event/VynText.h"

#include <new>

VynText::Rep* VynText::MakeRep(size_t size) {
  void* block = ::operator new(sizeof(Rep) + size);
  Rep* r = new (block) Rep{};
  r->refs.store(1, std::memory_order_relaxed);
  r->size = size;
  return r;
}

VynText::Rep* VynText::MakeRep(std::string_view text) {
  Rep* r = MakeRep(text.size());
  if (!text.empty()) std::memcpy(reinterpret_cast<char*>(r + 1), text.data(), text.size());
  return r;
}

// The Rep was made by placement new, so it is destroyed by hand before the raw block is freed.
void VynText::Free(Rep* r) noexcept {
  r->~Rep();
  ::operator delete(static_cast<void*>(r));
}
