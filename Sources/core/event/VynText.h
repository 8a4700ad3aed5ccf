// VynText is an immutable piece of text that is cheap to copy. Texts of up to
// kInlineSize bytes live inside the object itself; longer texts live in one
// heap block with an atomic reference count that every copy points to.
//
// The event core copies the same texts (session and view ids, the device id,
// the serialised extra information, the user-tags rewrite) into every event
// and then into every exported dictionary; with VynText that costs one
// counter increment per long text instead of an allocation and a copy.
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

class VynText {
 public:
  static constexpr size_t kInlineSize = 22;

  VynText() noexcept = default;
  VynText(std::string_view text) { Init(text); }  // NOLINT: implicit by design
  VynText(const char* text) { Init(text ? std::string_view(text) : std::string_view()); }
  VynText(const std::string& text) { Init(text); }
  VynText(const VynText& other) noexcept : tag_(other.tag_) {
    std::memcpy(buf_, other.buf_, sizeof buf_);
    if (IsShared()) Ref(GetRep());
  }
  VynText(VynText&& other) noexcept : tag_(other.tag_) {
    std::memcpy(buf_, other.buf_, sizeof buf_);
    other.tag_ = 0;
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
      tag_ = other.tag_;
      std::memcpy(buf_, other.buf_, sizeof buf_);
      other.tag_ = 0;
    }
    return *this;
  }
  ~VynText() { Release(); }

  std::string_view view() const noexcept {
    if (IsShared()) {
      const Rep* r = GetRep();
      return std::string_view(Chars(r), r->size);
    }
    return std::string_view(buf_, tag_);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  // Whether both texts share one heap block (then they are equal).
  bool sharesStorageWith(const VynText& other) const noexcept {
    return IsShared() && other.IsShared() && GetRep() == other.GetRep();
  }

  friend bool operator==(const VynText& a, const VynText& b) noexcept {
    return a.sharesStorageWith(b) || a.view() == b.view();
  }
  friend bool operator==(const VynText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const VynText& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }

 private:
  static constexpr uint8_t kShared = 0xff;
  struct Rep {
    std::atomic<uint32_t> refs;
    size_t size;
  };

  static const char* Chars(const Rep* r) noexcept { return reinterpret_cast<const char*>(r + 1); }
  bool IsShared() const noexcept { return tag_ == kShared; }
  Rep* GetRep() const noexcept {
    Rep* r;
    std::memcpy(&r, buf_, sizeof r);
    return r;
  }
  void Init(std::string_view text) {
    if (text.size() <= kInlineSize) {
      if (!text.empty()) std::memcpy(buf_, text.data(), text.size());
      tag_ = static_cast<uint8_t>(text.size());
    } else {
      Rep* r = MakeRep(text);
      std::memcpy(buf_, &r, sizeof r);
      tag_ = kShared;
    }
  }
  void Swap(VynText& other) noexcept {
    char tmp[sizeof buf_];
    std::memcpy(tmp, buf_, sizeof buf_);
    std::memcpy(buf_, other.buf_, sizeof buf_);
    std::memcpy(other.buf_, tmp, sizeof buf_);
    uint8_t t = tag_;
    tag_ = other.tag_;
    other.tag_ = t;
  }
  void Release() noexcept {
    if (IsShared()) Unref(GetRep());
    tag_ = 0;
  }
  static Rep* MakeRep(std::string_view text);
  static void Ref(Rep* r) noexcept { r->refs.fetch_add(1, std::memory_order_relaxed); }
  static void Unref(Rep* r) noexcept {
    if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Free(r);
  }
  static void Free(Rep* r) noexcept;

  char buf_[kInlineSize + 1] = {};
  uint8_t tag_ = 0;  // inline length, or kShared when buf_ holds a Rep*
};
