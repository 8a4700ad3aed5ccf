// plat::NoDestructor<T> holds a process-lifetime object: T is constructed in
// place, in storage of its own size and alignment, when the holder is
// constructed, and its destructor never runs.
//
// Used as a function-local static, it gives a lazily made object that stays
// valid through static destruction, so threads that outlive main() (upload
// senders, queue workers, the URL session's transfer thread) never touch a
// destroyed object, and leak checkers still see it as reachable:
//
//   Registry& Registry::shared() {
//     static plat::NoDestructor<Registry> registry;
//     return *registry;
//   }
//
// Header only and free of agent code, so every layer may use it.
// Thread safety: construction is that of the static holding it (C++ makes a
// function-local static's first use thread-safe); access is T's own.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace tarvo::plat {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // T's destructor deliberately never runs.
  ~NoDestructor() = default;

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

namespace no_destructor_internal {
struct WithDestructor {
  ~WithDestructor();
};
// The holder adds no destructor of its own, so a static one registers
// nothing to run at exit, whatever T is.
static_assert(std::is_trivially_destructible_v<NoDestructor<WithDestructor>>);
}  // namespace no_destructor_internal

}  // namespace tarvo::plat
