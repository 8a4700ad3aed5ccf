/*
 * Takes main-thread backtraces from another thread and keeps them in a fixed ring of
 * cycleArrayCount slots. Each addition notes how many consecutive samples share the same top
 * frame. The point stack is the newest slot with the longest such run, and each of its frames gets
 * the number of times that address appears across the whole ring. The CPU handler adds up usage
 * times seconds while tracking, reports once usage has stayed above the limit for at least 60 s,
 * then holds off for 60 s. It also flags a background whose average usage is too small.
 */
#include "monitor/lag/TVKZarnMainThreadHandler.h"

#include <algorithm>
#include <cstring>

#include "Platform/runloop/main_thread.h"
#include "Platform/system/thread_sampler.h"
#include "Platform/system/threads.h"
#include "Platform/ui/application.h"
#include "monitor/lag/TVKZarnStackTracePool.h"
#include "monitor/shared/TVKZarnAdapter.h"

namespace {
// A single limit shared by every CPU handler; each constructor overwrites it.
std::atomic<float> kOverCPULimit{80.0f};
}

size_t TVKZarnGetMainThreadUtil::getCurrentMainThreadStack(const std::function<void(uint64_t)>& block,
                                                          size_t maxEntries, uint32_t* threadCount) {
  // The main thread cannot take its own backtrace while held, so that call and a zero capacity
  // both answer 0.
  if (plat::IsMainThread() || maxEntries == 0) return 0;
  std::vector<uint64_t> frames(maxEntries, 0);  // reserved before the thread is held
  const size_t count = plat::BacktraceThread(plat::MainThreadTid(), frames.data(), maxEntries);
  if (count == 0) return 0;
  if (threadCount != nullptr) {
    // The thread list is read after the backtrace; a list that cannot be read gives a count of 0.
    std::optional<std::vector<long>> ids = plat::ThreadIds();
    *threadCount = ids ? static_cast<uint32_t>(ids->size()) : 0;
  }
  for (size_t i = 0; i < count; ++i) block(frames[i]);
  return count;
}

TVKZarnMainThreadHandler::TVKZarnMainThreadHandler(int32_t cycleArrayCount)
    : m_cycleArrayCount(std::max<int32_t>(cycleArrayCount, 1)) {
  plat::MutexLock lock(m_threadLock);
  m_mainThreadStackCycleArray.resize(static_cast<size_t>(m_cycleArrayCount));
  m_mainThreadStackCount.assign(static_cast<size_t>(m_cycleArrayCount), 0);
  m_topStackAddressRepeatArray.assign(static_cast<size_t>(m_cycleArrayCount), 0);
  ZARN_INFO("QXMainThreadHandler (cycle count %d) is initialized.", m_cycleArrayCount);
}

TVKZarnMainThreadHandler::~TVKZarnMainThreadHandler() {
  ZARN_INFO("QXMainThreadHandler (cycle count %d) is deallocated.", m_cycleArrayCount);
}

void TVKZarnMainThreadHandler::addThreadStack(std::unique_ptr<uint64_t[]> stack, uint64_t count) {
  if (stack == nullptr) return;
  plat::MutexLock lock(m_threadLock);
  const auto n = static_cast<uint64_t>(m_cycleArrayCount);
  const uint64_t tail = m_tailPoint;
  // This slot holds the oldest stack; the move assignment frees its old buffer.
  m_mainThreadStackCycleArray[tail] = std::move(stack);
  m_mainThreadStackCount[tail] = count;
  // Wraps backwards: with n = 10 and tail 0, the previous slot is 9.
  const uint64_t prev = (tail + n - 1) % n;
  const uint64_t* previous = m_mainThreadStackCycleArray[prev].get();
  const uint64_t* current = m_mainThreadStackCycleArray[tail].get();
  // prev equals tail only when n is 1, so a one-slot ring never counts repeats. Top frames A, A,
  // B, B, B give repeat values 0, 1, 0, 1, 2.
  const bool same_top = prev != tail && previous != nullptr && m_mainThreadStackCount[prev] > 0 && count > 0 &&
                        previous[0] == current[0];
  m_topStackAddressRepeatArray[tail] = same_top ? m_topStackAddressRepeatArray[prev] + 1 : 0;
  m_tailPoint = (tail + 1) % n;
}

const uint64_t* TVKZarnMainThreadHandler::getLastMainThreadStack() const {
  plat::MutexLock lock(m_threadLock);
  const auto n = static_cast<uint64_t>(m_cycleArrayCount);
  // The newest slot is the one before the tail; before any addition it is empty and this returns
  // null.
  return m_mainThreadStackCycleArray[(m_tailPoint + n - 1) % n].get();
}

uint64_t TVKZarnMainThreadHandler::getLastMainThreadStackCount() const {
  plat::MutexLock lock(m_threadLock);
  const auto n = static_cast<uint64_t>(m_cycleArrayCount);
  return m_mainThreadStackCount[(m_tailPoint + n - 1) % n];
}

uint64_t TVKZarnMainThreadHandler::p_findRepeatCountInStack(const uint64_t* stack, uint64_t count, uint64_t address) {
  if (stack == nullptr) return 0;
  uint64_t found = 0;
  for (uint64_t i = 0; i < count; ++i) found += stack[i] == address ? 1 : 0;
  return found;
}

uint64_t TVKZarnMainThreadHandler::FindRepeatCountLocked(uint64_t address) {
  uint64_t total = 0;
  for (int32_t i = 0; i < m_cycleArrayCount; ++i) {
    total += p_findRepeatCountInStack(m_mainThreadStackCycleArray[i].get(), m_mainThreadStackCount[i], address);
  }
  return total;
}

uint64_t TVKZarnMainThreadHandler::p_findRepeatCountInArrayWithAddr(uint64_t address) {
  plat::MutexLock lock(m_threadLock);
  return FindRepeatCountLocked(address);
}

std::optional<TVKZarnStack> TVKZarnMainThreadHandler::getPointStackCursor() {
  plat::MutexLock lock(m_threadLock);
  const auto n = static_cast<uint64_t>(m_cycleArrayCount);
  // The maximum is taken over all slots, including the oldest ones still in the ring.
  const uint64_t max = *std::max_element(m_topStackAddressRepeatArray.begin(), m_topStackAddressRepeatArray.end());
  const uint64_t newest = (m_tailPoint + n - 1) % n;
  uint64_t chosen = newest;
  // Walking back from the newest slot, the first slot at the maximum wins, so ties go to the most
  // recent sample.
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t slot = (newest + n - i) % n;
    if (m_topStackAddressRepeatArray[slot] == max) {
      chosen = slot;
      break;
    }
  }
  const uint64_t* stack = m_mainThreadStackCycleArray[chosen].get();
  // An empty ring answers nullopt and leaves the repeat counts from the previous call in place.
  if (stack == nullptr) return std::nullopt;
  const uint64_t count = m_mainThreadStackCount[chosen];
  m_mainThreadStackRepeatCountArray.assign(count, 0);
  for (uint64_t j = 0; j < count; ++j) {
    // Each frame scores its occurrences in every stored stack, so a frame present in all 10
    // samples scores at least 10.
    m_mainThreadStackRepeatCountArray[j] = static_cast<int32_t>(FindRepeatCountLocked(stack[j]));
  }
  return TVKZarnStack(stack, stack + count);
}

std::vector<int32_t> TVKZarnMainThreadHandler::getPointStackRepeatCount() const {
  plat::MutexLock lock(m_threadLock);
  return m_mainThreadStackRepeatCountArray;
}

std::optional<std::string> TVKZarnMainThreadHandler::getStackProfile() {
  plat::MutexLock lock(m_threadLock);
  std::vector<uint64_t*> stacks;
  for (auto& stack : m_mainThreadStackCycleArray) stacks.push_back(stack.get());
  // The raw pointers are only borrowed while the lock is held, which keeps additions from freeing
  // them during the build.
  plat::Value tree = TVKZarnLagStackTracePoolUtil::makeCallTreeWithStackCyclePool(
      stacks.data(), m_mainThreadStackCount.data(), static_cast<uint64_t>(m_cycleArrayCount));
  if (tree.empty()) return std::nullopt;
  return tree.ToJson();
}

std::vector<TVKZarnStack> TVKZarnMainThreadHandler::getStackCursorWithLimit(size_t limit) {
  plat::MutexLock lock(m_threadLock);
  const auto n = static_cast<uint64_t>(m_cycleArrayCount);
  std::vector<TVKZarnStack> cursors;
  for (uint64_t i = 0; i < std::min<uint64_t>(limit, n); ++i) {
    // Adding 2n keeps the index from going negative. With n = 10 and tail 0, i = 0 gives slot 9
    // (newest) and i = 9 gives slot 0 (oldest).
    const uint64_t slot = (m_tailPoint + 2 * n - 1 - i) % n;
    const uint64_t* stack = m_mainThreadStackCycleArray[slot].get();
    if (stack == nullptr) {
      ZARN_DEBUG("m_mainThreadStackCycleArray == NULL");
      // Slots fill in order, so the first empty one means that no older samples exist yet.
      break;
    }
    cursors.emplace_back(stack, stack + m_mainThreadStackCount[slot]);
  }
  return cursors;
}

std::vector<uint64_t> TVKZarnMainThreadHandler::topRepeatsForTesting() {
  plat::MutexLock lock(m_threadLock);
  return m_topStackAddressRepeatArray;
}

TVKZarnCPUHandler::TVKZarnCPUHandler(float cpuLimit) {
  kOverCPULimit.store(cpuLimit);
  plat::NotificationCenter& center = plat::NotificationCenter::Default();
  // Both callbacks capture this, so the destructor must remove them before the handler goes away.
  foregroundObserver_ = center.AddObserver(plat::kUIApplicationWillEnterForegroundNotification, nullptr, nullptr,
                                           [this](const plat::Notification&) { willEnterForeground(); });
  backgroundObserver_ = center.AddObserver(plat::kUIApplicationDidEnterBackgroundNotification, nullptr, nullptr,
                                           [this](const plat::Notification&) { didEnterBackground(); });
}

TVKZarnCPUHandler::~TVKZarnCPUHandler() {
  plat::NotificationCenter::Default().RemoveObserver(foregroundObserver_);
  plat::NotificationCenter::Default().RemoveObserver(backgroundObserver_);
}

float TVKZarnCPUHandler::overCPULimit() { return kOverCPULimit.load(); }

bool TVKZarnCPUHandler::cultivateCpuUsage(float usage, float periodTime) {
  const float limit = kOverCPULimit.load();
  // Background accounting runs on every sample, even ones rejected below.
  cultivateBackgroundCpu(usage, periodTime);
  // Periods outside [0, 5] s are neither counted nor allowed to advance the hold-off.
  if (periodTime < 0 || periodTime > 5) {
    ZARN_DEBUG("abnormal period sec : %f", static_cast<double>(periodTime));
    return false;
  }
  // After a report, samples only count down the 60 s hold-off until it reaches zero.
  if (m_tickTok > 0) {
    m_tickTok -= periodTime;
    if (m_tickTok <= 0) ZARN_INFO("tick tok over");
    return false;
  }
  if (usage > limit && !m_bTracking) {
    ZARN_INFO("start track cpu usage");
    m_totalCPUCost = 0;
    m_totalTrackingTime = 0;
    m_bTracking = true;
  } else if (usage <= limit && !m_bTracking) {
    return false;
  }
  m_totalTrackingTime += periodTime;
  m_totalCPUCost += usage * periodTime;
  // Tracking ends when the average falls below half the limit. With limit 80: 10 s at 90 then 10 s
  // at 0 gives cost 900 over 20 s, which is not below 800, so tracking goes on. A further 5 s at 0
  // gives 900 below 1000, so it stops.
  if (m_totalCPUCost < limit * m_totalTrackingTime * 0.5f) {
    ZARN_INFO("stop track cpu usage");
    m_totalCPUCost = 0;
    m_totalTrackingTime = 0;
    m_bTracking = false;
    return false;
  }
  // With limit 80, 60 s at 90 gives a cost of 5400, above 4800. The handler reports, clears the
  // totals and starts a 60 s hold-off.
  if (m_totalTrackingTime >= 60 && m_totalCPUCost > limit * m_totalTrackingTime) {
    ZARN_INFO("exceed cpu limit");
    m_totalCPUCost = 0;
    m_totalTrackingTime = 0;
    m_bTracking = false;
    m_tickTok += 60;
    return true;
  }
  return false;
}

void TVKZarnCPUHandler::cultivateBackgroundCpu(float usage, float periodTime) {
  if (!m_background.load()) return;
  // Once more than 4.9 s of background has been summed, an average below 6 percent sets the flag
  // and ends background accounting. The window restarts either way.
  if (m_backgroundTotalSec.load() > 4.9f) {
    const float average = m_backgroundTotalCPU.load() / m_backgroundTotalSec.load();
    ZARN_DEBUG("background, cpu per sec: %f", static_cast<double>(average));
    if (average < 6.0f) {
      m_backgroundCPUTooSmall = true;
      m_background = false;
      ZARN_INFO("background, cpu per sec: %f, too small, m_backgroundCPUTooSmall: %d", static_cast<double>(average),
                1);
    }
    m_backgroundTotalCPU = 0;
    m_backgroundTotalSec = 0;
  }
  m_backgroundTotalCPU = m_backgroundTotalCPU.load() + usage * periodTime;
  m_backgroundTotalSec = m_backgroundTotalSec.load() + periodTime;
}

void TVKZarnCPUHandler::willEnterForeground() {
  // Either transition clears the flag and the window, so each stay in the background is judged on
  // its own.
  m_background = false;
  m_backgroundCPUTooSmall = false;
  m_backgroundTotalCPU = 0;
  m_backgroundTotalSec = 0;
}

void TVKZarnCPUHandler::didEnterBackground() {
  m_background = true;
  m_backgroundCPUTooSmall = false;
  m_backgroundTotalCPU = 0;
  m_backgroundTotalSec = 0;
}
