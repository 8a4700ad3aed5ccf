// VynText is an immutable piece of text that is cheap to copy. Texts of up to
// kInlineSize bytes live inside the object itself; longer texts live in one
// heap block with an atomic reference count that every copy points to.
//
// The event core copies the same texts (session and view ids, the device id,
// the serialised extra information, the user-tags rewrite) into every event
// and then into every exported dictionary; with VynText that costs one
// counter increment per long text instead of an allocation and a copy.
//
// Texts in static storage (the constant attribute keys) can be wrapped
// without a copy at all (Static()).
//
// Thread safety: a value type. Copies of one text may be read, copied and
// destroyed on any threads at once (the shared block is never written after
// it was made; only its counter changes, atomically).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Platform/foundation/short_copy.h"

class VynText {
 public:
  static constexpr size_t kInlineSize = 38;

  VynText() noexcept { raw_[kTag] = 0; }
  VynText(std::string_view text) { Init(text); }  // NOLINT: implicit by design
  VynText(const char* text) { Init(text ? std::string_view(text) : std::string_view()); }
  VynText(const std::string& text) { Init(text); }
  // The same with the copy of a short text made in the caller: for the
  // constructors that make most of an event's texts (its attribute values).
  struct ShortInPlace {};
  [[gnu::always_inline]] VynText(ShortInPlace, std::string_view text) {
    if (text.size() <= kInlineSize) {
      CopyInline(raw_, text.data(), text.size());
      raw_[kTag] = static_cast<char>(text.size());
    } else {
      Init(text);
    }
  }
  // A text in static storage, kept by address: never copied nor freed.
  // Only the agent's own constants are wrapped so (the attribute keys), all
  // of them ASCII: readers may take a static text as well-formed UTF-8.
  static VynText Static(std::string_view text) noexcept { return VynText(StaticText{}, text); }
  // The same made in place (as an element a container constructs).
  struct StaticText {};
  VynText(StaticText, std::string_view text) noexcept {
    const char* p = text.data();
    size_t n = text.size();
    std::memcpy(raw_, &p, sizeof p);
    std::memcpy(raw_ + sizeof p, &n, sizeof n);
    raw_[kTag] = static_cast<char>(kStatic);
  }
  VynText(const VynText& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    if (IsShared()) Ref(GetRep());
  }
  VynText(VynText&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[kTag] = 0;
  }
  VynText& operator=(const VynText& other) noexcept {
    if (this != &other) {
      VynText copy(other);
      Swap(copy);
    }
    return *this;
  }
  VynText& operator=(VynText&& other) noexcept {
    if (this != &other) {
      Release();
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.raw_[kTag] = 0;
    }
    return *this;
  }
  ~VynText() { Release(); }

  // Replaces the text with `size` characters that `write(char* out)` writes
  // straight into their final storage. (Made in place: a text that is built
  // elsewhere and then copied is read back while its narrow stores are still
  // in flight, which stalls the copy.)
  template <typename Write>
  void fill(size_t size, Write&& write) {
    Release();
    if (size <= kInlineSize) {
      write(raw_);
      raw_[kTag] = static_cast<char>(size);
    } else {
      Rep* r = MakeRep(size);
      write(const_cast<char*>(Chars(r)));
      std::memcpy(raw_, &r, sizeof r);
      raw_[kTag] = static_cast<char>(kShared);
    }
  }

  std::string_view view() const noexcept {
    if (Tag() <= kInlineSize) return std::string_view(raw_, Tag());
    if (IsShared()) {
      const Rep* r = GetRep();
      return std::string_view(Chars(r), r->size);
    }
    const char* p;
    size_t n;
    std::memcpy(&p, raw_, sizeof p);
    std::memcpy(&n, raw_ + sizeof p, sizeof n);
    return std::string_view(p, n);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  operator std::string() const { return str(); }                 // NOLINT
  std::string str() const { return std::string(view()); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  // Whether the text was wrapped by Static() (so its characters stay at
  // view().data() for good).
  bool isStatic() const noexcept { return Tag() == kStatic; }
  // Whether both texts share one heap block (then they are equal).
  bool sharesStorageWith(const VynText& other) const noexcept {
    return IsShared() && other.IsShared() && GetRep() == other.GetRep();
  }

  friend bool operator==(const VynText& a, const VynText& b) noexcept {
    return a.sharesStorageWith(b) || a.view() == b.view();
  }
  friend bool operator==(const VynText& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const VynText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const VynText& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }

 private:
  static constexpr uint8_t kShared = 0xff;
  static constexpr uint8_t kStatic = 0xfe;
  struct Rep {
    std::atomic<uint32_t> refs;
    size_t size;
  };

  static const char* Chars(const Rep* r) noexcept { return reinterpret_cast<const char*>(r + 1); }
  static constexpr size_t kTag = kInlineSize + 1;
  uint8_t Tag() const noexcept { return static_cast<uint8_t>(raw_[kTag]); }
  bool IsShared() const noexcept { return Tag() == kShared; }
  Rep* GetRep() const noexcept {
    Rep* r;
    std::memcpy(&r, raw_, sizeof r);
    return r;
  }
  void Init(std::string_view text) {
    if (text.size() <= kInlineSize) {
      CopyInline(raw_, text.data(), text.size());
      raw_[kTag] = static_cast<char>(text.size());
    } else {
      Rep* r = MakeRep(text);
      std::memcpy(raw_, &r, sizeof r);
      raw_[kTag] = static_cast<char>(kShared);
    }
  }
  // Most texts are short keys and values: no library call for them.
  static void CopyInline(char* dst, const char* src, size_t n) noexcept {
    static_assert(kInlineSize <= plat::kShortCopyMax, "an inline text is a short copy");
    plat::CopyShort(dst, src, n);
  }
  void Swap(VynText& other) noexcept {
    char tmp[sizeof raw_];
    std::memcpy(tmp, raw_, sizeof raw_);
    std::memcpy(raw_, other.raw_, sizeof raw_);
    std::memcpy(other.raw_, tmp, sizeof raw_);
  }
  void Release() noexcept {
    if (IsShared()) Unref(GetRep());
    raw_[kTag] = 0;
  }
  static Rep* MakeRep(std::string_view text);
  // A block for `size` characters, not yet written.
  static Rep* MakeRep(size_t size);
  static void Ref(Rep* r) noexcept { r->refs.fetch_add(1, std::memory_order_relaxed); }
  static void Unref(Rep* r) noexcept {
    if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Free(r);
  }
  static void Free(Rep* r) noexcept;

  // raw_[0, kInlineSize): the inline characters, or a Rep* / a static
  // text's address and length; raw_[kTag] (the last byte): the tag (inline
  // length, kShared or kStatic). Copied whole, as five words. Only the
  // bytes the tag says are in use are written when a text is made (the
  // rest are never read but by whole copies).
  alignas(8) char raw_[kInlineSize + 2];
};
