/*
 * Samples per-thread CPU usage, from a meter or a test source. When the process total passes a
 * process-wide limit, it captures the stacks of threads above 5 % in one backtrace call. The power
 * path weights each stack into a 100-slot ring; makeConclusion puts a fresh ring in place and
 * hands the old one to a global queue, which builds the call tree for a weakly held delegate. The
 * CPU-block path keeps the three busiest stacks in a mutex-guarded process-wide list that
 * getCPUHighThreads reads. Foreground and background notifications keep a shared flag that is
 * stamped onto ring entries.
 */
#include "monitor/lag/TVKZarnPowerConsumeStackCollector.h"

#include <algorithm>
#include <cmath>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/system/thread_sampler.h"
#include "Platform/ui/application.h"

namespace {

constexpr uint64_t kPoolSlots = 100;
constexpr size_t kStackFrames = 100;
constexpr float kHeavyThreadPercent = 5.0f;
constexpr size_t kCpuHighThreads = 3;

// Process-wide: each collector's constructor overwrites it, and every measurement reads it.
std::atomic<float> g_kGetPowerStackCPULimit{80.0f};
// Set by the notification observers and read when ring entries are stamped.
std::atomic<bool> g_isInBackground{false};

struct CpuHighResults {
  plat::Mutex mu;
  std::vector<TVKZarnPowerConsumeStackCollector::CpuHighThread> threads GUARDED_BY(mu);
};
CpuHighResults& TheCpuHighResults() {
  static plat::NoDestructor<CpuHighResults> results;
  return *results;
}

}  // namespace

TVKZarnPowerConsumeStackCollector::TVKZarnPowerConsumeStackCollector(float cpuLimit)
    : stackTracePool_(std::make_unique<TVKZarnStackTracePool>(kPoolSlots)) {
  g_kGetPowerStackCPULimit.store(cpuLimit);
  plat::NotificationCenter& center = plat::NotificationCenter::Default();
  foregroundObserver_ = center.AddObserver(plat::kUIApplicationWillEnterForegroundNotification, nullptr, nullptr,
                                           [](const plat::Notification&) { g_isInBackground = false; });
  backgroundObserver_ = center.AddObserver(plat::kUIApplicationDidEnterBackgroundNotification, nullptr, nullptr,
                                           [](const plat::Notification&) { g_isInBackground = true; });
}

TVKZarnPowerConsumeStackCollector::~TVKZarnPowerConsumeStackCollector() {
  plat::NotificationCenter::Default().RemoveObserver(foregroundObserver_);
  plat::NotificationCenter::Default().RemoveObserver(backgroundObserver_);
}

void TVKZarnPowerConsumeStackCollector::setDelegate(
    const std::shared_ptr<TVKZarnPowerConsumeStackCollectorDelegate>& delegate) {
  delegate_ = delegate;
}

bool TVKZarnPowerConsumeStackCollector::isInBackground() { return g_isInBackground.load(); }

float TVKZarnPowerConsumeStackCollector::getTotCpuWithCostCpuThreadArray(std::vector<QXCpuStackFrame>* threads) {
  std::optional<std::vector<plat::ThreadCpuMeter::ThreadUsage>> usages =
      usageSource_ ? usageSource_() : meter_.Sample();
  // With no usage list, -1 tells callers that the threads could not be read.
  if (!usages) return -1;
  const pid_t self = plat::CurrentThreadTid();
  float total = 0;
  for (const auto& usage : *usages) {
    total += usage.percent;
    // The calling thread is left out. With usages of 60 %, 30 % (the caller) and 3 %, the total is
    // 93 and only the 60 % thread is heavy.
    if (usage.percent > kHeavyThreadPercent && usage.tid != self && threads != nullptr) {
      threads->push_back(QXCpuStackFrame{usage.tid, usage.percent});
    }
  }
  return total;
}

std::vector<std::vector<uint64_t>> TVKZarnPowerConsumeStackCollector::getStackInfo(
    const std::vector<QXCpuStackFrame>& threads) {
  // Threads beyond the sampler's limit are dropped, so the answer can be shorter than the input
  // but stays index-aligned with it.
  const size_t count = std::min(threads.size(), plat::kThreadSamplerMaxThreads);
  // Every buffer is made before any thread is held.
  std::vector<std::vector<uint64_t>> stacks(count, std::vector<uint64_t>(kStackFrames, 0));
  std::vector<pid_t> tids(count);
  std::vector<uint64_t*> buffers(count);
  std::vector<size_t> lengths(count, 0);
  for (size_t i = 0; i < count; ++i) {
    tids[i] = threads[i].cpu_thread;
    buffers[i] = stacks[i].data();
  }
  // count is at most the sampler's limit, so the call cannot refuse it.
  (void)plat::BacktraceThreads(tids.data(), count, buffers.data(), kStackFrames, lengths.data());
  // Trims each zero-filled buffer to the frames the sampler wrote; a thread that gave none ends up
  // empty.
  for (size_t i = 0; i < count; ++i) stacks[i].resize(lengths[i]);
  return stacks;
}

float TVKZarnPowerConsumeStackCollector::getCPUUsageAndPowerConsumeStack() {
  std::vector<QXCpuStackFrame> heavy;
  const float total = getTotCpuWithCostCpuThreadArray(&heavy);
  // -1 is compared with a tolerance because the total is a float.
  if (std::fabs(total + 1.0f) < 1e-6f) return -1;
  if (total > g_kGetPowerStackCPULimit.load() && !heavy.empty()) {
    std::vector<std::vector<uint64_t>> stacks = getStackInfo(heavy);
    const bool background = g_isInBackground.load();
    // stacks[i] belongs to heavy[i] because getStackInfo keeps the input order.
    for (size_t i = 0; i < stacks.size(); ++i) {
      if (stacks[i].empty()) continue;
      // The ring takes ownership of a buffer of exactly this stack's length and, once full,
      // replaces its oldest slot.
      auto buffer = std::make_unique<uint64_t[]>(stacks[i].size());
      std::copy(stacks[i].begin(), stacks[i].end(), buffer.get());
      stackTracePool_->addThreadStack(std::move(buffer), stacks[i].size(), heavy[i].cpu_value, background);
    }
  }
  return total;
}

void TVKZarnPowerConsumeStackCollector::makeConclusion() {
  // The async block owns the old ring through this shared pointer, and sampling continues at once
  // into the new ring, so the two never share a ring.
  std::shared_ptr<TVKZarnStackTracePool> old(std::move(stackTracePool_));
  stackTracePool_ = std::make_unique<TVKZarnStackTracePool>(kPoolSlots);
  std::weak_ptr<TVKZarnPowerConsumeStackCollectorDelegate> delegate = delegate_;
  plat::GlobalQueue(plat::QoS::kDefault)->Async([old, delegate] {
    plat::Value tree = old->makeCallTree();
    // If the delegate was destroyed in the meantime, the tree is dropped.
    if (auto strong = delegate.lock()) strong->powerConsumeStackCollectorConclude(tree);
  });
}

bool TVKZarnPowerConsumeStackCollector::isCPUHighBlock() {
  // Runs the CPU-block collection and answers whether it could read the threads.
  return std::fabs(getCPUUsageAndCPUBlockStack() + 1.0f) >= 1e-6f;
}

float TVKZarnPowerConsumeStackCollector::getCPUUsageAndCPUBlockStack() {
  std::vector<QXCpuStackFrame> heavy;
  const float total = getTotCpuWithCostCpuThreadArray(&heavy);
  if (std::fabs(total + 1.0f) < 1e-6f) return -1;
  // Busiest first, with equal usages kept in the order found: heavy threads of 40, 12, 25 and 9
  // become 40, 25, 12, 9, and the cut below keeps 40, 25 and 12.
  std::stable_sort(heavy.begin(), heavy.end(),
                   [](const QXCpuStackFrame& a, const QXCpuStackFrame& b) { return a.cpu_value > b.cpu_value; });
  if (heavy.size() > kCpuHighThreads) heavy.resize(kCpuHighThreads);
  if (total > g_kGetPowerStackCPULimit.load() && !heavy.empty()) {
    std::vector<std::vector<uint64_t>> stacks = getStackInfo(heavy);
    std::vector<CpuHighThread> results;
    for (size_t i = 0; i < stacks.size(); ++i) {
      if (stacks[i].empty()) continue;
      results.push_back(CpuHighThread{std::move(stacks[i]), heavy[i].cpu_value});
    }
    plat::MutexLock lock(TheCpuHighResults().mu);
    // Replaced only above the limit; otherwise the previous results stay for getCPUHighThreads.
    TheCpuHighResults().threads = std::move(results);
  }
  return total;
}

std::vector<TVKZarnPowerConsumeStackCollector::CpuHighThread> TVKZarnPowerConsumeStackCollector::getCPUHighThreads() {
  plat::MutexLock lock(TheCpuHighResults().mu);
  // A copy is answered, so the caller holds no reference into the guarded list.
  return TheCpuHighResults().threads;
}
