/*
 * Keeps allocation records in a splay tree whose header and nodes live in one buffer source and
 * whose records live in a second, both indexed by the same node number. The constructor either
 * adopts a tree left in the sources, after checking its header against their sizes, or sizes them
 * afresh. insert, remove and find each go through splay, which brings the key or its nearest
 * neighbour to the root, and each stores that new root back in the header. Freed slots are chained
 * through their left links and reused before fresh indices, and growth adds growth_ nodes to both
 * sources at once.
 */
#include "monitor/memory/splay_map.h"

#include <string.h>

// A capacity of 0 falls back to kDefaultGrowth, which is also the step every later growth adds.
tvk_zarn_splay_map_simple_key::tvk_zarn_splay_map_simple_key(tvk_zarn_buffer_source* key_source,
                                                             tvk_zarn_buffer_source* value_source,
                                                             uint32_t capacity)
    : key_source_(key_source), value_source_(value_source), growth_(capacity == 0 ? kDefaultGrowth : capacity) {
  size_t key_size = key_source_->size();
  if (key_size > sizeof(header) && key_source_->buffer() != nullptr && value_source_->buffer() != nullptr) {
    const header* stored = static_cast<const header*>(key_source_->buffer());
    uint64_t stored_capacity = stored->capacity;
    // With a stored capacity of 0x10000 the key source must hold at least 0x10000 × 16 + 16 =
    // 1048592 bytes and the value source 1048576, and root, free chain and count must each lie
    // below the capacity.
    if (stored_capacity > 0 && key_size >= stored_capacity * sizeof(node) + sizeof(header) &&
        stored->root < stored_capacity && stored->free_chain < stored_capacity && stored->count < stored_capacity &&
        value_source_->size() >= stored_capacity * sizeof(tvk_zarn_allocation_event)) {
      Attach();
      return;
    }
  }
  (void)reallocate_memory(true);  // no storage leaves the map invalid(); the database answers none
}

// The nodes sit right after the 16-byte header in the key buffer; the pointers must be re-derived
// after every resize of either source.
void tvk_zarn_splay_map_simple_key::Attach() {
  header_ = static_cast<header*>(key_source_->buffer());
  nodes_ = reinterpret_cast<node*>(static_cast<char*>(key_source_->buffer()) + sizeof(header));
  values_ = static_cast<tvk_zarn_allocation_event*>(value_source_->buffer());
}

// On the first call both sources are sized zeroed and only the capacity is set, so root, free
// chain and count start at 0; if either resize fails before Attach, header_ stays null.
bool tvk_zarn_splay_map_simple_key::reallocate_memory(bool first_time) {
  if (first_time) {
    uint64_t capacity = growth_;
    if (key_source_->realloc_zeroed(capacity * sizeof(node) + sizeof(header)) == nullptr) return false;
    if (value_source_->realloc_zeroed(capacity * sizeof(tvk_zarn_allocation_event)) == nullptr) return false;
    Attach();
    header_->capacity = static_cast<uint32_t>(capacity);
    return true;
  }
  uint64_t old_capacity = header_->capacity;
  // Growth goes e.g. from 0x10000 to 0x20000 nodes and stops short of a capacity the 32-bit field
  // cannot hold.
  uint64_t new_capacity = old_capacity + growth_;
  if (new_capacity > UINT32_MAX) return false;
  // The header is copied out before the key buffer is resized and written over the new buffer's
  // start afterwards, so root, free chain and count carry over.
  header saved = *header_;
  if (key_source_->realloc(new_capacity * sizeof(node) + sizeof(header)) == nullptr) {
    // After a failed resize the pointers are re-read from the sources, and the header keeps its
    // old capacity.
    Attach();
    return false;
  }
  char* keys = static_cast<char*>(key_source_->buffer());
  memset(keys + sizeof(header) + old_capacity * sizeof(node), 0, (new_capacity - old_capacity) * sizeof(node));
  memcpy(keys, &saved, sizeof(saved));
  if (value_source_->realloc(new_capacity * sizeof(tvk_zarn_allocation_event)) == nullptr) {
    Attach();
    return false;
  }
  char* values = static_cast<char*>(value_source_->buffer());
  memset(values + old_capacity * sizeof(tvk_zarn_allocation_event), 0,
         (new_capacity - old_capacity) * sizeof(tvk_zarn_allocation_event));
  Attach();
  // The capacity is raised last, after both sources grew, so Sound never admits an index beyond
  // either buffer.
  header_->capacity = static_cast<uint32_t>(new_capacity);
  return true;
}

// Node 0 serves as the scratch header: smaller keys collect under its right link, larger ones
// under its left, with l and r the current tails (0 while empty). When the key is absent, the last
// node reached, a neighbour of the key in order, becomes the root.
bool tvk_zarn_splay_map_simple_key::splay(uint64_t key, uint32_t root, uint32_t* new_root) {
  uint32_t t = Sound(root) ? root : 0;
  if (t == 0) {
    *new_root = 0;
    return false;
  }
  node& scratch = nodes_[0];
  scratch.left = scratch.right = 0;
  uint32_t l = 0;
  uint32_t r = 0;
  uint32_t steps = 0;
  for (;;) {
    if (key < nodes_[t].key) {
      uint32_t y = Left(t);
      if (y == 0) break;
      if (key < nodes_[y].key) {  // zig-zig: rotate right first
        nodes_[t].left = Right(y);
        nodes_[y].right = t;
        t = y;
        if (Left(t) == 0) break;
      }
      nodes_[r].left = t;  // link right
      r = t;
      t = Left(t);
    } else if (key > nodes_[t].key) {
      uint32_t y = Right(t);
      if (y == 0) break;
      if (key > nodes_[y].key) {  // zag-zag: rotate left first
        nodes_[t].right = Left(y);
        nodes_[y].left = t;
        t = y;
        if (Right(t) == 0) break;
      }
      nodes_[l].right = t;  // link left
      l = t;
      t = Right(t);
    } else {
      break;
    }
    if (++steps > header_->capacity) break;  // a cycle in a damaged tree
  }
  // Reassembly: t's subtrees go to the tails of the side trees, then the side trees become t's
  // children.
  nodes_[l].right = Left(t);
  nodes_[r].left = Right(t);
  nodes_[t].left = scratch.right;
  nodes_[t].right = scratch.left;
  *new_root = t;
  return nodes_[t].key == key;
}

bool tvk_zarn_splay_map_simple_key::insert(uint64_t key, const tvk_zarn_allocation_event& value) {
  if (header_ == nullptr) return false;
  // Index 0 is never used, so growth comes once count + 1 reaches capacity: at capacity 0x10000
  // and count 0xFFFF the map grows first.
  if (header_->count + 1 >= header_->capacity && !reallocate_memory(false)) return false;
  uint32_t fresh;
  // An empty tree, or a count without a root, restarts at the free chain's head or at index 1 with
  // count 1.
  if (header_->count == 0 || header_->root == 0) {
    fresh = header_->free_chain != 0 && Sound(header_->free_chain) ? header_->free_chain : 1;
    if (fresh == header_->free_chain) header_->free_chain = Left(fresh);
    header_->count = 1;
    nodes_[fresh] = node{key, 0, 0};
    values_[fresh] = value;
    header_->root = fresh;
    return true;
  }
  uint32_t root = 0;
  // A key already present only has its record overwritten; the count is unchanged.
  if (splay(key, header_->root, &root)) {
    header_->root = root;
    values_[root] = value;
    return true;
  }
  header_->count += 1;
  if (header_->free_chain != 0 && Sound(header_->free_chain)) {
    fresh = header_->free_chain;
    header_->free_chain = Left(fresh);
  } else {
    fresh = header_->count;
  }
  node made{key, 0, 0};
  // The splayed root is the key's neighbour: a smaller key takes the old root's left subtree and
  // keeps the old root as its right child, a larger key the mirror image.
  if (key < nodes_[root].key) {
    made.left = Left(root);
    made.right = root;
    nodes_[root].left = 0;
  } else {
    made.right = Right(root);
    made.left = root;
    nodes_[root].right = 0;
  }
  nodes_[fresh] = made;
  values_[fresh] = value;
  header_->root = fresh;
  return true;
}

void tvk_zarn_splay_map_simple_key::remove(uint64_t key) {
  if (header_ == nullptr || header_->count == 0) return;
  uint32_t root = 0;
  bool found = splay(key, header_->root, &root);
  header_->root = root;
  if (!found) return;
  uint32_t left = Left(root);
  uint32_t right = Right(root);
  // With a left subtree, its new top has no right child and adopts the removed node's right
  // subtree; without one, the right subtree becomes the whole tree.
  if (left != 0) {
    uint32_t top = 0;
    (void)splay(key, left, &top);  // every key there is smaller: the largest rises
    nodes_[top].right = right;
    header_->root = top;
  } else {
    header_->root = right;
  }
  // The freed slot is pushed onto the free chain through its left link, and its zeroed record has
  // type_flags 0.
  nodes_[root] = node{0, header_->free_chain, 0};
  values_[root] = tvk_zarn_allocation_event{};
  header_->free_chain = root;
  header_->count -= 1;
}

// Even a miss reshapes the tree: the neighbour splayed up is stored as the new root.
tvk_zarn_allocation_event* tvk_zarn_splay_map_simple_key::find(uint64_t key) {
  if (header_ == nullptr || header_->count == 0) return nullptr;
  uint32_t root = 0;
  bool found = splay(key, header_->root, &root);
  header_->root = root;
  return found ? &values_[root] : nullptr;
}
