/*
 * Maps 64-bit stack hashes to stack ids for the writer. Each of the kBucketCount bucket words is
 * zero, a tagged pointer to a one-pair cell, or an untagged pointer to a four-entry trunk kept in
 * recency order. insert() grows a bucket from cell to trunk, and once the trunk holds four pairs
 * it copies them into a size-balanced tree. The tree's 24-byte nodes are taken in chunks of eight
 * from the shared pool file and addressed by 32-bit references. exist() must run before find(): it
 * records the bucket in last_bucket_ and, on a trunk hit, the entry index in found, which find()
 * then reads.
 */
#include "monitor/memory/stack_hash_map.h"

#include <string.h>

#include <new>

#include "monitor/memory/memory_db_support.h"
#include "monitor/memory/memory_pool_file.h"

namespace {

// Bucket words use their top byte as a tag, so the encoding relies on cell and trunk pointers
// having that byte clear: 0x01 marks a cell, 0x00 a trunk, and a zero word is an empty bucket.
constexpr uint64_t kCellTag = uint64_t{0x01} << 56;
constexpr uint64_t kTagMask = uint64_t{0xFF} << 56;
constexpr size_t kTreeChunkBytes = 192;
constexpr uint32_t kNodesPerChunk = 8;

struct sh_map_cell {
  uint64_t hash;
  uint32_t stack_identifier;
  uint32_t unused;
};

// left and right are pool references, and size counts the nodes of the subtree rooted here (0 for
// the sentinel); the balance checks in InsertAt compare these sizes.
struct tree_node {
  uint64_t hash;
  uint32_t stack_identifier;
  uint32_t size;
  uint32_t left;
  uint32_t right;
};
static_assert(sizeof(tree_node) == 24);
static_assert(sizeof(tree_node) * kNodesPerChunk == kTreeChunkBytes);

}  // namespace

// root and every missing child point at the nil sentinel; free_chain heads a list of spare nodes
// linked through their left field, with 0 meaning empty.
struct sh_map_node_tree {
  uint32_t root;
  uint32_t free_chain;
  uint32_t nil;
};

namespace {

tree_node* Node(uint32_t ref) { return static_cast<tree_node*>(shared_memory_pool_file_ptr(ref)); }

// Takes the head of the free chain. If the chain is empty or its head does not resolve, it
// allocates a 192-byte chunk, returns node 0 and chains nodes 1 to 7. Returns 0 when allocation
// fails.
uint32_t NewNode(sh_map_node_tree* tree) {
  if (tree->free_chain != 0) {
    uint32_t ref = tree->free_chain;
    tree_node* node = Node(ref);
    if (node != nullptr) {
      tree->free_chain = node->left;
      return ref;
    }
    tree->free_chain = 0;
  }
  auto* chunk = static_cast<tree_node*>(shared_memory_pool_file_alloc(kTreeChunkBytes));
  if (chunk == nullptr) return 0;
  uint32_t first = shared_memory_pool_file_ref(chunk);
  if (first == 0) return 0;
  // References count 8-byte units: node i of the chunk is 3 × i further.
  for (uint32_t i = kNodesPerChunk - 1; i >= 1; --i) {
    // Pushing from i = 7 down to 1 leaves the chain as first+3, first+6, …, first+21, then 0,
    // since free_chain is always 0 when a chunk is allocated.
    chunk[i].left = tree->free_chain;
    tree->free_chain = first + 3 * i;
  }
  return first;
}

// The sentinel comes from the tree's own allocator, so every tree spends at least one chunk. Its
// size of 0 lets Size() treat missing children as empty subtrees, and its children point back at
// itself.
sh_map_node_tree* MakeTree() {
  auto* tree = static_cast<sh_map_node_tree*>(memdb::Calloc(1, sizeof(sh_map_node_tree)));
  if (tree == nullptr) return nullptr;
  uint32_t nil = NewNode(tree);
  if (nil == 0) {
    memdb::Free(tree);
    return nullptr;
  }
  *Node(nil) = tree_node{0, 0, 0, nil, nil};
  tree->nil = nil;
  tree->root = nil;
  return tree;
}

uint32_t Size(uint32_t ref) { return Node(ref)->size; }

// Both rotations keep every size field right: the lifted node inherits the subtree's old total,
// and the lowered node is recounted from its new children.
void RotateRight(uint32_t* at) {
  tree_node* top = Node(*at);
  uint32_t left = top->left;
  tree_node* lifted = Node(left);
  top->left = lifted->right;
  lifted->right = *at;
  lifted->size = top->size;
  top->size = Size(top->left) + Size(top->right) + 1;
  *at = left;
}

void RotateLeft(uint32_t* at) {
  tree_node* top = Node(*at);
  uint32_t right = top->right;
  tree_node* lifted = Node(right);
  top->right = lifted->left;
  lifted->left = *at;
  lifted->size = top->size;
  top->size = Size(top->left) + Size(top->right) + 1;
  *at = right;
}

// Inserts below *at (recursion depth is the tree's height, logarithmic in a
// size-balanced tree) and rebalances on the way back.
void InsertAt(sh_map_node_tree* tree, uint32_t* at, uint32_t fresh) {
  if (*at == tree->nil) {
    *at = fresh;
    return;
  }
  tree_node* node = Node(*at);
  // Sizes grow on the way down before the new node is linked, which is sound because the insert
  // below cannot fail once fresh exists.
  node->size += 1;
  bool go_left = Node(fresh)->hash < node->hash;
  if (go_left) {
    InsertAt(tree, &node->left, fresh);
    node = Node(*at);
    // After a left insert, if the left child's outer grandchild outweighs the right subtree, one
    // right rotation rebalances. If its inner grandchild does, a left rotation of the child and
    // then a right rotation of this node rebalance. Only this node is checked here; the subtree
    // below was checked as the recursion returned.
    if (Size(Node(node->left)->left) > Size(node->right)) {
      RotateRight(at);
    } else if (Size(Node(node->left)->right) > Size(node->right)) {
      RotateLeft(&node->left);
      RotateRight(at);
    }
  } else {
    InsertAt(tree, &node->right, fresh);
    node = Node(*at);
    // Mirror case. Example with hashes 1, 2, 3 inserted in order: at root 1, Size(node 3) = 1 >
    // Size(nil) = 0, so RotateLeft makes 2 the root with size 3 and children 1 and 3 of size 1.
    if (Size(Node(node->right)->right) > Size(node->left)) {
      RotateLeft(at);
    } else if (Size(Node(node->right)->left) > Size(node->left)) {
      RotateRight(&node->right);
      RotateLeft(at);
    }
  }
}

// Gives the pair a fresh node of size 1 with nil children. Returns false only when no node can be
// allocated, and the tree is then unchanged.
bool TreeInsert(sh_map_node_tree* tree, uint64_t hash, uint32_t stack_identifier) {
  uint32_t fresh = NewNode(tree);
  if (fresh == 0) return false;
  *Node(fresh) = tree_node{hash, stack_identifier, 1, tree->nil, tree->nil};
  InsertAt(tree, &tree->root, fresh);
  return true;
}

// The node of `hash`, or nullptr.
tree_node* TreeFind(sh_map_node_tree* tree, uint64_t hash) {
  // Plain binary search from the root; a reference that does not resolve ends the search as a
  // miss.
  uint32_t at = tree->root;
  while (at != tree->nil) {
    tree_node* node = Node(at);
    if (node == nullptr) return nullptr;
    if (node->hash == hash) return node;
    at = hash < node->hash ? node->left : node->right;
  }
  return nullptr;
}

// A zero bucket has a zero tag and so yields nullptr here as well; callers test CellOf first.
sh_map_node_trunk* TrunkOf(uint64_t bucket) {
  return (bucket & kTagMask) == 0 ? reinterpret_cast<sh_map_node_trunk*>(bucket) : nullptr;
}
sh_map_cell* CellOf(uint64_t bucket) {
  return (bucket & kTagMask) == kCellTag ? reinterpret_cast<sh_map_cell*>(bucket & ~kTagMask) : nullptr;
}

// The entry whose next is `index` (the head has none): kNone when absent.
uint16_t Predecessor(const sh_map_node_trunk* trunk, uint16_t index) {
  // Walks at most four links, the trunk's capacity, so the walk ends even if the links form a
  // cycle.
  uint16_t at = trunk->head;
  for (int steps = 0; at != sh_map_node_trunk::kNone && steps < 4; ++steps) {
    if (trunk->entries[at].next == index) return at;
    at = trunk->entries[at].next;
  }
  return sh_map_node_trunk::kNone;
}

// Moves entry `index` (not the head) to the front; a moved tail hands its
// place to its predecessor.
void MoveToFront(sh_map_node_trunk* trunk, uint16_t index) {
  if (trunk->head == index) return;
  uint16_t before = Predecessor(trunk, index);
  if (before == sh_map_node_trunk::kNone) return;
  // Entries never move in the array; only next, head and tail change, so an index kept in found
  // stays valid.
  trunk->entries[before].next = trunk->entries[index].next;
  if (trunk->tail == index) trunk->tail = before;
  trunk->entries[index].next = trunk->head;
  trunk->head = index;
}

// Puts (hash, id) into the tail entry and to the front.
void ReplaceTail(sh_map_node_trunk* trunk, uint64_t hash, uint32_t stack_identifier) {
  // The least recently used pair is overwritten in place. When a tree exists it still holds that
  // pair, so the bucket loses nothing.
  uint16_t tail = trunk->tail;
  trunk->entries[tail].hash = hash;
  trunk->entries[tail].stack_identifier = stack_identifier;
  MoveToFront(trunk, tail);
  trunk->entries[trunk->tail].next = sh_map_node_trunk::kNone;
}

}  // namespace

// The map object holds only the bucket pointer and two counters. The bucket array is zero-filled
// mapped memory of kBucketCount × 8 = 2,105,336 bytes, so every bucket starts empty.
stack_hash_map* stack_hash_map::create() {
  void* storage = memdb::Calloc(1, sizeof(stack_hash_map));
  if (storage == nullptr) return nullptr;
  auto* map = new (storage) stack_hash_map();
  // 2 MiB of buckets, of which a map touches only the pages it uses.
  map->buckets_ = static_cast<uint64_t*>(memdb::MapZeroed(kBucketCount * sizeof(uint64_t)));
  if (map->buckets_ == nullptr) {
    memdb::Free(map);
    return nullptr;
  }
  return map;
}

void stack_hash_map::release() {
  // Only the buckets in use are visited (a map that was only read, as the
  // report's, has none: its 2 MiB of buckets are never touched).
  for (uint32_t i = 0; i < kBucketCount && used_buckets_ > 0; ++i) {
    uint64_t bucket = buckets_[i];
    if (bucket == 0) continue;
    // used_buckets_ counts non-empty buckets, so the scan ends after the last one instead of
    // reading every word.
    --used_buckets_;
    if (sh_map_cell* cell = CellOf(bucket)) {
      memdb::Free(cell);
    } else if (sh_map_node_trunk* trunk = TrunkOf(bucket)) {
      // Tree nodes live in the shared pool, which lasts as long as the process.
      memdb::Free(trunk->tree);
      memdb::Free(trunk);
    }
  }
  memdb::Unmap(buckets_, kBucketCount * sizeof(uint64_t));
  memdb::Free(this);
}

bool stack_hash_map::exist(uint64_t hash) {
  // The bucket is recorded before any test so find() can reread it; find() is meaningful only
  // after this returns true.
  last_bucket_ = static_cast<uint32_t>(hash % kBucketCount);
  uint64_t bucket = buckets_[last_bucket_];
  if (bucket == 0) return false;
  // A cell hit needs no further state, because find() reads the id straight from the cell.
  if (sh_map_cell* cell = CellOf(bucket)) return cell->hash == hash;
  sh_map_node_trunk* trunk = TrunkOf(bucket);
  if (trunk == nullptr || trunk->count == 0) return false;
  uint16_t at = trunk->head;
  // The scan follows recency order, and a hit moves the entry to the front, so repeated lookups of
  // a hot stack end at the first step.
  for (int steps = 0; at != sh_map_node_trunk::kNone && steps < 4; ++steps) {
    if (trunk->entries[at].hash == hash) {
      MoveToFront(trunk, at);
      trunk->found = at;
      return true;
    }
    at = trunk->entries[at].next;
  }
  if (trunk->tree == nullptr) return false;
  // A tree hit copies the pair into the trunk in place of its least recently used entry, which the
  // tree still holds. found then names that reused slot, now the head.
  tree_node* node = TreeFind(trunk->tree, hash);
  if (node == nullptr) return false;
  ReplaceTail(trunk, node->hash, node->stack_identifier);
  trunk->found = trunk->head;
  return true;
}

// Returns 0 for an empty bucket or an out-of-range found; trunk->found starts at 0 from Calloc.
uint32_t stack_hash_map::find() const {
  uint64_t bucket = buckets_[last_bucket_];
  if (sh_map_cell* cell = CellOf(bucket)) return cell->stack_identifier;
  sh_map_node_trunk* trunk = TrunkOf(bucket);
  if (trunk == nullptr || trunk->found >= 4) return 0;
  return trunk->entries[trunk->found].stack_identifier;
}

void stack_hash_map::insert(uint64_t hash, uint32_t stack_identifier) {
  uint32_t index = static_cast<uint32_t>(hash % kBucketCount);
  uint64_t& bucket = buckets_[index];
  // The first pair of a bucket goes into a cell, tagged so that TrunkOf rejects it.
  if (bucket == 0) {
    auto* cell = static_cast<sh_map_cell*>(memdb::Alloc(sizeof(sh_map_cell)));
    if (cell == nullptr) return;
    *cell = sh_map_cell{hash, stack_identifier, 0};
    bucket = reinterpret_cast<uint64_t>(cell) | kCellTag;
    ++used_buckets_;
    return;
  }
  if (sh_map_cell* cell = CellOf(bucket)) {
    // The second pair turns the bucket into a trunk: the cell is unpacked into entry 0 of a new
    // trunk (head = tail = 0) and freed, and the new pair is then added below like any other. If
    // the trunk cannot be allocated, the new pair is dropped and the cell stays.
    auto* trunk = static_cast<sh_map_node_trunk*>(memdb::Calloc(1, sizeof(sh_map_node_trunk)));
    if (trunk == nullptr) return;
    trunk->head = sh_map_node_trunk::kNone;
    trunk->tail = 0;
    trunk->entries[0] = {cell->hash, cell->stack_identifier, sh_map_node_trunk::kNone, 0};
    trunk->head = 0;
    trunk->count = 1;
    memdb::Free(cell);
    bucket = reinterpret_cast<uint64_t>(trunk);
  }
  sh_map_node_trunk* trunk = TrunkOf(bucket);
  if (trunk == nullptr) return;
  if (trunk->count < 4) {
    // Entries fill slots 0 to 3 in order, and each new one becomes head and links to the old head.
    // Example: after A, B and C the order is C, B, A, with A (slot 0) as tail and count 3.
    uint16_t slot = trunk->count;
    trunk->entries[slot] = {hash, stack_identifier, trunk->head, 0};
    if (trunk->head == sh_map_node_trunk::kNone) trunk->tail = slot;
    trunk->head = slot;
    trunk->count += 1;
    return;
  }
  // On the first overflow all four trunk pairs are copied into a new tree, so from then on the
  // tree holds every pair of the bucket and the trunk caches the four most recent. A failed node
  // allocation stops the copy and leaves only the pairs copied so far.
  if (trunk->tree == nullptr) {
    trunk->tree = MakeTree();
    if (trunk->tree != nullptr) {
      for (const auto& entry : trunk->entries) {
        if (!TreeInsert(trunk->tree, entry.hash, entry.stack_identifier)) break;
      }
    }
  }
  // Without a tree the evicted pair is forgotten: its stack would be
  // entered again, which finds its nodes while they are in the current band.
  if (trunk->tree != nullptr) (void)TreeInsert(trunk->tree, hash, stack_identifier);
  // The new pair takes the tail slot and becomes head, which evicts the least recently used pair
  // from the trunk only.
  ReplaceTail(trunk, hash, stack_identifier);
}

namespace {

// Checks recursively that every hash lies in [low, high], with inclusive bounds so equal hashes
// pass. It also checks that each size equals its children's sizes plus one and that the sentinel's
// size is 0. The balance condition itself is not checked.
bool Sound(const sh_map_node_tree* tree, uint32_t at, uint64_t low, uint64_t high, uint32_t* size) {
  if (at == tree->nil) {
    *size = 0;
    return Node(at)->size == 0;
  }
  const tree_node* node = Node(at);
  if (node->hash < low || node->hash > high) return false;
  uint32_t left = 0;
  uint32_t right = 0;
  if (!Sound(tree, node->left, low, node->hash, &left)) return false;
  if (!Sound(tree, node->right, node->hash, high, &right)) return false;
  *size = left + right + 1;
  return node->size == *size;
}

}  // namespace

// Uses the same bucket formula as exist() and insert(). The root's size is the pair count, and a
// cell or empty bucket yields 0.
uint32_t stack_hash_map_tree_size_for_testing(stack_hash_map* map, uint64_t hash) {
  sh_map_node_trunk* trunk = TrunkOf(map->buckets_[hash % stack_hash_map::kBucketCount]);
  return trunk != nullptr && trunk->tree != nullptr ? Node(trunk->tree->root)->size : 0;
}

bool stack_hash_map_tree_sound_for_testing(stack_hash_map* map, uint64_t hash) {
  sh_map_node_trunk* trunk = TrunkOf(map->buckets_[hash % stack_hash_map::kBucketCount]);
  uint32_t size = 0;
  return trunk != nullptr && trunk->tree != nullptr && Sound(trunk->tree, trunk->tree->root, 0, UINT64_MAX, &size);
}
