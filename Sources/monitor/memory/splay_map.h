// A splay tree of 16-byte allocation records keyed by 64-bit keys, kept in
// two buffer sources: the key source holds a 16-byte header {u32 root;
// u32 free chain; u32 capacity; u32 count} and nodes of 16 bytes {u64 key;
// u32 left; u32 right} (node 0 unused, a child of 0 means none); the value
// source holds one record per node index. Over files, the tree of a killed
// run is read back by the next run.
//
// Every node index read from a source is checked against the capacity, and
// walks are bounded by the node count, so a damaged file cannot send a walk
// out of the area or around a cycle.
//
// Thread safety: none; the owning database serialises callers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "monitor/memory/buffer_source.h"

struct tvk_zarn_allocation_event {
  uint32_t stack_identifier;
  uint32_t size;
  uint32_t object_type;
  uint32_t type_flags;  // 0 marks a free record
};
static_assert(sizeof(tvk_zarn_allocation_event) == 16);

class tvk_zarn_splay_map_simple_key {
 public:
  struct header {
    uint32_t root;
    uint32_t free_chain;
    uint32_t capacity;
    uint32_t count;
  };
  struct node {
    uint64_t key;
    uint32_t left;
    uint32_t right;
  };
  static_assert(sizeof(header) == 16 && sizeof(node) == 16);

  static constexpr uint32_t kDefaultGrowth = 0x10000;

  // Adopts the sources' tree when it is sound, else starts an empty one of
  // `capacity` nodes. Sources stay owned by the caller.
  tvk_zarn_splay_map_simple_key(tvk_zarn_buffer_source* key_source, tvk_zarn_buffer_source* value_source,
                                uint32_t capacity = kDefaultGrowth);

  // False when the map has no storage (its sources could not be sized).
  bool valid() const { return header_ != nullptr; }
  uint32_t count() const { return header_ != nullptr ? header_->count : 0; }
  uint32_t capacity() const { return header_ != nullptr ? header_->capacity : 0; }

  // Inserts or overwrites; false when the map could not grow.
  bool insert(uint64_t key, const tvk_zarn_allocation_event& value);
  // Removes the key when present.
  void remove(uint64_t key);
  // The record of `key`, or nullptr (splays the key to the root).
  tvk_zarn_allocation_event* find(uint64_t key);
  // Top-down splay of `key` in the subtree at `root`: answers whether the
  // key was found; *new_root is the subtree's new root.
  bool splay(uint64_t key, uint32_t root, uint32_t* new_root);
  // Calls visit(key, record) in ascending key order; stops after visiting
  // more nodes than the count says (a damaged tree).
  template <typename Visit>
  void inter_enumerate(Visit&& visit) const;

 private:
  bool reallocate_memory(bool first_time);
  void Attach();
  bool Sound(uint32_t index) const { return index < header_->capacity; }
  uint32_t Left(uint32_t index) const { return Sound(nodes_[index].left) ? nodes_[index].left : 0; }
  uint32_t Right(uint32_t index) const { return Sound(nodes_[index].right) ? nodes_[index].right : 0; }

  tvk_zarn_buffer_source* key_source_;
  tvk_zarn_buffer_source* value_source_;
  header* header_ = nullptr;
  node* nodes_ = nullptr;
  tvk_zarn_allocation_event* values_ = nullptr;
  uint32_t growth_;
};

template <typename Visit>
void tvk_zarn_splay_map_simple_key::inter_enumerate(Visit&& visit) const {
  if (header_ == nullptr || header_->count == 0 || !Sound(header_->root)) return;
  // An explicit stack as deep as the tree may be; a sound tree of `count`
  // nodes is at most `count` deep.
  uint32_t limit = header_->count;
  uint32_t* stack = static_cast<uint32_t*>(memdb::Alloc((static_cast<size_t>(limit) + 1) * sizeof(uint32_t)));
  if (stack == nullptr) return;
  uint32_t depth = 0;
  uint32_t visited = 0;
  uint32_t current = header_->root;
  while (current != 0 || depth > 0) {
    while (current != 0) {
      if (depth > limit) {
        memdb::Free(stack);
        return;
      }
      stack[depth++] = current;
      current = Left(current);
    }
    current = stack[--depth];
    if (++visited > limit) break;
    visit(nodes_[current].key, values_[current]);
    current = Right(current);
  }
  memdb::Free(stack);
}
