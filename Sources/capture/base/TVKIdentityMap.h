// TVKIdentityMap maps an object's address (its identity; never
// dereferenced) to a value, with constant expected time per find, insert
// and erase however many entries it holds. The entries live in one array
// (open addressing, linear probing, deletion by backward shift), so an
// insert allocates only when the array grows, and an erase never does.
//
// Thread safety: none; the owner guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

template <typename V>
class TVKIdentityMap {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots held: at least twice the entries, and at most sixteen times (or
  // sixteen), so a burst's table is given back as it drains.
  size_t capacity() const { return slots_.size(); }

  // The value of `key`, or null (always for a null key, which marks an
  // empty slot).
  V* find(const void* key) {
    if (size_ == 0 || key == nullptr) return nullptr;
    for (size_t i = Home(key);; i = Next(i)) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == nullptr) return nullptr;
    }
  }
  // Inserts (key, value) unless `key` is there; answers whether it did. A
  // null key is refused.
  bool insert(const void* key, V value) {
    if (key == nullptr) return false;
    if ((size_ + 1) * 2 > slots_.size()) Rehash(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = Home(key);; i = Next(i)) {
      if (slots_[i].key == key) return false;
      if (slots_[i].key == nullptr) {
        slots_[i].key = key;
        slots_[i].value = std::move(value);
        ++size_;
        return true;
      }
    }
  }
  // Removes `key`; answers its value through `out` (when given) and whether
  // it was there.
  bool erase(const void* key, V* out = nullptr) {
    if (size_ == 0 || key == nullptr) return false;
    size_t i = Home(key);
    while (slots_[i].key != key) {
      if (slots_[i].key == nullptr) return false;
      i = Next(i);
    }
    if (out != nullptr) *out = std::move(slots_[i].value);
    slots_[i].value = V();
    slots_[i].key = nullptr;
    --size_;
    // Moves later entries of the probe run back into the gap, so every
    // entry stays reachable from its home slot without tombstones.
    for (size_t gap = i, j = Next(i); slots_[j].key != nullptr; j = Next(j)) {
      const size_t home = Home(slots_[j].key);
      // The entry at j may fill the gap when its home is not in (gap, j].
      const bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
      if (stays) continue;
      slots_[gap].key = slots_[j].key;
      slots_[gap].value = std::move(slots_[j].value);
      slots_[j].value = V();
      slots_[j].key = nullptr;
      gap = j;
    }
    if (slots_.size() > 16 && size_ * 16 <= slots_.size()) Rehash(std::max<size_t>(16, slots_.size() / 4));
    return true;
  }

 private:
  struct Slot {
    const void* key = nullptr;
    V value{};
  };
  size_t Home(const void* key) const {
    // Addresses are aligned and clustered: mix the bits before masking.
    uint64_t h = reinterpret_cast<uintptr_t>(key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h) & (slots_.size() - 1);
  }
  size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
  void Rehash(size_t slots) {
    std::vector<Slot> old = std::move(slots_);
    slots_.clear();
    slots_.resize(slots);
    size_ = 0;
    for (Slot& s : old) {
      if (s.key != nullptr) insert(s.key, std::move(s.value));
    }
  }

  std::vector<Slot> slots_;  // size 0 or a power of two (16 or more), at most half full
  size_t size_ = 0;
};
