// A size-balanced tree of fixed-size values kept in a buffer source: a
// 16-byte header {u32 root; u32 free chain; u32 capacity; u32 count} and
// `capacity` nodes {value; u32 left; u32 right; u32 size}; node 0 is the
// empty node (all zero), a child of 0 means none. Equal keys go right.
//
// A source that already holds a tree (the file of an earlier run) is
// adopted only when every reachable node is in bounds, its size is its
// children's plus one, the tree's balance holds (so its height is
// logarithmic) and the root's size is the count; otherwise the tree starts
// empty. Every walk is iterative or bounded by that height.
//
// Thread safety: none; the owner serialises callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string.h>

#include "monitor/memory/buffer_source.h"

template <typename Value, typename Key, Key (*KeyOf)(const Value&)>
class tvk_zarn_sb_tree {
 public:
  struct header {
    uint32_t root;
    uint32_t free_chain;
    uint32_t capacity;
    uint32_t count;
  };
  struct node {
    Value value;
    uint32_t left;
    uint32_t right;
    uint32_t size;
  };

  tvk_zarn_sb_tree(uint32_t growth, tvk_zarn_buffer_source* source) : growth_(growth), source_(source) {
    if (Adoptable()) {
      adopted_ = true;
      return;
    }
    size_t bytes = static_cast<size_t>(growth_) * sizeof(node) + sizeof(header);
    if (source_->realloc_zeroed(bytes) == nullptr) return;
    Header()->capacity = growth_;
  }

  bool valid() const { return source_->buffer() != nullptr && source_->size() >= sizeof(header); }
  // Whether the tree is the one its storage held (else it started empty).
  bool adopted() const { return adopted_; }
  uint32_t count() const { return valid() ? Header()->count : 0; }

  // Inserts a copy of `value`: its node index, or 0 when the tree cannot grow.
  uint32_t insert(const Value& value) {
    if (!valid()) return 0;
    if (Header()->capacity == 0 || Header()->count + 1 >= Header()->capacity) {
      if (!reallocate_memory()) return 0;
    }
    header* h = Header();
    uint32_t fresh;
    if (h->free_chain != 0 && h->free_chain < h->capacity) {
      fresh = h->free_chain;
      h->free_chain = Node(fresh).left;
    } else {
      fresh = h->count + 1;
    }
    h->count += 1;
    Node(fresh) = node{value, 0, 0, 1};
    inter_insert(&h->root, fresh);
    return fresh;
  }

  // The node index of `key`, or 0; remembered as last_found().
  uint32_t find(Key key) {
    last_found_ = 0;
    if (!valid()) return 0;
    uint32_t at = Header()->root;
    for (uint32_t steps = 0; at != 0 && at < Header()->capacity && steps < Header()->capacity; ++steps) {
      Key here = KeyOf(Node(at).value);
      if (key == here) {
        last_found_ = at;
        return at;
      }
      at = key < here ? Node(at).left : Node(at).right;
    }
    return 0;
  }
  uint32_t last_found() const { return last_found_; }

  // The value of node `index`, or nullptr for 0 or an index out of range.
  const Value* value_at(uint32_t index) const {
    if (!valid() || index == 0 || index >= Header()->capacity) return nullptr;
    return &NodeConst(index).value;
  }

  // The same for changing the value in place (the caller keeps its key).
  Value* mutable_value_at(uint32_t index) {
    if (!valid() || index == 0 || index >= Header()->capacity) return nullptr;
    return &Node(index).value;
  }
  // Node indices run from 1 to capacity - 1 (0 when the tree is invalid).
  uint32_t capacity() const { return valid() ? Header()->capacity : 0; }

  // Calls f(Value&) for every node reachable from the root, none twice in
  // a sound tree (at most count() calls whatever the links).
  template <typename F>
  void for_each_value(F&& f) {
    if (!valid()) return;
    const header* h = Header();
    uint32_t limit = h->count;
    if (limit >= h->capacity) return;
    uint32_t* stack = static_cast<uint32_t*>(memdb::Alloc(static_cast<size_t>(limit + 1) * sizeof(uint32_t)));
    if (stack == nullptr) return;
    uint32_t depth = 0;
    if (h->root != 0 && h->root < h->capacity) stack[depth++] = h->root;
    for (uint32_t visited = 0; depth > 0 && visited < limit; ++visited) {
      node& n = Node(stack[--depth]);
      f(n.value);
      if (n.left != 0 && n.left < h->capacity && depth < limit) stack[depth++] = n.left;
      if (n.right != 0 && n.right < h->capacity && depth < limit) stack[depth++] = n.right;
    }
    memdb::Free(stack);
  }

  // Whether the subtree at `index` is sound (see the top of this file).
  bool check_tree(uint32_t index) const {
    if (!valid()) return false;
    const header* h = Header();
    if (NodeConst(0).size != 0 || NodeConst(0).left != 0 || NodeConst(0).right != 0) return false;
    if (index >= h->capacity) return false;
    // Iterative walk with a visit limit; checked sizes rule out cycles.
    uint32_t limit = h->count + 1;
    uint32_t visited = 0;
    uint32_t* stack = static_cast<uint32_t*>(memdb::Alloc(static_cast<size_t>(limit + 1) * sizeof(uint32_t)));
    if (stack == nullptr) return false;
    uint32_t depth = 0;
    bool sound = true;
    if (index != 0) stack[depth++] = index;
    while (sound && depth > 0) {
      uint32_t at = stack[--depth];
      if (++visited > limit) {
        sound = false;
        break;
      }
      const node& n = NodeConst(at);
      if (n.left >= h->capacity || n.right >= h->capacity) {
        sound = false;
        break;
      }
      // Grandchildren are checked for range before their sizes are read.
      const node& l = NodeConst(n.left);
      const node& r = NodeConst(n.right);
      if (l.left >= h->capacity || l.right >= h->capacity || r.left >= h->capacity || r.right >= h->capacity) {
        sound = false;
        break;
      }
      uint32_t left = l.size;
      uint32_t right = r.size;
      uint64_t expected = uint64_t{left} + right + 1;
      // Size-balance: no nephew outweighs its uncle.
      if (n.size != expected || NodeConst(l.left).size > right || NodeConst(l.right).size > right ||
          NodeConst(r.left).size > left || NodeConst(r.right).size > left) {
        sound = false;
        break;
      }
      if (n.left != 0) {
        if (depth >= limit) { sound = false; break; }
        stack[depth++] = n.left;
      }
      if (n.right != 0) {
        if (depth >= limit) { sound = false; break; }
        stack[depth++] = n.right;
      }
    }
    memdb::Free(stack);
    return sound;
  }

 private:
  header* Header() const { return static_cast<header*>(source_->buffer()); }
  node& Node(uint32_t index) const {
    return reinterpret_cast<node*>(static_cast<char*>(source_->buffer()) + sizeof(header))[index];
  }
  const node& NodeConst(uint32_t index) const { return Node(index); }

  bool Adoptable() const {
    if (source_->buffer() == nullptr || source_->size() <= sizeof(header)) return false;
    const header* h = Header();
    if (h->capacity == 0 || source_->size() < static_cast<uint64_t>(h->capacity) * sizeof(node) + sizeof(header)) {
      return false;
    }
    if (h->root >= h->capacity || h->free_chain >= h->capacity || h->count >= h->capacity) return false;
    if (NodeConst(h->root).size != (h->root == 0 ? 0 : h->count)) return false;
    return check_tree(h->root);
  }

  bool reallocate_memory() {
    header saved = *Header();
    uint64_t capacity = uint64_t{saved.capacity} + growth_;
    if (capacity >= UINT32_MAX) return false;
    size_t old_bytes = static_cast<size_t>(saved.capacity) * sizeof(node) + sizeof(header);
    size_t bytes = static_cast<size_t>(capacity) * sizeof(node) + sizeof(header);
    if (source_->realloc(bytes) == nullptr) return false;
    memset(static_cast<char*>(source_->buffer()) + old_bytes, 0, bytes - old_bytes);
    saved.capacity = static_cast<uint32_t>(capacity);
    memcpy(source_->buffer(), &saved, sizeof(saved));
    return true;
  }

  uint32_t Size(uint32_t index) const { return NodeConst(index).size; }

  void RotateRight(uint32_t* at) {
    uint32_t top = *at;
    uint32_t lifted = Node(top).left;
    Node(top).left = Node(lifted).right;
    Node(lifted).right = top;
    Node(lifted).size = Node(top).size;
    Node(top).size = Size(Node(top).left) + Size(Node(top).right) + 1;
    *at = lifted;
  }
  void RotateLeft(uint32_t* at) {
    uint32_t top = *at;
    uint32_t lifted = Node(top).right;
    Node(top).right = Node(lifted).left;
    Node(lifted).left = top;
    Node(lifted).size = Node(top).size;
    Node(top).size = Size(Node(top).left) + Size(Node(top).right) + 1;
    *at = lifted;
  }

  // Recursion depth is the tree's height: logarithmic in a sound tree.
  void inter_insert(uint32_t* at, uint32_t fresh) {
    if (*at == 0) {
      *at = fresh;
      return;
    }
    uint32_t here = *at;
    Node(here).size += 1;
    if (KeyOf(Node(fresh).value) < KeyOf(Node(here).value)) {
      uint32_t child = Node(here).left;
      inter_insert(&child, fresh);
      Node(here).left = child;
      if (Size(Node(child).left) > Size(Node(here).right)) {
        RotateRight(at);
      } else if (Size(Node(child).right) > Size(Node(here).right)) {
        uint32_t lowered = Node(here).left;
        RotateLeft(&lowered);
        Node(here).left = lowered;
        RotateRight(at);
      }
    } else {
      uint32_t child = Node(here).right;
      inter_insert(&child, fresh);
      Node(here).right = child;
      if (Size(Node(child).right) > Size(Node(here).left)) {
        RotateLeft(at);
      } else if (Size(Node(child).left) > Size(Node(here).left)) {
        uint32_t lowered = Node(here).right;
        RotateRight(&lowered);
        Node(here).right = lowered;
        RotateLeft(at);
      }
    }
  }

  uint32_t growth_;
  tvk_zarn_buffer_source* source_;
  bool adopted_ = false;
  uint32_t last_found_ = 0;
};
