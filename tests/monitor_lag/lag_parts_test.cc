// The lag monitor's parts on their own: configuration and setters, the
// stack-feature counter, call trees, the main-thread ring, CPU accounting,
// the power collector and the logging adapter.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "Platform/system/folders.h"
#include "Platform/system/process_info.h"
#include "core/utils/TVKLogger.h"
#include "lag_test_support.h"
#include "monitor/lag/TVKZarnBlockMonitorMgr.h"
#include "monitor/lag/TVKZarnStackTracePool.h"
#include "monitor/shared/TVKZarnAdapter.h"
#include "monitor/shared/TVKZarnDeviceInfo.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"
#include "tests/support/child_entry.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"
#include "tests/support/thread_sanitizer.h"

namespace {

using lag_test::ScopedCacheRoot;

// ---------------------------------------------------------------------------
// Configuration and the monitor's setters.

TEST(LagConfigTest, DefaultsAndDerivedValues) {
  TVKZarnDeviceInfo::setCpuCountForTesting(6);
  TVKZarnBlockMonitorConfigHandler handler;
  EXPECT_FLOAT_EQ(handler.getCPUUsagePercent(), 480.0f);
  TVKZarnDeviceInfo::setCpuCountForTesting(0);
  EXPECT_EQ(handler.getRunloopTimeOut(), 2000000u);
  EXPECT_EQ(handler.getPerStackInterval(), 50000u);
  EXPECT_EQ(handler.getDumpDailyLimit(), 100u);
  EXPECT_TRUE(handler.getShouldSuspendAllThreads());

  auto config = TVKZarnBlockMonitorConfiguration::defaultConfig();
  config->triggerToBeFilteredCount = 0;
  handler.setConfiguration(config);
  EXPECT_EQ(handler.getTriggerFilterCount(), 1u);
  EXPECT_EQ(config->triggerToBeFilteredCount, 1u);

  std::optional<plat::Value> description = plat::Value::ParseJson(config->description());
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->size(), 18u);
  EXPECT_EQ((*description)["bPrintMemomryUse"], plat::Value(false));
  EXPECT_EQ((*description)["runloopTimeOut"].AsInt(), 2000000);
}

class LagSetterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVKZarnBlockMonitorMgr::resetProcessStateForTesting();
    auto config = TVKZarnBlockMonitorConfiguration::defaultConfig();
    config->bRunloopDynamicThreshold = true;
    TVKZarnBlockMonitorMgr::shareInstance().resetConfiguration(config);
  }
  void TearDown() override {
    TVKZarnBlockMonitorMgr::shareInstance().resetConfiguration(TVKZarnBlockMonitorConfiguration::defaultConfig());
    TVKZarnBlockMonitorMgr::resetProcessStateForTesting();
  }
};

TEST_F(LagSetterTest, AcceptedRangesAndTheWholeMultipleRule) {
  TVKZarnBlockMonitorMgr& mgr = TVKZarnBlockMonitorMgr::shareInstance();
  // Applied in order; each row shows the state after it.
  struct Row {
    const char* what;
    uint32_t value;
    bool accepted;
    uint32_t threshold, period, interval;
  } rows[] = {
      {"threshold", 350000, false, 2000000, 1000000, 50000},    // below 400 ms
      {"threshold", 2100000, false, 2000000, 1000000, 50000},   // above 2 s
      {"threshold", 1550000, false, 2000000, 1000000, 50000},   // not a multiple of 100 ms
      {"threshold", 1500000, true, 1500000, 750000, 50000},
      {"threshold", 1500000, true, 1500000, 750000, 50000},     // same as current
      {"interval", 15999, false, 1500000, 750000, 50000},
      {"interval", 1000001, false, 1500000, 750000, 50000},
      {"interval", 100000, false, 1500000, 750000, 50000},      // 750 ms is no whole multiple of 100 ms
      {"interval", 250000, true, 1500000, 750000, 250000},
      {"threshold", 1200000, false, 1500000, 750000, 250000},   // 600 ms is no whole multiple of 250 ms
      {"threshold", 1800000, false, 1500000, 750000, 250000},   // 900 ms neither
      {"interval", 16000, false, 1500000, 750000, 250000},      // in range, but 750 ms / 16 ms is no whole number
      {"interval", 750000, true, 1500000, 750000, 750000},      // one sample per period
      {"interval", 1000000, false, 1500000, 750000, 750000},    // longer than the period: no sample at all
      {"threshold", 400000, false, 1500000, 750000, 750000},    // period 200 ms < interval
      {"interval", 50000, true, 1500000, 750000, 50000},
      {"threshold", 400000, true, 400000, 200000, 50000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + " " + std::to_string(row.value));
    const bool accepted = std::string(row.what) == "threshold" ? mgr.setRunloopThreshold(row.value)
                                                               : mgr.setPerStackInterval(row.value);
    EXPECT_EQ(accepted, row.accepted);
    EXPECT_EQ(TVKZarnBlockMonitorMgr::runLoopTimeOut(), row.threshold);
    EXPECT_EQ(TVKZarnBlockMonitorMgr::checkPeriodTime(), row.period);
    EXPECT_EQ(TVKZarnBlockMonitorMgr::perStackInterval(), row.interval);
    EXPECT_EQ(TVKZarnBlockMonitorMgr::checkPeriodTime() % TVKZarnBlockMonitorMgr::perStackInterval(), 0u);
  }
}

TEST_F(LagSetterTest, WithoutDynamicThresholdsOnlyTheFirstSettingCounts) {
  TVKZarnBlockMonitorMgr& mgr = TVKZarnBlockMonitorMgr::shareInstance();
  mgr.resetConfiguration(TVKZarnBlockMonitorConfiguration::defaultConfig());
  EXPECT_FALSE(mgr.setRunloopThreshold(1500000));
  EXPECT_FALSE(mgr.setRunloopThreshold(300000, true));  // out of range even at start
  EXPECT_EQ(TVKZarnBlockMonitorMgr::runLoopTimeOut(), 2000000u);
  EXPECT_TRUE(mgr.setRunloopThreshold(1500000, true));
  EXPECT_EQ(TVKZarnBlockMonitorMgr::checkPeriodTime(), 750000u);
}

TEST_F(LagSetterTest, LoweringAndRecoveringFollowTheConfiguration) {
  TVKZarnBlockMonitorMgr& mgr = TVKZarnBlockMonitorMgr::shareInstance();
  auto config = TVKZarnBlockMonitorConfiguration::defaultConfig();
  config->bRunloopDynamicThreshold = true;
  config->runloopLowThreshold = 1000000;
  mgr.resetConfiguration(config);
  EXPECT_TRUE(mgr.lowerRunloopThreshold());
  EXPECT_EQ(TVKZarnBlockMonitorMgr::runLoopTimeOut(), 1000000u);
  EXPECT_TRUE(mgr.recoverRunloopThreshold());
  EXPECT_EQ(TVKZarnBlockMonitorMgr::runLoopTimeOut(), 2000000u);
  config->runloopLowThreshold = 2100000;
  EXPECT_FALSE(mgr.lowerRunloopThreshold());
}

// ---------------------------------------------------------------------------
// Stack-feature counter.

TEST(StackFeatTest, CountsPersistAndTheCountingPeriodRollsOverAfterADay) {
  plat::ScopedFakeClock clock;
  ScopedCacheRoot cache;
  const std::string path = TVKZarnCrashBlockFileHandler::getStackFeatFilePath();
  {
    TVKZarnFilterStackHandler handler;  // no file: a new period
    EXPECT_EQ(handler.addStackFeat(0), 1u);
  }
  TVKZarnFilterStackHandler::WaitForSavesForTesting();
  std::string text;
  ASSERT_TRUE(plat::file::ReadFile(path, 1 << 20, &text).ok());
  EXPECT_EQ(QXStackFeatPool::Decode(text).stackFeatDict, (std::map<uint64_t, uint64_t>{{0, 1}}));

  TVKZarnFilterStackHandler handler;  // loads the count
  EXPECT_EQ(handler.addStackFeat(0), 2u);
  clock->Advance(12 * 3600);
  EXPECT_EQ(handler.addStackFeat(0), 3u);
  // A long-running process: the period ends while the handler lives.
  clock->Advance(12 * 3600 + 1);
  EXPECT_EQ(handler.addStackFeat(0), 1u);
  TVKZarnFilterStackHandler::WaitForSavesForTesting();
  ASSERT_TRUE(plat::file::ReadFile(path, 1 << 20, &text).ok());
  EXPECT_EQ(QXStackFeatPool::Decode(text).stackFeatDict, (std::map<uint64_t, uint64_t>{{0, 1}}));
}

TEST(StackFeatTest, AFileTwoDaysOldOrUnreadableStartsANewPeriodAtLoad) {
  plat::ScopedFakeClock clock;
  ScopedCacheRoot cache;
  const std::string path = TVKZarnCrashBlockFileHandler::getStackFeatFilePath();
  for (const std::string& content : {std::string("not json"), std::string("{\"stack_feat\":{\"0\":50}}")}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(plat::file::WriteFileAtomically(path, content, 0600).ok());
    TVKZarnFilterStackHandler handler;
    EXPECT_EQ(handler.addStackFeat(0), 1u);
    TVKZarnFilterStackHandler::WaitForSavesForTesting();
  }
  QXStackFeatPool old = QXStackFeatPool::New();
  old.featStackTime -= 2 * 86400;
  old.stackFeatDict[0] = 80;
  ASSERT_TRUE(plat::file::WriteFileAtomically(path, old.Encode(), 0600).ok());
  TVKZarnFilterStackHandler handler;
  EXPECT_EQ(handler.addStackFeat(0), 1u);
}

// ---------------------------------------------------------------------------
// Call trees.

plat::Value Tree(const std::vector<std::vector<uint64_t>>& stacks) {
  std::vector<uint64_t*> pointers;
  std::vector<uint64_t> counts;
  std::vector<std::vector<uint64_t>> copies = stacks;
  for (auto& stack : copies) {
    pointers.push_back(stack.empty() ? nullptr : stack.data());
    counts.push_back(stack.size());
  }
  return TVKZarnLagStackTracePoolUtil::makeCallTreeWithStackCyclePool(pointers.data(), counts.data(), pointers.size());
}

// The addresses and counts of a tree, depth first: "addr:count(child,...)".
std::string Shape(const plat::Value& nodes) {
  std::string text;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const plat::Value& node = nodes.At(i);
    if (i > 0) text += ",";
    text += std::to_string(node["instruction_address"].AsInt()) + ":" + std::to_string(node["sample"].AsInt());
    if (const plat::Value* child = node.Find("child")) text += "(" + Shape(*child) + ")";
  }
  return text;
}

TEST(CallTreeTest, LagStacksMergeFromTheOutermostCaller) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> stacks;  // innermost first
    std::string shape;
  } cases[] = {
      {"identical", {{3, 2, 1}, {3, 2, 1}}, "1:2(2:2(3:2))"},
      {"shared caller", {{3, 2, 1}, {4, 2, 1}}, "1:2(2:2(3:1,4:1))"},
      {"outermost found inside a tree", {{3, 2, 1}, {9, 2}}, "1:1(2:2(3:1,9:1))"},
      {"empty slots add nothing", {{}, {5}, {}}, "5:1"},
      {"roots most-sampled first", {{1}, {2}, {2}, {3}, {3}, {3}}, "3:3,2:2,1:1"},
      {"equal counts keep their order", {{7}, {5}, {6}, {5}}, "5:2,7:1,6:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shape(Tree(c.stacks)), c.shape);
  }
  const plat::Value tree = Tree({{3, 2, 1}});
  EXPECT_FALSE(tree.At(0).Contains("object_name"));
  EXPECT_TRUE(tree.At(0).Contains("child"));
  EXPECT_FALSE(tree.At(0)["child"].At(0)["child"].At(0).Contains("child"));
  EXPECT_EQ(Tree({}).size(), 0u);
}

TEST(CallTreeTest, ManyEqualCountsSortSafelyAndStably) {
  // Equal counts everywhere: the order must stay the order of first sight.
  std::vector<std::vector<uint64_t>> stacks;
  for (uint64_t i = 1; i <= 200; ++i) stacks.push_back({i, 1000});
  const plat::Value tree = Tree(stacks);
  ASSERT_EQ(tree.size(), 1u);
  const plat::Value& children = tree.At(0)["child"];
  ASSERT_EQ(children.size(), 200u);
  for (size_t i = 0; i < children.size(); ++i) EXPECT_EQ(children.At(i)["instruction_address"].AsInt(), int64_t(i + 1));
}

std::unique_ptr<uint64_t[]> Stack(const std::vector<uint64_t>& frames) {
  auto stack = std::make_unique<uint64_t[]>(frames.size());
  std::copy(frames.begin(), frames.end(), stack.get());
  return stack;
}

TEST(CallTreeTest, CpuStacksAreWeightedByCpuAndRootedAtTheInnermostFrame) {
  struct Case {
    float cpu;
    int64_t count;
  } cases[] = {{4.9f, 0}, {12.0f, 2}, {100.0f, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu);
    TVKZarnStackTracePool pool;
    pool.addThreadStack(Stack({1, 2, 3}), 3, c.cpu, false);
    EXPECT_EQ(Shape(pool.makeCallTree()), "1:" + std::to_string(c.count) + "(2:" + std::to_string(c.count) + "(3:" +
                                              std::to_string(c.count) + "))");
  }
  TVKZarnStackTracePool pool;
  pool.addThreadStack(Stack({1, 2}), 2, 20.0f, true);
  pool.addThreadStack(Stack({1, 3}), 2, 10.0f, false);
  const plat::Value tree = pool.makeCallTree();
  EXPECT_EQ(Shape(tree), "1:6(2:4,3:2)");
  EXPECT_EQ(tree.At(0)["sample_background"].AsInt(), 4);
  EXPECT_EQ(tree.At(0)["child"].At(1)["sample_background"].AsInt(), 0);

  std::vector<uint64_t> deep(80);
  for (size_t i = 0; i < deep.size(); ++i) deep[i] = i + 1;
  auto chain = TVKZarnStackTracePool::p_getAddressFrameWithStackTraces(deep.data(), deep.size(), 50.0f, false);
  int depth = 0;
  for (TVKZarnAddressFrame* node = chain.get(); node != nullptr;
       node = node->childAddressFrame.empty() ? nullptr : node->childAddressFrame[0].get()) {
    ++depth;
  }
  EXPECT_EQ(depth, 50);
}

TEST(CallTreeTest, TheCpuRingOverwritesItsOldestStack) {
  TVKZarnStackTracePool pool(10);
  for (uint64_t i = 1; i <= 11; ++i) pool.addThreadStack(Stack({i}), 1, 10.0f, false);
  pool.addThreadStack(nullptr, 1, 10.0f, false);
  pool.addThreadStack(Stack({99}), 0, 10.0f, false);
  // Slot 0 now holds the 11th stack; the first one is gone.
  EXPECT_EQ(Shape(pool.makeCallTree()), "11:2,2:2,3:2,4:2,5:2,6:2,7:2,8:2,9:2,10:2");
}

// ---------------------------------------------------------------------------
// Main-thread ring and CPU accounting.

TEST(MainThreadRingTest, ThePointStackIsTheNewestOfTheLongestSameTopRun) {
  TVKZarnMainThreadHandler ring(20);
  // 5 samples with top 100, 3 others, then 7 with top 200 (the newest run).
  std::vector<std::vector<uint64_t>> samples;
  for (int i = 0; i < 5; ++i) samples.push_back({100, 1, uint64_t(10 + i)});
  for (int i = 0; i < 3; ++i) samples.push_back({uint64_t(300 + i), 1});
  for (int i = 0; i < 7; ++i) samples.push_back({200, 1, uint64_t(20 + i)});
  for (const auto& s : samples) ring.addThreadStack(Stack(s), s.size());
  std::optional<TVKZarnStack> point = ring.getPointStackCursor();
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(*point, (TVKZarnStack{200, 1, 26}));
  EXPECT_EQ(ring.getPointStackRepeatCount(), (std::vector<int32_t>{7, 15, 1}));
  std::vector<TVKZarnStack> cursors = ring.getStackCursorWithLimit(3);
  ASSERT_EQ(cursors.size(), 3u);
  EXPECT_EQ(cursors[0], (TVKZarnStack{200, 1, 26}));
  EXPECT_EQ(ring.getAllStackCursor().size(), 15u);  // stops at the first empty slot

  TVKZarnMainThreadHandler distinct(4);
  for (uint64_t i = 1; i <= 6; ++i) distinct.addThreadStack(Stack({i, 0}), 2);
  EXPECT_EQ(distinct.topRepeatsForTesting(), (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(*distinct.getPointStackCursor(), (TVKZarnStack{6, 0}));
  EXPECT_FALSE(TVKZarnMainThreadHandler(3).getPointStackCursor().has_value());
}

TEST(CpuAccountingTest, TooHighForAMinuteThenACoolDown) {
  TVKZarnCPUHandler handler(80.0f);
  int first_yes = 0;
  for (int i = 1; i <= 60 && first_yes == 0; ++i) {
    if (handler.cultivateCpuUsage(200.0f, 1.0f)) first_yes = i;
  }
  EXPECT_EQ(first_yes, 60);
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(handler.cultivateCpuUsage(200.0f, 1.0f)) << i;
  // Tracking starts again: 60 more periods to the next YES.
  int next_yes = 0;
  for (int i = 1; i <= 61 && next_yes == 0; ++i) {
    if (handler.cultivateCpuUsage(200.0f, 1.0f)) next_yes = i;
  }
  EXPECT_EQ(next_yes, 60);
}

TEST(CpuAccountingTest, TrackingStopsWhenTheAverageFallsBelowHalfTheLimit) {
  TVKZarnCPUHandler handler(80.0f);
  EXPECT_FALSE(handler.cultivateCpuUsage(100.0f, 1.0f));  // tracking starts
  // cost 120, 140, 160 stay at or above half the limit; 180 < 200 stops it.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(handler.cultivateCpuUsage(20.0f, 1.0f));
  // A stopped tracking does not count low usage.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(handler.cultivateCpuUsage(20.0f, 1.0f));
  EXPECT_FALSE(handler.cultivateCpuUsage(500.0f, 6.0f));  // an abnormal period
}

TEST(CpuAccountingTest, BackgroundUsageThatStaysVeryLowIsNoticed) {
  TVKZarnCPUHandler handler(80.0f);
  handler.didEnterBackground();
  for (int i = 1; i <= 5; ++i) {
    (void)handler.cultivateCpuUsage(3.0f, 1.0f);  // the answer is about the limit, not asked here
    EXPECT_FALSE(handler.isBackgroundCPUTooSmall()) << i;
  }
  (void)handler.cultivateCpuUsage(3.0f, 1.0f);  // the same
  EXPECT_TRUE(handler.isBackgroundCPUTooSmall());
  handler.willEnterForeground();
  EXPECT_FALSE(handler.isBackgroundCPUTooSmall());
}

// ---------------------------------------------------------------------------
// Power collector.

// Publishes the thread's id only from inside the loop's function, so a
// sample taken once the id is seen always finds the thread in Spin, below
// its start routine (never still in the thread's start-up).
__attribute__((noinline)) void Spin(std::atomic<bool>* stop, std::atomic<pid_t>* tid) {
  tid->store(static_cast<pid_t>(syscall(SYS_gettid)));
  while (!stop->load(std::memory_order_relaxed)) asm volatile("" ::: "memory");
}

struct Spinners {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<std::atomic<pid_t>> tids;
  explicit Spinners(size_t n) : tids(n) {
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([this, i] { Spin(&stop, &tids[i]); });
    }
    for (auto& tid : tids) {
      while (tid.load() == 0) std::this_thread::yield();
    }
  }
  ~Spinners() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

class CapturingDelegate : public TVKZarnPowerConsumeStackCollectorDelegate {
 public:
  void powerConsumeStackCollectorConclude(const plat::Value& tree) override {
    std::lock_guard<std::mutex> lock(mu);
    trees.push_back(tree);
    cv.notify_all();
  }
  plat::Value Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return !trees.empty(); });
    return trees.empty() ? plat::Value() : trees.back();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<plat::Value> trees;
};

TEST(PowerCollectorTest, KeepsTheThreeBusiestThreadsNeverTheCaller) {
  Spinners spinners(5);
  const auto self = static_cast<pid_t>(syscall(SYS_gettid));
  const float percents[5] = {10.0f, 50.0f, 30.0f, 70.0f, 20.0f};
  TVKZarnPowerConsumeStackCollector collector(80.0f);
  collector.setUsageSourceForTesting([&] {
    std::vector<plat::ThreadCpuMeter::ThreadUsage> usages;
    for (size_t i = 0; i < 5; ++i) usages.push_back({spinners.tids[i].load(), percents[i]});
    usages.push_back({self, 95.0f});  // the caller, however busy
    return std::optional(usages);
  });
  EXPECT_TRUE(collector.isCPUHighBlock());
  std::vector<TVKZarnPowerConsumeStackCollector::CpuHighThread> kept = TVKZarnPowerConsumeStackCollector::getCPUHighThreads();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_FLOAT_EQ(kept[0].cpu, 70.0f);
  EXPECT_FLOAT_EQ(kept[1].cpu, 50.0f);
  EXPECT_FLOAT_EQ(kept[2].cpu, 30.0f);
  // Under ThreadSanitizer a stack may be taken from a late signal context
  // (tests/support/thread_sanitizer.h): the threads are kept, their frames
  // are not checked.
  if (!tarvo_test::kThreadSanitizer) {
    for (const auto& thread : kept) EXPECT_GE(thread.stack.size(), 2u);
  }
}

TEST(PowerCollectorTest, StacksAreKeptOnlyAboveTheLimitAndConcludedAsOneTree) {
  Spinners spinners(2);
  float first = 60.0f, second = 20.0f, others = 0.0f;
  TVKZarnPowerConsumeStackCollector collector(80.0f);
  collector.setUsageSourceForTesting([&] {
    return std::optional(std::vector<plat::ThreadCpuMeter::ThreadUsage>{
        {spinners.tids[0].load(), first}, {spinners.tids[1].load(), second}, {1, others}});
  });
  auto delegate = std::make_shared<CapturingDelegate>();
  collector.setDelegate(delegate);
  EXPECT_FLOAT_EQ(collector.getCPUUsageAndPowerConsumeStack(), 80.0f);  // exactly the limit: nothing kept
  EXPECT_EQ(collector.stackTracePoolForTesting().makeCallTree().size(), 0u);
  first = 4.0f, second = 4.5f, others = 90.0f;  // above the limit, but no heavy thread
  (void)collector.getCPUUsageAndPowerConsumeStack();  // the total is not the point here
  EXPECT_EQ(collector.stackTracePoolForTesting().makeCallTree().size(), 0u);
  first = 60.0f, second = 30.0f, others = 0.0f;
  // A spinner the machine's load keeps from answering the sampler in time
  // is left out of that round (each thread adds its whole weight or none):
  // such a round is taken again, a few times at most.
  int64_t samples = 0;
  for (int round = 0; round < 5; ++round) {
    delegate->trees.clear();
    EXPECT_FLOAT_EQ(collector.getCPUUsageAndPowerConsumeStack(), 90.0f);
    collector.makeConclusion();
    const plat::Value tree = delegate->Wait();
    ASSERT_TRUE(tree.is_array());
    samples = 0;
    for (size_t i = 0; i < tree.size(); ++i) samples += tree.At(i)["sample"].AsInt();
    EXPECT_EQ(collector.stackTracePoolForTesting().makeCallTree().size(), 0u);  // a new ring
    if (samples == 60 / 5 + 30 / 5) break;
    EXPECT_TRUE(samples == 0 || samples == 60 / 5 || samples == 30 / 5) << samples;
  }
  EXPECT_EQ(samples, 60 / 5 + 30 / 5);

  delegate->trees.clear();
  collector.makeConclusion();
  EXPECT_EQ(delegate->Wait().size(), 0u);
}

TEST(PowerCollectorTest, TheMonitorSavesAConclusionAsAPowerDumpAndSkipsAnEmptyOne) {
  ScopedCacheRoot cache;
  TVKZarnBlockMonitorMgr& mgr = TVKZarnBlockMonitorMgr::shareInstance();
  mgr.powerConsumeStackCollectorConclude(plat::Value::MakeArray());
  plat::Value tree = plat::Value::MakeArray();
  tree.Push(plat::Value::MakeObject({{"instruction_address", 42}, {"sample", 3}, {"sample_background", 0}}));
  mgr.powerConsumeStackCollectorConclude(tree);
  // Complete dumps only: the atomic writer's temporary name may be listed
  // while the dump is being written.
  std::vector<std::string> names;
  ASSERT_TRUE(tarvo_test::WaitUntil([&] {
    std::vector<std::string> all;
    names.clear();
    if (!plat::file::ListFolder(cache.DumpFolder(2011), &all).ok()) return false;
    for (const std::string& name : all) {
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
    }
    return !names.empty();
  }));
  ASSERT_EQ(names.size(), 1u);  // the empty conclusion wrote nothing
  EXPECT_NE(names[0].find("-2011.json"), std::string::npos) << names[0];
  std::string text;
  ASSERT_TRUE(plat::file::ReadFile(cache.DumpFolder(2011) + "/" + names[0], 1 << 20, &text).ok());
  std::optional<plat::Value> report = plat::Value::ParseJson(text);
  ASSERT_TRUE(report.has_value());
  // A call-stack report of type 2011 whose stack is the tree as given.
  EXPECT_EQ((*report)["stack_string"], tree);
  EXPECT_EQ((*report)["dump_type"].AsInt(), 2011);
  EXPECT_EQ((*report)["report"]["type"].AsString(), "custom");
  EXPECT_TRUE((*report)["binary_images"].is_array());
  const std::string id = (*report)["report"]["id"].AsString();
  ASSERT_FALSE(id.empty());
  EXPECT_NE(names[0].find(id), std::string::npos) << names[0];
}

// ---------------------------------------------------------------------------
// Logging adapter.

class LevelDelegate : public TVKZarnAdapterDelegate {
 public:
  bool vexilShouldLog(uint32_t level) override { return level != 1; }
  void vexilLog(uint32_t level, const char* module, const char*, int, const char*, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::to_string(level) + " " + module + " " + message);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Without a delegate the adapter is a front end of the one logger: a level
// passes when it passes the one threshold, and the line names the caller's
// module and leaves out the level's prefix and trailing newlines. A
// delegate decides for itself and gets the message as built.
TEST(LagAdapterTest, LinesGoToTheOneLoggerOrOnlyToADelegateThatWantsTheirLevel) {
  {
    tarvo_test::LogCapture log(plat::LogLevel::kWarn);
    const bool passes[] = {false, false, true, true};
    for (uint32_t level = 1; level <= 4; ++level) EXPECT_EQ(tvk_zarn_shouldlog(level), passes[level - 1]) << level;
    ZARN_INFO("info %d", 1);
    ZARN_WARNING("warn %d", 1);
    ZARN_ERROR("error\n");
    tvk_zarn_log(3, "FPS", __FILE__, __LINE__, __func__, "no prefix");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[TarvoRUM] [WARN   ] [Tarvo] warn 1",
                                                     "[TarvoRUM] [ERROR  ] [Tarvo] error",
                                                     "[TarvoRUM] [WARN   ] [FPS] no prefix"}));
  }
  tarvo_test::LogCapture log(plat::LogLevel::kError);
  auto delegate = std::make_shared<LevelDelegate>();
  TVKZarnAdapter::sharedInstance().setDelegate(delegate);
  ZARN_DEBUG("debug %d", 1);
  ZARN_INFO("info %d", 2);
  ZARN_WARNING("warn");
  TVKZarnAdapter::sharedInstance().setDelegate(nullptr);
  ZARN_INFO("after");
  EXPECT_EQ(delegate->lines, (std::vector<std::string>{"2 Tarvo INFO: info 2", "3 Tarvo WARNING: warn"}));
  EXPECT_TRUE(log.lines().empty());
}

// Without a delegate the monitor's lines follow the agent's one threshold,
// whichever front end set it (TVKLogger here, TarvoRUMSDK::setDebuggable
// for a host): errors always, debug lines only at debug and above.
TEST(LagAdapterTest, WithoutADelegateLinesGoToTheLogSinkAtTheAgentsThreshold) {
  const std::string kDebug = "[TarvoRUM] [DEBUG  ] [Tarvo] d", kInfo = "[TarvoRUM] [INFO   ] [Tarvo] i",
                    kWarning = "[TarvoRUM] [WARN   ] [Tarvo] w", kError = "[TarvoRUM] [ERROR  ] [Tarvo] e";
  struct Case {
    uint64_t threshold;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {TVKLogger::kVerbose, {kDebug, kInfo, kWarning, kError}},
      {TVKLogger::kDebug, {kDebug, kInfo, kWarning, kError}},
      {TVKLogger::kInfo, {kInfo, kWarning, kError}},
      {TVKLogger::kWarn, {kWarning, kError}},
      {0, {kError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    tarvo_test::LogCapture sink;  // restores the threshold when it ends
    TVKLogger::setLevel(c.threshold);
    ZARN_DEBUG("d");
    ZARN_INFO("i");
    ZARN_WARNING("w");
    ZARN_ERROR("e");
    EXPECT_EQ(sink.lines(), c.lines);
  }
  // The sink hears each line at its own level.
  tarvo_test::LogCapture sink;
  ZARN_WARNING("w");
  ZARN_ERROR("e");
  ASSERT_EQ(sink.entries().size(), 2u);
  EXPECT_EQ(sink.entries()[0].level, plat::LogLevel::kWarn);
  EXPECT_EQ(sink.entries()[1].level, plat::LogLevel::kError);
}

// ---------------------------------------------------------------------------
// Cache folders.

// A sub-folder is made 0700 below the root; one that cannot be made is
// answered as none, with a line that names it, and not as a path the
// caller would then write into.
TEST(CacheFoldersTest, AFolderThatCannotBeMadeIsNoneAndSaysWhy) {
  ScopedCacheRoot cache;
  using Getter = std::optional<std::string> (*)();
  const struct {
    const char* name;
    Getter get;
  } folders[] = {
      {"CrashBlock", &TVKZarnPathUtil::crashBlockPluginCachePath},
      {"AppReboot", &TVKZarnPathUtil::appRebootAnalyzerCachePath},
      {"MemoryStat", &TVKZarnPathUtil::memoryStatPluginCachePath},
  };
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.name);
    const std::string path = cache.root() + "/" + folder.name;
    EXPECT_EQ(folder.get(), path);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_TRUE(plat::file::RemoveAll(path).ok());
    ASSERT_TRUE(plat::file::WriteFileAtomically(path, "in the way", 0600).ok());
    tarvo_test::LogCapture sink;
    EXPECT_EQ(folder.get(), std::nullopt);
    EXPECT_EQ(sink.Count("cannot make folder " + path), 1u);
  }
}

// No caches folder of the application's own (here its base is a file): the
// monitor has no root and keeps no files, rather than use a folder that
// other users share below /tmp. (A child: the default root is found once
// per process.)
TARVO_CHILD_ENTRY(VexilRootWithoutACachesFolder) {
  const std::string blocker = std::string(std::getenv("TARVO_LAG_TEST_FOLDER")) + "/file";
  if (!plat::file::WriteFileAtomically(blocker, "x", 0600).ok()) return 9;
  plat::SetFolderRootsForTesting(blocker, blocker);
  if (!TVKZarnPathUtil::vexilCacheRootPath().empty()) return 10;
  if (!TVKZarnCrashBlockFileHandler::getStackFeatFilePath().empty()) return 11;
  if (!TVKZarnCrashBlockFileHandler::getLaunchBlockRecordFilePath().empty()) return 12;
  if (TVKZarnDumpInterface::dumpReportWithReportType(2001, false, false)) return 13;
  return 0;
}

TEST(CacheFoldersTest, WithoutACachesFolderOfItsOwnTheMonitorKeepsNoFiles) {
  ScopedCacheRoot cache;
  const int status = tarvo_test::RunChildEntry("VexilRootWithoutACachesFolder",
                                               {"TARVO_LAG_TEST_FOLDER=" + cache.root()}, cache.root() + "/child.log");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Cache clean-up.

TEST(CacheCleanTest, LatestTimeIgnoresTimesLaterThanNow) {
  struct Case {
    int64_t now, access, modify, change, birth, latest;
  } cases[] = {
      {100, 10, 20, 30, 5, 30},
      {100, 10, 200, 30, 0, 30},     // a modification "in the future" is ignored
      {100, 101, 102, 103, 104, 0},  // all later than now
      {100, 100, 0, 0, 0, 100},      // exactly now counts
      {0, 1, 2, 3, 4, 0},            // no readable clock
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TVKZarnPathUtil::latestTimeWithCurTime(c.now, c.access, c.modify, c.change, c.birth), c.latest)
        << c.now << " " << c.access << " " << c.modify << " " << c.change;
  }
}

TEST(CacheCleanTest, RemovesOldRegularFilesBelowTheFolderAndNothingElse) {
  ScopedCacheRoot cache;
  const std::string folder = cache.root() + "/clean";
  const std::string outside = cache.root() + "/outside.json";
  ASSERT_TRUE(plat::CreateDirectories(folder + "/2001/nested", 0700));
  const int64_t real_now = static_cast<int64_t>(time(nullptr));
  // The status-change time cannot be set back: it is the real present. The
  // clock stands 20 days later, so that time is old enough to count.
  plat::ScopedFakeClock clock(static_cast<double>(real_now + 20 * 86400));
  const int64_t fake_now = real_now + 20 * 86400;
  auto write = [](const std::string& path, int64_t when) {
    ASSERT_TRUE(plat::file::WriteFileAtomically(path, "{}", 0600).ok());
    struct timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  write(folder + "/old.json", real_now - 30 * 86400);
  write(folder + "/2001/nested/old.json", real_now - 30 * 86400);
  write(folder + "/2001/fresh.json", fake_now - 60);  // used a minute ago
  write(outside, real_now - 30 * 86400);
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/link.json").c_str()), 0);

  TVKZarnPathUtil::autoCleanDiretory(folder, 864000);

  EXPECT_FALSE(plat::file::Exists(folder + "/old.json"));
  EXPECT_FALSE(plat::file::Exists(folder + "/2001/nested/old.json"));
  EXPECT_TRUE(plat::file::Exists(folder + "/2001/fresh.json"));
  EXPECT_TRUE(plat::file::IsFolder(folder + "/2001/nested")) << "folders stay";
  plat::file::raw::Info link;
  EXPECT_EQ(plat::file::raw::StatNoFollow((folder + "/link.json").c_str(), &link), 0) << "links stay";
  EXPECT_TRUE(plat::file::Exists(outside)) << "a link's target is never reached";

  // With a longer time-out nothing more goes.
  TVKZarnPathUtil::autoCleanDiretory(folder, 1e9);
  EXPECT_TRUE(plat::file::Exists(folder + "/2001/fresh.json"));
}

TEST(LagFactsTest, KernelAndHardwareValuesByNameAndNumber) {
  struct utsname uts {};
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_EQ(TVKZarnDeviceInfo::platform(), uts.machine);
  EXPECT_EQ(TVKZarnDeviceInfo::getSysInfoByName("hw.model"), uts.machine);
  EXPECT_EQ(TVKZarnDeviceInfo::getSysInfoByName("kern.osrelease"), uts.release);
  EXPECT_EQ(TVKZarnDeviceInfo::getSysInfoByName("kern.nonsense"), "");
  EXPECT_EQ(TVKZarnDeviceInfo::getSysInfoByName(nullptr), "");
  EXPECT_FALSE(TVKZarnDeviceInfo::isiPad());
  EXPECT_EQ(TVKZarnDeviceInfo::getDeviceType(), TVKZarnDeviceInfo::systemName() + TVKZarnDeviceInfo::systemVersion());

  // Each number answers the platform's fact of its name; values wider than
  // 32 bits saturate instead of wrapping (the memory of most machines, a
  // frequency above 2.1 GHz).
  const plat::HardwareFacts facts = plat::GetHardwareFacts();
  const struct {
    const char* name;
    int32_t answered;
    int64_t fact;
  } numbers[] = {
      {"3 processors", TVKZarnDeviceInfo::getSysInfo(3), plat::ProcessorCount()},
      {"5 memory", TVKZarnDeviceInfo::totalMemory(), plat::PhysicalMemoryBytes()},
      {"15 cpu frequency", TVKZarnDeviceInfo::cpuFrequency(), facts.cpu_frequency_hz},
      {"16 cache line", TVKZarnDeviceInfo::cacheLine(), facts.cache_line_bytes},
      {"17 L1 instruction cache", TVKZarnDeviceInfo::L1ICacheSize(), facts.l1_instruction_cache_bytes},
      {"18 L1 data cache", TVKZarnDeviceInfo::L1DCacheSize(), facts.l1_data_cache_bytes},
      {"20 L2 cache", TVKZarnDeviceInfo::L2CacheSize(), facts.l2_cache_bytes},
      {"22 L3 cache", TVKZarnDeviceInfo::L3CacheSize(), facts.l3_cache_bytes},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(n.answered, std::min<int64_t>(n.fact, INT32_MAX));
  }
  EXPECT_EQ(TVKZarnDeviceInfo::busFrequency(), 0);
  for (uint32_t unknown : {0u, 1u, 4u, 99u}) EXPECT_EQ(TVKZarnDeviceInfo::getSysInfo(unknown), 0) << unknown;
}

TEST(LagFactsTest, UuidTextAndLastPathEntry) {
  const uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  EXPECT_EQ(pvn_uuidToString(bytes), "01234567-89AB-CDEF-0011-223344556677");
  EXPECT_EQ(pvn_uuidToString(nullptr), "");
  EXPECT_STREQ(pvn_lastPathEntry("a/b/c"), "c");
  EXPECT_STREQ(pvn_lastPathEntry("c"), "c");
  EXPECT_EQ(pvn_lastPathEntry(nullptr), nullptr);
  EXPECT_EQ(TVKZarnCrashBlockFileHandler::p_getFileSuffixWithType(2001, "2026-03-02"), "2026-03-02-2001");
  EXPECT_EQ(TVKZarnCrashBlockFileHandler::p_getFileSuffixWithType(2001, ""), "-2001");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Dump files.

TEST(LagDumpFilesTest, ReportIDsCarryDayAndTypeAndFilterByBoth) {
  plat::ScopedFakeClock clock;
  ScopedCacheRoot cache;
  const std::string day = TVKZarnDayText(plat::GetClock().Now());
  const std::string a = TVKZarnDumpInterface::saveDump("{\"n\":1}", 2001, "AAAA").value_or("");
  clock->Advance(86400);
  const std::string next_day = TVKZarnDayText(plat::GetClock().Now());
  (void)TVKZarnDumpInterface::saveDump("{\"n\":2}", 2001, "BBBB");  // the path is not needed
  EXPECT_EQ(a, TVKZarnCrashBlockFileHandler::pathOfReportID("AAAA-" + day + "-2001", 2001));
  EXPECT_EQ(a.rfind(cache.DumpFolder(2001) + "/", 0), 0u);
  struct Case {
    std::string date;
    std::vector<std::string> limit;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {}, {"AAAA-" + day + "-2001", "BBBB-" + next_day + "-2001"}},
      {day, {}, {"AAAA-" + day + "-2001"}},
      {next_day, {}, {"BBBB-" + next_day + "-2001"}},
      {"", {"BBBB-" + next_day + "-2001", "other"}, {"BBBB-" + next_day + "-2001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(TVKZarnCrashBlockFileHandler::getLagReportIDWithType(2001, c.date, c.limit), c.ids);
  }
  EXPECT_TRUE(TVKZarnCrashBlockFileHandler::haveLagFilesOnType(2001));
  EXPECT_FALSE(TVKZarnCrashBlockFileHandler::haveLagFilesOnType(2002));
  EXPECT_FALSE(TVKZarnCrashBlockFileHandler::haveLagFilesOnDate("1999-01-01", 2001));
}

TEST(LagDumpFilesTest, ABatchReadSkipsAndDeletesBrokenAndOversizedDumps) {
  ScopedCacheRoot cache;
  const std::string limit_sized = "\"" + std::string(4000000 - 2, 'x') + "\"";
  const std::string over_sized = "\"" + std::string(4000001 - 2, 'x') + "\"";
  (void)TVKZarnDumpInterface::saveDump("{\"ok\":1}", 2001, "GOOD");  // paths are found by ID below
  (void)TVKZarnDumpInterface::saveDump(limit_sized, 2001, "LIMIT");
  (void)TVKZarnDumpInterface::saveDump(over_sized, 2001, "OVER");
  (void)TVKZarnDumpInterface::saveDump("{broken", 2001, "BROKEN");
  (void)TVKZarnDumpInterface::saveDump("", 2001, "EMPTY");
  std::vector<std::string> ids = TVKZarnCrashBlockFileHandler::getLagReportIDWithType(2001, "");
  ASSERT_EQ(ids.size(), 5u);
  std::optional<plat::Value> dumps = plat::Value::ParseJson(TVKZarnCrashBlockFileHandler::getLagDataWithReportIDArray(ids, 2001));
  ASSERT_TRUE(dumps.has_value());
  ASSERT_EQ(dumps->size(), 2u);
  std::vector<std::string> left = TVKZarnCrashBlockFileHandler::getLagReportIDWithType(2001, "");
  ASSERT_EQ(left.size(), 2u);
  for (const std::string& id : left) {
    EXPECT_TRUE(id.rfind("GOOD", 0) == 0 || id.rfind("LIMIT", 0) == 0) << id;
  }
  EXPECT_FALSE(TVKZarnCrashBlockFileHandler::getLagDataWithReportID("MISSING-x-2001", 2001).has_value());
}

// A dump folder that cannot be made: no dump is written, saveDump says so,
// and no path leaves the dump folders.
TEST(LagDumpFilesTest, WithoutADumpFolderNothingIsWrittenAndTheCallerIsTold) {
  ScopedCacheRoot cache;
  ASSERT_TRUE(plat::file::WriteFileAtomically(cache.root() + "/CrashBlock", "in the way", 0600).ok());
  EXPECT_EQ(TVKZarnDumpInterface::saveDump("{}", 2001, "ID"), std::nullopt);
  EXPECT_EQ(TVKZarnDumpInterface::dumpReportWithReportType(2001, false, false), std::nullopt);
  EXPECT_EQ(TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(2001), "");
  EXPECT_EQ(TVKZarnCrashBlockFileHandler::pathOfReportID("ID", 2001), "");
  EXPECT_EQ(TVKZarnCrashBlockFileHandler::getStackFeatFilePath(), "");
  // Made once the way is clear.
  ASSERT_TRUE(plat::file::Remove(cache.root() + "/CrashBlock").ok());
  std::optional<std::string> saved = TVKZarnDumpInterface::saveDump("{}", 2001, "ID");
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(plat::file::IsRegularFile(*saved));
}

TEST(LagDumpFilesTest, ThePreviousRunsBlockDumpIsRetypedTo2010) {
  ScopedCacheRoot cache;
  const std::string name = "app-report-ID2001-2026-03-02-2001.json";
  const std::string report =
      "{\"crash\":{\"error\":{\"user_reported\":{\"name\":\"2001\",\"dump_type\":2001}}}}";
  ASSERT_TRUE(plat::file::WriteFileAtomically(TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(2001) + "/" + name,
                                              report, 0600).ok());
  // The previous run's container path differs from this run's.
  TVKZarnCrashBlockFileHandler::handleOOMDumpFile("/old/container/Vexil/CrashBlock/2001/" + name);
  EXPECT_FALSE(plat::file::Exists(cache.DumpFolder(2001) + "/" + name));
  std::string text;
  ASSERT_TRUE(plat::file::ReadFile(cache.DumpFolder(2010) + "/app-report-ID2010-2026-03-02-2010.json", 1 << 20, &text).ok());
  std::optional<plat::Value> moved = plat::Value::ParseJson(text);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ((*moved)["crash"]["error"]["user_reported"]["dump_type"].AsInt(), 2010);
  EXPECT_EQ((*moved)["crash"]["error"]["user_reported"]["name"].AsString(), "2001");
  // Illegal and missing paths change nothing.
  TVKZarnCrashBlockFileHandler::handleOOMDumpFile("2001/x.json");
  TVKZarnCrashBlockFileHandler::handleOOMDumpFile("/a/2001/missing.json");
  std::vector<std::string> names;
  ASSERT_TRUE(plat::file::ListFolder(cache.DumpFolder(2010), &names).ok());
  EXPECT_EQ(names.size(), 1u);
}

}  // namespace
