// The writer's memory of the stacks it has entered: 64-bit stack hash ->
// stack id. 263,167 buckets; a bucket holds nothing, one cell {hash, id}
// (tagged 0x01 in its top byte) or a trunk of the 4 most recently used
// pairs in recency order, behind which a size-balanced tree (nodes in the
// shared pool file, linked by 32-bit references) keeps every pair that
// overflowed the trunk.
//
// Thread safety: none; only the engine's writer thread uses the map.
#pragma once

#include <cstddef>
#include <cstdint>

struct sh_map_node_tree;
class stack_hash_map;

// Pairs kept in the overflow tree of `hash`'s bucket (once a bucket
// overflowed, its tree holds every pair of the bucket). 0 without a tree.
uint32_t stack_hash_map_tree_size_for_testing(stack_hash_map* map, uint64_t hash);
// Whether the tree of `hash`'s bucket is a sound size-balanced tree (every
// node's size is its children's plus one, keys in order).
bool stack_hash_map_tree_sound_for_testing(stack_hash_map* map, uint64_t hash);

struct sh_map_node_trunk {
  static constexpr uint16_t kNone = 0xFFFF;
  struct entry {
    uint64_t hash;
    uint32_t stack_identifier;
    uint16_t next;  // the following entry in recency order, kNone = end
    uint16_t unused;
  };
  uint16_t head;   // most recently used entry
  uint16_t tail;   // least recently used entry
  uint16_t count;  // entries in use (0-4)
  uint16_t found;  // entry of the last hit
  sh_map_node_tree* tree;
  entry entries[4];
};
static_assert(sizeof(sh_map_node_trunk) == 80);

class stack_hash_map {
 public:
  static constexpr uint32_t kBucketCount = 263167;

  // nullptr when the buckets cannot be allocated.
  static stack_hash_map* create();
  // Frees the buckets, their cells, trunks and tree headers, and the map.
  void release();

  // Looks the hash up; a hit is remembered for find().
  bool exist(uint64_t hash);
  // The stack id of the last hit of exist().
  uint32_t find() const;
  // Adds the pair (the hash must not be in the map yet).
  void insert(uint64_t hash, uint32_t stack_identifier);

 private:
  friend uint32_t stack_hash_map_tree_size_for_testing(stack_hash_map* map, uint64_t hash);
  friend bool stack_hash_map_tree_sound_for_testing(stack_hash_map* map, uint64_t hash);
  stack_hash_map() = default;
  uint64_t* buckets_ = nullptr;
  uint32_t used_buckets_ = 0;  // buckets that are not empty
  uint32_t last_bucket_ = 0;
};
