/*
 * Holds the lag monitor's last published point values in fixed arrays of static storage and lets
 * readers copy them without locks through a sequence counter. A publisher takes one mutex, makes
 * the counter odd, stores the items and counts, then makes the counter even again. ReadConsistent
 * reruns a reader's copy until the copy started and ended on the same even value. CopyOut does the
 * copying and answers the full item count even when the caller's buffer is smaller or null, so a
 * caller can ask for the size first.
 */
#include "monitor/lag/TVKZarnPointData.h"

#include <algorithm>
#include <atomic>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

namespace {

using Data = TVKZarnPointData;

// A reader gives up after this many publications under way (it answers 0).
constexpr int kReadAttempts = 64;

// Every item is an atomic read and written relaxed; the sequence counter
// (odd while a publication is under way) orders them.
struct MainThreadPoint {
  // Even while no publication is under way, and each publication adds 2. A reader that saw 4 and
  // later sees 6 knows that a publication ran in between.
  std::atomic<uint32_t> seq{0};
  std::atomic<size_t> stack_count{0};
  std::atomic<size_t> repeat_count{0};
  std::atomic<size_t> profile_count{0};
  std::atomic<uint64_t> stack[Data::kMaxStackFrames];
  std::atomic<int32_t> repeats[Data::kMaxStackFrames];
  std::atomic<char> profile[Data::kMaxProfileBytes];
};

struct CpuHeavyPoint {
  std::atomic<uint32_t> seq{0};
  std::atomic<size_t> thread_count{0};
  std::atomic<size_t> stack_count[Data::kMaxCpuHeavyThreads];
  std::atomic<uint64_t> stacks[Data::kMaxCpuHeavyThreads][Data::kMaxStackFrames];
  std::atomic<float> values[Data::kMaxCpuHeavyThreads];
};

// Prepared with the program (static storage), never released: a reader in
// a signal handler finds them whatever the state of the process.
MainThreadPoint g_main_point;
CpuHeavyPoint g_cpu_point;

// Serialises publishers so that two of them never interleave their increments, which would leave
// the counter even during a write.
plat::Mutex& PublishMutex() {
  static plat::NoDestructor<plat::Mutex> mu;
  return *mu;
}

void BeginPublication(std::atomic<uint32_t>& seq) {
  seq.fetch_add(1, std::memory_order_relaxed);
  // The fence orders the odd counter before the item stores that follow, pairing with the reader's
  // acquire fence.
  std::atomic_thread_fence(std::memory_order_release);
}

// Release makes every item store visible to a reader that loads the new even value with acquire.
void EndPublication(std::atomic<uint32_t>& seq) { seq.fetch_add(1, std::memory_order_release); }

// Runs `copy` until it ran while no publication was under way; answers its
// result, or 0 when every attempt met a publication.
template <typename Copy>
size_t ReadConsistent(const std::atomic<uint32_t>& seq, Copy copy) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const uint32_t before = seq.load(std::memory_order_acquire);
    // An odd value means a publication is under way, so the attempt is spent without copying.
    if ((before & 1u) != 0) continue;
    const size_t count = copy();
    // Keeps the copy's loads from moving past the second counter check.
    std::atomic_thread_fence(std::memory_order_acquire);
    // A changed counter means a publication overlapped the copy, so the copied items may mix two
    // values and the copy is tried again.
    if (seq.load(std::memory_order_relaxed) == before) return count;
  }
  return 0;
}

template <typename T, typename Source>
size_t CopyOut(const std::atomic<size_t>& count, const Source& source, T* out, size_t capacity) {
  // The count is answered whole, while at most capacity items are written: 80 frames with a
  // capacity of 50 copies 50 and answers 80.
  const size_t n = count.load(std::memory_order_relaxed);
  if (out != nullptr) {
    const size_t copied = std::min(n, capacity);
    for (size_t i = 0; i < copied; ++i) out[i] = source[i].load(std::memory_order_relaxed);
  }
  return n;
}

}  // namespace

void TVKZarnPointData::PublishMainThread(const std::vector<uint64_t>& stack, const std::vector<int32_t>& repeat_counts,
                                         std::string_view profile) {
  plat::MutexLock lock(PublishMutex());
  MainThreadPoint& p = g_main_point;
  BeginPublication(p.seq);
  // Longer inputs are cut: a 150-frame stack keeps its first 100 frames.
  const size_t frames = std::min(stack.size(), kMaxStackFrames);
  for (size_t i = 0; i < frames; ++i) p.stack[i].store(stack[i], std::memory_order_relaxed);
  // Each count is stored inside the same publication as its items, so readers see the two
  // together.
  p.stack_count.store(frames, std::memory_order_relaxed);
  const size_t repeats = std::min(repeat_counts.size(), kMaxStackFrames);
  for (size_t i = 0; i < repeats; ++i) p.repeats[i].store(repeat_counts[i], std::memory_order_relaxed);
  p.repeat_count.store(repeats, std::memory_order_relaxed);
  const size_t bytes = std::min(profile.size(), kMaxProfileBytes);
  for (size_t i = 0; i < bytes; ++i) p.profile[i].store(profile[i], std::memory_order_relaxed);
  p.profile_count.store(bytes, std::memory_order_relaxed);
  EndPublication(p.seq);
}

// Clearing is a publication of empty values, so readers answer 0 afterwards instead of stale data.
void TVKZarnPointData::ClearMainThread() { PublishMainThread({}, {}, {}); }

void TVKZarnPointData::PublishCpuHeavyThreads(const std::vector<CpuHeavyThread>& threads) {
  plat::MutexLock lock(PublishMutex());
  CpuHeavyPoint& p = g_cpu_point;
  BeginPublication(p.seq);
  // Only the first eight threads are kept. Slots beyond count keep their old contents, but readers
  // check thread_count before they use a slot.
  const size_t count = std::min(threads.size(), kMaxCpuHeavyThreads);
  for (size_t t = 0; t < count; ++t) {
    const size_t frames = std::min(threads[t].stack.size(), kMaxStackFrames);
    for (size_t i = 0; i < frames; ++i) p.stacks[t][i].store(threads[t].stack[i], std::memory_order_relaxed);
    p.stack_count[t].store(frames, std::memory_order_relaxed);
    p.values[t].store(threads[t].cpu, std::memory_order_relaxed);
  }
  p.thread_count.store(count, std::memory_order_relaxed);
  EndPublication(p.seq);
}

void TVKZarnPointData::ClearCpuHeavyThreads() { PublishCpuHeavyThreads({}); }

size_t dump_pointThreadCallback(uint64_t* addresses, size_t capacity) {
  const MainThreadPoint& p = g_main_point;
  return ReadConsistent(p.seq, [&] { return CopyOut(p.stack_count, p.stack, addresses, capacity); });
}

size_t dump_pointThreadRepeatNumberCallback(int32_t* counts, size_t capacity) {
  const MainThreadPoint& p = g_main_point;
  return ReadConsistent(p.seq, [&] { return CopyOut(p.repeat_count, p.repeats, counts, capacity); });
}

size_t dump_pointThreadProfileCallback(char* bytes, size_t capacity) {
  const MainThreadPoint& p = g_main_point;
  return ReadConsistent(p.seq, [&] { return CopyOut(p.profile_count, p.profile, bytes, capacity); });
}

size_t dump_pointCPUHighThreadCallback(size_t thread, uint64_t* addresses, size_t capacity) {
  const CpuHeavyPoint& p = g_cpu_point;
  // Out-of-range indexes are rejected before the fixed arrays are touched.
  if (thread >= TVKZarnPointData::kMaxCpuHeavyThreads) return 0;
  return ReadConsistent(p.seq, [&]() -> size_t {
    // Read inside the copy so that the thread count and that thread's stack come from the same
    // publication.
    if (thread >= p.thread_count.load(std::memory_order_relaxed)) return 0;
    return CopyOut(p.stack_count[thread], p.stacks[thread], addresses, capacity);
  });
}

size_t dump_pointCpuHighThreadCountCallback() {
  const CpuHeavyPoint& p = g_cpu_point;
  return ReadConsistent(p.seq, [&] { return p.thread_count.load(std::memory_order_relaxed); });
}

size_t dump_pointCpuHighThreadArrayCallBack(float* values, size_t capacity) {
  const CpuHeavyPoint& p = g_cpu_point;
  // The usage array holds one value per published thread, so thread_count is its length.
  return ReadConsistent(p.seq, [&] { return CopyOut(p.thread_count, p.values, values, capacity); });
}
