// Call trees from sampled stacks. A stack is an array of return addresses,
// innermost frame first. Every stack becomes a chain of nodes; chains that
// share addresses are merged and their sample counts added; the forest is
// answered as node dictionaries, most-sampled branches first:
//   {"instruction_address", "object_name" (only with a symbol), "sample",
//    "sample_background", "child" (only with children)}
// Nodes of equal counts keep the order in which they were first seen (a
// stable sort by descending count).
//
// QXLagStackTracePool reads a caller's ring (the main thread's samples) and
// builds callee trees rooted at the outermost caller. TVKZarnStackTracePool
// owns a ring of stacks of CPU-heavy threads, each weighted by its CPU usage
// (count = CPU / 5, at most 50 frames, rooted at the innermost frame).
//
// Thread safety: none; a pool is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/foundation/value.h"

class TVKZarnAddressFrame {
 public:
  TVKZarnAddressFrame(uint64_t address, uint32_t repeatCount, bool isInBackground);

  void addChildFrame(std::shared_ptr<TVKZarnAddressFrame> child);
  // The first node of the subtree in pre-order with the address, or null.
  TVKZarnAddressFrame* tryFoundAddressFrameWithAddress(uint64_t address);
  // Asks the symbol lookup (when one is installed) for address - 1, then
  // symbolicates the children.
  void symbolicate();
  plat::Value getInfoDict() const;
  std::string description() const { return descriptionWithDeep(0); }
  std::string descriptionWithDeep(int depth) const;

  uint64_t address = 0;
  uint32_t repeatCount = 0;
  uint32_t repeatCountInBackground = 0;
  std::vector<std::shared_ptr<TVKZarnAddressFrame>> childAddressFrame;
  const char* m_symbolName = nullptr;  // borrowed from the symbol table

  // The symbol lookup used by symbolicate (null: none, the default).
  using SymbolLookup = const char* (*)(uint64_t address);
  static void setSymbolLookup(SymbolLookup lookup);
};

// Shared by both pools: forest building and answering.
class TVKZarnCallForest {
 public:
  void p_addAddressFrame(std::shared_ptr<TVKZarnAddressFrame> chain, bool addBackground);
  plat::Value MakeAnswer();  // array of node dictionaries
  std::string description() const;
  void clear() { parentAddressFrame.clear(); }

  std::vector<std::shared_ptr<TVKZarnAddressFrame>> parentAddressFrame;
};

class QXLagStackTracePool {
 public:
  QXLagStackTracePool(uint64_t* const* stackCyclePool, const uint64_t* stackCount, uint64_t maxStackCount);
  plat::Value makeCallTree();
  std::string description() const { return forest_.description(); }
  // The chain of one stack: outermost caller at the root.
  static std::shared_ptr<TVKZarnAddressFrame> p_getAddressFrameWithStackTraces(const uint64_t* stack,
                                                                               uint64_t length);

 private:
  uint64_t* const* m_stackCyclePool;
  const uint64_t* m_stackCount;
  uint64_t m_maxStackCount;
  TVKZarnCallForest forest_;
};

class TVKZarnLagStackTracePoolUtil {
 public:
  static plat::Value makeCallTreeWithStackCyclePool(uint64_t* const* stackCyclePool, const uint64_t* stackCount,
                                                    uint64_t maxStackTraceCount);
};

class TVKZarnStackTracePool {
 public:
  explicit TVKZarnStackTracePool(uint64_t maxStackTraceCount = 10);
  // Takes the stack; a null or empty stack is ignored.
  void addThreadStack(std::unique_ptr<uint64_t[]> stack, uint64_t length, float cpu, bool isInBackground);
  plat::Value makeCallTree();
  std::string description() const { return forest_.description(); }
  uint64_t maxStackCount() const { return m_maxStackCount; }
  // The chain of one stack: innermost frame at the root, at most 50 nodes.
  static std::shared_ptr<TVKZarnAddressFrame> p_getAddressFrameWithStackTraces(const uint64_t* stack,
                                                                               uint64_t length, float cpu,
                                                                               bool isInBackground);

 private:
  struct Slot {
    std::unique_ptr<uint64_t[]> stack;
    uint64_t length = 0;
    float cpu = 0;
    bool inBackground = false;
  };
  std::vector<Slot> slots_;
  uint64_t m_poolTailPoint = 0;
  uint64_t m_maxStackCount;
  TVKZarnCallForest forest_;
};
