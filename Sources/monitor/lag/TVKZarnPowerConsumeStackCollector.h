// Measures the CPU use of every thread and, while the process is above a
// CPU limit, keeps the stacks of its heavy threads (above 5 % of a core):
//  - power-consumption stacks: weighted by CPU in a 100-slot ring; a
//    conclusion hands their call tree to the delegate on a global queue and
//    starts a new ring;
//  - CPU-block stacks: the three busiest threads' stacks, kept process-wide
//    for the CPU-high dump that follows.
// The calling thread never counts as a heavy thread.
//
// Thread safety: measurements and conclusions are asked for on one thread
// (the lag monitor's); the old ring goes to the conclusion block and is not
// touched again. The background flag and the CPU-block results are guarded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/dispatch/notification_center.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/value.h"
#include "Platform/system/process_facts.h"
#include "monitor/lag/TVKZarnStackTracePool.h"

struct QXCpuStackFrame {
  pid_t cpu_thread = 0;
  float cpu_value = 0;  // percent of one core
};

class TVKZarnPowerConsumeStackCollectorDelegate {
 public:
  virtual ~TVKZarnPowerConsumeStackCollectorDelegate() = default;
  // `tree`: array of node dictionaries (possibly empty).
  virtual void powerConsumeStackCollectorConclude(const plat::Value& tree) = 0;
};

class TVKZarnPowerConsumeStackCollector {
 public:
  explicit TVKZarnPowerConsumeStackCollector(float cpuLimit);
  ~TVKZarnPowerConsumeStackCollector();

  void setDelegate(const std::shared_ptr<TVKZarnPowerConsumeStackCollectorDelegate>& delegate);

  // Total CPU of the process in percent (may pass 100 on several cores), -1
  // when the threads cannot be read; keeps heavy threads' stacks when above
  // the limit.
  float getCPUUsageAndPowerConsumeStack();
  void makeConclusion();
  bool isCPUHighBlock();
  float getCPUUsageAndCPUBlockStack();

  // Results of the last CPU-block collection, busiest first.
  struct CpuHighThread {
    std::vector<uint64_t> stack;
    float cpu = 0;
  };
  static std::vector<CpuHighThread> getCPUHighThreads();

  // Total and heavy threads (cpu > 5 %, not the caller) in the order found.
  float getTotCpuWithCostCpuThreadArray(std::vector<QXCpuStackFrame>* threads);
  // Stacks of the listed threads, all held at once; an empty stack for a
  // thread that gave none.
  static std::vector<std::vector<uint64_t>> getStackInfo(const std::vector<QXCpuStackFrame>& threads);

  // The ring (tests).
  TVKZarnStackTracePool& stackTracePoolForTesting() { return *stackTracePool_; }
  static bool isInBackground();
  // Replaces the per-thread measurement (tests): answers the usage list.
  using UsageSource = std::function<std::optional<std::vector<plat::ThreadCpuMeter::ThreadUsage>>()>;
  void setUsageSourceForTesting(UsageSource source) { usageSource_ = std::move(source); }

 private:
  std::weak_ptr<TVKZarnPowerConsumeStackCollectorDelegate> delegate_;
  std::unique_ptr<TVKZarnStackTracePool> stackTracePool_;
  plat::ThreadCpuMeter meter_;
  UsageSource usageSource_;
  std::shared_ptr<plat::NotificationObserver> foregroundObserver_;
  std::shared_ptr<plat::NotificationObserver> backgroundObserver_;
};
