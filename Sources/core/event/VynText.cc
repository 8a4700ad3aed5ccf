#include "core/event/VynText.h"

#include <new>

VynText::Rep* VynText::MakeRep(std::string_view text) {
  void* block = ::operator new(sizeof(Rep) + text.size());
  Rep* r = new (block) Rep{};
  r->refs.store(1, std::memory_order_relaxed);
  r->size = text.size();
  std::memcpy(reinterpret_cast<char*>(r + 1), text.data(), text.size());
  return r;
}

void VynText::Free(Rep* r) noexcept {
  r->~Rep();
  ::operator delete(static_cast<void*>(r));
}
