/*
 * Turns sampled stacks into merged call trees. Each pool makes one chain per stack and hands it to
 * a TVKZarnCallForest: the lag pool roots its chains at the last address, and the CPU pool roots
 * them at the first, with counts derived from CPU usage. The forest merges a chain into the first
 * node of any existing tree that has the chain's root address, and otherwise adds it as a new
 * root. MakeAnswer then sorts the trees, symbolicates them through a process-wide lookup function
 * and builds the dictionaries. makeCallTree clears the forest first, so each call starts from the
 * pool's current stacks only.
 */
#include "monitor/lag/TVKZarnStackTracePool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

// Atomic, so a lookup installed on one thread is seen by the threads that symbolicate.
std::atomic<TVKZarnAddressFrame::SymbolLookup> g_symbolLookup{nullptr};

// Caps the CPU chains; deeper frames are dropped.
constexpr uint64_t kMaxCpuChainLength = 50;

using FramePtr = std::shared_ptr<TVKZarnAddressFrame>;

// Most-sampled first; equal counts keep their order. A strict weak order,
// used with a stable sort.
void SortByCount(std::vector<FramePtr>* frames) {
  std::stable_sort(frames->begin(), frames->end(),
                   [](const FramePtr& a, const FramePtr& b) { return a->repeatCount > b->repeatCount; });
}

void MergeAddressFrame(TVKZarnAddressFrame* into, const FramePtr& from, bool addBackground);

// Merges child list `b` into `a`: equal addresses merge into the first
// match of `a` as it was before; the rest are appended in order.
void MergeAddressFrameArray(std::vector<FramePtr>* a, const std::vector<FramePtr>& b, bool addBackground) {
  if (b.empty()) return;
  // Only the entries present before this merge are searched, so the unmatched nodes appended here
  // are never merged with each other: merging b = [A, C, C] into a = [A, B] gives [A, B, C, C].
  const size_t original = a->size();
  std::vector<FramePtr> aside;
  for (const FramePtr& x : b) {
    TVKZarnAddressFrame* match = nullptr;
    for (size_t i = 0; i < original; ++i) {
      if ((*a)[i]->address == x->address) {
        match = (*a)[i].get();
        break;
      }
    }
    if (match != nullptr) {
      MergeAddressFrame(match, x, addBackground);
    } else {
      aside.push_back(x);
    }
  }
  a->insert(a->end(), aside.begin(), aside.end());
}

void MergeAddressFrame(TVKZarnAddressFrame* into, const FramePtr& from, bool addBackground) {
  // Counts add: merging a node of 3 samples into one of 5 leaves 8.
  into->repeatCount += from->repeatCount;
  // The lag pool passes false, so its background counts stay as first recorded.
  if (addBackground) into->repeatCountInBackground += from->repeatCountInBackground;
  if (!into->childAddressFrame.empty()) {
    MergeAddressFrameArray(&into->childAddressFrame, from->childAddressFrame, addBackground);
  } else {
    // A leaf takes the other node's children by sharing their pointers rather than copying the
    // nodes.
    into->childAddressFrame = from->childAddressFrame;
  }
}

plat::Value InfoDictFromAddressFrame(TVKZarnAddressFrame* frame) {
  plat::Value dict = frame->getInfoDict();
  // Sorts the live children in place, so the tree keeps this order after answering.
  if (frame->childAddressFrame.size() >= 2) SortByCount(&frame->childAddressFrame);
  plat::Value children = plat::Value::MakeArray();
  for (const FramePtr& child : frame->childAddressFrame) children.Push(InfoDictFromAddressFrame(child.get()));
  // Leaves get no "child" key at all.
  if (!children.empty()) dict.Set("child", std::move(children));
  return dict;
}

}  // namespace

TVKZarnAddressFrame::TVKZarnAddressFrame(uint64_t address_value, uint32_t count, bool isInBackground)
    : address(address_value), repeatCount(count), repeatCountInBackground(isInBackground ? count : 0) {}

void TVKZarnAddressFrame::addChildFrame(std::shared_ptr<TVKZarnAddressFrame> child) {
  childAddressFrame.push_back(std::move(child));
}

TVKZarnAddressFrame* TVKZarnAddressFrame::tryFoundAddressFrameWithAddress(uint64_t wanted) {
  // Iterative pre-order walk: chains may be deep.
  std::vector<TVKZarnAddressFrame*> pending = {this};
  while (!pending.empty()) {
    TVKZarnAddressFrame* node = pending.back();
    pending.pop_back();
    if (node->address == wanted) return node;
    // Children are pushed in reverse so that the first child is popped first, giving a
    // left-to-right pre-order.
    for (auto it = node->childAddressFrame.rbegin(); it != node->childAddressFrame.rend(); ++it) {
      pending.push_back(it->get());
    }
  }
  return nullptr;
}

void TVKZarnAddressFrame::symbolicate() {
  SymbolLookup lookup = g_symbolLookup.load();
  std::vector<TVKZarnAddressFrame*> pending = {this};
  while (!pending.empty()) {
    TVKZarnAddressFrame* node = pending.back();
    pending.pop_back();
    // Return addresses point just past the call, so address - 1 falls inside the calling
    // instruction; address 0 is skipped so that the subtraction cannot wrap.
    if (lookup != nullptr && node->address > 0) {
      // A null answer leaves any earlier name in place.
      if (const char* name = lookup(node->address - 1)) node->m_symbolName = name;
    }
    for (const FramePtr& child : node->childAddressFrame) pending.push_back(child.get());
  }
}

void TVKZarnAddressFrame::setSymbolLookup(SymbolLookup lookup) { g_symbolLookup.store(lookup); }

plat::Value TVKZarnAddressFrame::getInfoDict() const {
  plat::Value dict = plat::Value::MakeObject();
  dict.Set("instruction_address", address);
  if (m_symbolName != nullptr) dict.Set("object_name", std::string(m_symbolName));
  dict.Set("sample", repeatCount);
  dict.Set("sample_background", repeatCountInBackground);
  return dict;
}

std::string TVKZarnAddressFrame::descriptionWithDeep(int depth) const {
  std::string text(static_cast<size_t>(depth), '\t');
  // snprintf cuts any line longer than this buffer.
  char line[256];
  if (m_symbolName != nullptr) {
    std::snprintf(line, sizeof line, "%u(BG:%u) %s\n", repeatCount, repeatCountInBackground, m_symbolName);
  } else {
    std::snprintf(line, sizeof line, "%u(BG:%u) 0x%llx\n", repeatCount, repeatCountInBackground,
                  static_cast<unsigned long long>(address));
  }
  text += line;
  for (const FramePtr& child : childAddressFrame) text += child->descriptionWithDeep(depth + 1);
  return text;
}

void TVKZarnCallForest::p_addAddressFrame(std::shared_ptr<TVKZarnAddressFrame> chain, bool addBackground) {
  if (chain == nullptr) return;
  for (const FramePtr& root : parentAddressFrame) {
    // The whole tree under each root is searched, so a chain whose root address appears deep in an
    // earlier tree merges there and not only at a root.
    if (TVKZarnAddressFrame* found = root->tryFoundAddressFrameWithAddress(chain->address)) {
      MergeAddressFrame(found, chain, addBackground);
      return;
    }
  }
  parentAddressFrame.push_back(std::move(chain));
}

plat::Value TVKZarnCallForest::MakeAnswer() {
  // Roots are sorted before answering; a single root needs no sort.
  if (parentAddressFrame.size() >= 2) SortByCount(&parentAddressFrame);
  plat::Value answer = plat::Value::MakeArray();
  for (const FramePtr& root : parentAddressFrame) {
    root->symbolicate();
    answer.Push(InfoDictFromAddressFrame(root.get()));
  }
  return answer;
}

std::string TVKZarnCallForest::description() const {
  std::string text;
  for (const FramePtr& root : parentAddressFrame) text += root->description();
  return text;
}

QXLagStackTracePool::QXLagStackTracePool(uint64_t* const* stackCyclePool, const uint64_t* stackCount,
                                         uint64_t maxStackCount)
    : m_stackCyclePool(stackCyclePool), m_stackCount(stackCount), m_maxStackCount(maxStackCount) {}

std::shared_ptr<TVKZarnAddressFrame> QXLagStackTracePool::p_getAddressFrameWithStackTraces(const uint64_t* stack,
                                                                                          uint64_t length) {
  if (stack == nullptr || length == 0) return nullptr;
  auto root = std::make_shared<TVKZarnAddressFrame>(stack[length - 1], 1, false);
  TVKZarnAddressFrame* parent = root.get();
  // Counts down from length - 2 to 0, each frame becoming the callee of the one before it: stack
  // [f0, f1, f2] gives the chain f2 → f1 → f0.
  for (uint64_t i = length - 1; i-- > 0;) {
    auto child = std::make_shared<TVKZarnAddressFrame>(stack[i], 1, false);
    TVKZarnAddressFrame* next = child.get();
    parent->addChildFrame(std::move(child));
    parent = next;
  }
  return root;
}

plat::Value QXLagStackTracePool::makeCallTree() {
  forest_.clear();
  if (m_stackCyclePool != nullptr && m_stackCount != nullptr) {
    // Every slot below maxStackCount is read; slots with a null stack or a zero count give no
    // chain, and p_addAddressFrame skips them.
    for (uint64_t i = 0; i < m_maxStackCount; ++i) {
      forest_.p_addAddressFrame(p_getAddressFrameWithStackTraces(m_stackCyclePool[i], m_stackCount[i]),
                                /*addBackground=*/false);
    }
  }
  return forest_.MakeAnswer();
}

plat::Value TVKZarnLagStackTracePoolUtil::makeCallTreeWithStackCyclePool(uint64_t* const* stackCyclePool,
                                                                        const uint64_t* stackCount,
                                                                        uint64_t maxStackTraceCount) {
  QXLagStackTracePool pool(stackCyclePool, stackCount, maxStackTraceCount);
  return pool.makeCallTree();
}

TVKZarnStackTracePool::TVKZarnStackTracePool(uint64_t maxStackTraceCount)
    : slots_(maxStackTraceCount), m_maxStackCount(maxStackTraceCount) {}

void TVKZarnStackTracePool::addThreadStack(std::unique_ptr<uint64_t[]> stack, uint64_t length, float cpu,
                                           bool isInBackground) {
  // An empty ring is refused before the modulo below, which would divide by zero.
  if (stack == nullptr || length == 0 || slots_.empty()) return;
  Slot& slot = slots_[m_poolTailPoint];
  slot.stack = std::move(stack);  // frees the stack it replaces
  slot.length = length;
  slot.cpu = cpu;
  slot.inBackground = isInBackground;
  // Wraps to the oldest slot: with 100 slots, the 101st stack overwrites the first.
  m_poolTailPoint = (m_poolTailPoint + 1) % m_maxStackCount;
}

std::shared_ptr<TVKZarnAddressFrame> TVKZarnStackTracePool::p_getAddressFrameWithStackTraces(const uint64_t* stack,
                                                                                            uint64_t length,
                                                                                            float cpu,
                                                                                            bool isInBackground) {
  if (stack == nullptr || length == 0) return nullptr;
  // Truncates toward zero: 37.5 % gives 7 samples, and anything under 5 % gives 0.
  const auto count = static_cast<uint32_t>(cpu / 5.0f);
  auto root = std::make_shared<TVKZarnAddressFrame>(stack[0], count, isInBackground);
  TVKZarnAddressFrame* parent = root.get();
  // Keeps only the innermost 50 frames, with stack[0], the innermost frame, at the root.
  const uint64_t kept = std::min(length, kMaxCpuChainLength);
  for (uint64_t i = 1; i < kept; ++i) {
    auto child = std::make_shared<TVKZarnAddressFrame>(stack[i], count, isInBackground);
    TVKZarnAddressFrame* next = child.get();
    parent->addChildFrame(std::move(child));
    parent = next;
  }
  return root;
}

plat::Value TVKZarnStackTracePool::makeCallTree() {
  forest_.clear();
  // The empty slots of a ring that is not yet full give null chains, which the forest skips.
  for (const Slot& slot : slots_) {
    forest_.p_addAddressFrame(p_getAddressFrameWithStackTraces(slot.stack.get(), slot.length, slot.cpu,
                                                               slot.inBackground),
                              /*addBackground=*/true);
  }
  return forest_.MakeAnswer();
}
