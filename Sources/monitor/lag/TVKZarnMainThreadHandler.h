// Companions of the lag monitor: one backtrace of the main thread from
// another thread (TVKZarnGetMainThreadUtil), the ring of main-thread samples
// of a check period with the point stack of a stall (TVKZarnMainThreadHandler)
// and the CPU accounting that says when usage stayed too high too long
// (TVKZarnCPUHandler).
//
// Thread safety: the ring's additions, point stacks and cursor lists take
// its mutex; getLastMainThreadStack* and getStackProfile are for the writing
// thread. A CPU handler is used by the lag monitor's thread; its two
// notification handlers run on the main thread and touch only atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/dispatch/notification_center.h"
#include "Platform/foundation/mutex.h"

class TVKZarnGetMainThreadUtil {
 public:
  // Holds the main thread, takes at most `maxEntries` frames and calls
  // `block` with each after the thread runs again; answers the count (0 when
  // the caller is the main thread or it cannot be held). `threadCount`
  // (may be null) gets the process's thread count.
  static size_t getCurrentMainThreadStack(const std::function<void(uint64_t)>& block, size_t maxEntries = 300,
                                          uint32_t* threadCount = nullptr);
};

// A stack copy handed out of the ring ("stack cursor").
using TVKZarnStack = std::vector<uint64_t>;

class TVKZarnMainThreadHandler {
 public:
  explicit TVKZarnMainThreadHandler(int32_t cycleArrayCount = 10);
  ~TVKZarnMainThreadHandler();

  // Takes the buffer; a null buffer does nothing.
  void addThreadStack(std::unique_ptr<uint64_t[]> stack, uint64_t count);
  const uint64_t* getLastMainThreadStack() const;
  uint64_t getLastMainThreadStackCount() const;
  // The newest stack among those whose top frame stayed the same for the
  // longest run of samples; fills the repeat counts. nullopt when empty.
  std::optional<TVKZarnStack> getPointStackCursor();
  std::vector<int32_t> getPointStackRepeatCount() const;
  // The call-tree profile of the ring as JSON bytes; nullopt when empty.
  std::optional<std::string> getStackProfile();
  // Copies of the stored stacks, newest first, stopping at the first empty slot.
  std::vector<TVKZarnStack> getStackCursorWithLimit(size_t limit);
  std::vector<TVKZarnStack> getAllStackCursor() { return getStackCursorWithLimit(static_cast<size_t>(m_cycleArrayCount)); }
  uint64_t p_findRepeatCountInArrayWithAddr(uint64_t address);
  static uint64_t p_findRepeatCountInStack(const uint64_t* stack, uint64_t count, uint64_t address);
  static uint64_t getStackMaxCount() { return 100; }
  int32_t cycleArrayCount() const { return m_cycleArrayCount; }
  // The top-repeat count of each slot, in slot order (tests).
  std::vector<uint64_t> topRepeatsForTesting();

 private:
  uint64_t FindRepeatCountLocked(uint64_t address) REQUIRES(m_threadLock);

  mutable plat::Mutex m_threadLock;
  const int32_t m_cycleArrayCount;
  std::vector<std::unique_ptr<uint64_t[]>> m_mainThreadStackCycleArray GUARDED_BY(m_threadLock);
  std::vector<uint64_t> m_mainThreadStackCount GUARDED_BY(m_threadLock);
  uint64_t m_tailPoint GUARDED_BY(m_threadLock) = 0;
  std::vector<uint64_t> m_topStackAddressRepeatArray GUARDED_BY(m_threadLock);
  std::vector<int32_t> m_mainThreadStackRepeatCountArray GUARDED_BY(m_threadLock);
};

class TVKZarnCPUHandler {
 public:
  explicit TVKZarnCPUHandler(float cpuLimit = 80.0f);
  ~TVKZarnCPUHandler();

  // YES when the usage (percent) has been too high for long enough.
  bool cultivateCpuUsage(float usage, float periodTime);
  void cultivateBackgroundCpu(float usage, float periodTime);
  bool isBackgroundCPUTooSmall() const { return m_backgroundCPUTooSmall.load(); }
  void willEnterForeground();
  void didEnterBackground();

  // The limit of the most recently created handler (shared by all).
  static float overCPULimit();

 private:
  float m_tickTok = 0;
  float m_totalCPUCost = 0;
  float m_totalTrackingTime = 0;
  bool m_bTracking = false;
  // Written by the notification handlers (main thread), read and written by
  // the accounting (monitor thread).
  std::atomic<float> m_backgroundTotalCPU{0};
  std::atomic<float> m_backgroundTotalSec{0};
  std::atomic<bool> m_background{false};
  std::atomic<bool> m_backgroundCPUTooSmall{false};
  std::shared_ptr<plat::NotificationObserver> foregroundObserver_;
  std::shared_ptr<plat::NotificationObserver> backgroundObserver_;
};
