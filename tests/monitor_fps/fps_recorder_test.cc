// The frame-rate recorder (its ring of stacks and call tree) and the
// sampling and writing threads, driven by the fake frame clock.
#include "monitor/fps/TVKZarnFPSRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/system/file.h"
#include "Platform/system/threads.h"
#include "Platform/ui/display_link.h"
#include "monitor/fps/TVKZarnFPSLogger.h"
#include "tests/monitor_fps/fps_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/monitor_lag/lag_test_support.h"

namespace {

std::unique_ptr<uint64_t[]> Stack(std::initializer_list<uint64_t> pcs) {
  std::unique_ptr<uint64_t[]> block(new uint64_t[pcs.size()]);
  size_t i = 0;
  for (uint64_t pc : pcs) block[i++] = pc;
  return block;
}

TEST(FPSRecorderTest, RingKeepsTheNewestStacksAndIgnoresEmptyOnes) {
  TVKZarnFPSRecorder recorder(3, 1);
  recorder.addThreadStack(nullptr, 4);
  recorder.addThreadStack(Stack({1}), 0);
  EXPECT_EQ(recorder.stackCountForTesting(), 0u);
  for (uint64_t outer = 10; outer < 15; ++outer) recorder.addThreadStack(Stack({outer * 100, outer}), 2);
  EXPECT_EQ(recorder.stackCountForTesting(), 3u);

  const plat::Value tree = recorder.makeCallTree();
  std::set<int64_t> roots;
  for (size_t i = 0; i < tree.size(); ++i) roots.insert(tree.At(i)["instruction_address"].AsInt());
  EXPECT_EQ(roots, (std::set<int64_t>{12, 13, 14})) << "the two oldest stacks were replaced";

  TVKZarnFPSRecorder none(0, 1);
  none.addThreadStack(Stack({1}), 1);
  EXPECT_EQ(none.makeCallTree().size(), 0u) << "a recorder without slots keeps nothing";
}

// Each sample weighs the sampling period in ms (at least 1); stacks that
// share their outermost frames merge into one root whose sample count is
// the sum, the most-sampled branch first.
TEST(FPSRecorderTest, CallTreeMergesSharedCallersWeightedByThePeriod) {
  const struct {
    int interval;
    int64_t weight;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {16, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    TVKZarnFPSRecorder recorder(10, c.interval);
    EXPECT_EQ(static_cast<int64_t>(recorder.m_repeatCount()), c.weight);
    // Innermost first: main -> run -> draw, main -> run -> layout (twice).
    recorder.addThreadStack(Stack({0x30, 0x20, 0x10}), 3);
    recorder.addThreadStack(Stack({0x31, 0x20, 0x10}), 3);
    recorder.addThreadStack(Stack({0x31, 0x20, 0x10}), 3);
    recorder.addThreadStack(Stack({0x99}), 1);

    const plat::Value tree = recorder.makeCallTree();
    ASSERT_EQ(tree.size(), 2u);
    const plat::Value& main = tree.At(0);
    EXPECT_EQ(main["instruction_address"].AsInt(), 0x10);
    EXPECT_EQ(main["sample"].AsInt(), 3 * c.weight);
    ASSERT_EQ(main["child"].size(), 1u);
    const plat::Value& run = main["child"].At(0);
    EXPECT_EQ(run["instruction_address"].AsInt(), 0x20);
    ASSERT_EQ(run["child"].size(), 2u);
    EXPECT_EQ(run["child"].At(0)["instruction_address"].AsInt(), 0x31) << "most-sampled callee first";
    EXPECT_EQ(run["child"].At(0)["sample"].AsInt(), 2 * c.weight);
    EXPECT_EQ(run["child"].At(1)["sample"].AsInt(), 1 * c.weight);
    EXPECT_EQ(tree.At(1)["sample"].AsInt(), 1 * c.weight);

    // A second tree is built afresh, not added to the first.
    EXPECT_EQ(recorder.makeCallTree().At(0)["sample"].AsInt(), 3 * c.weight);
  }
}

TEST(FPSRecorderTest, ChainIsRootedAtTheOutermostCaller) {
  const uint64_t pcs[] = {1, 2, 3, 4};
  auto root = TVKZarnFPSRecorder::p_getAddressFrameWithStackTraces(pcs, 4, 7);
  ASSERT_NE(root, nullptr);
  std::vector<uint64_t> order;
  for (auto* n = root.get(); n != nullptr; n = n->childAddressFrame.empty() ? nullptr : n->childAddressFrame[0].get()) {
    order.push_back(n->address);
    EXPECT_EQ(n->repeatCount, 7u);
    EXPECT_LE(n->childAddressFrame.size(), 1u);
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{4, 3, 2, 1}));
  EXPECT_EQ(TVKZarnFPSRecorder::p_getAddressFrameWithStackTraces(pcs, 0, 1), nullptr);
  EXPECT_EQ(TVKZarnFPSRecorder::p_getAddressFrameWithStackTraces(nullptr, 3, 1), nullptr);
}

// A dump interval of 0 or less must not turn into a negative sleep (a busy
// loop on the main thread's signals): the interval counts as 1 ms.
TEST(FPSLoggerTest, SamplePeriodIsTheIntervalLessFiftyMicrosAtLeastOneMillisecond) {
  const struct {
    int interval;
    int64_t micros;
  } cases[] = {{INT_MIN, 950}, {-5, 950}, {0, 950}, {1, 950}, {2, 1950}, {16, 15950}};
  for (const auto& c : cases) EXPECT_EQ(tvk_zarn_fps_sample_period_micros(c.interval), c.micros) << c.interval;
}

class FPSThreadsTest : public ::testing::Test, public TVKZarnFPSWriterDelegate {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::IsMainThread());
    self_ = std::shared_ptr<TVKZarnFPSWriterDelegate>(this, [](TVKZarnFPSWriterDelegate*) {});
    init_fps_monitor(self_);
  }
  void TearDown() override {
    EXPECT_TRUE(TVKZarnFPSWaitForThreadsForTesting(10));
  }
  void onFPSReportSaved(const std::shared_ptr<TVKZarnFPSRecorder>& recorder) override {
    std::lock_guard<std::mutex> lock(mu_);
    saved_.push_back(recorder);
  }
  std::vector<std::shared_ptr<TVKZarnFPSRecorder>> Saved() {
    std::lock_guard<std::mutex> lock(mu_);
    return saved_;
  }
  void Advance(double seconds) {
    clock_->Advance(seconds);
    plat::NotifyClockChanged();
  }
  bool SampleUntil(TVKZarnFPSRecorder& r, uint64_t n, double step) {
    while (r.samplesTaken.load() < n)
      if (!fps_test::StepSampler(r, step, [this](double s) { Advance(s); })) return false;
    return true;
  }

  plat::ScopedFakeClock clock_;
  lag_test::ScopedCacheRoot root_;
  tarvo_test::LogCapture log_;
  std::shared_ptr<TVKZarnFPSWriterDelegate> self_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TVKZarnFPSRecorder>> saved_;
};

std::shared_ptr<TVKZarnFPSRecorder> MakeRecorder(int id, const std::string& scene) {
  auto r = std::make_shared<TVKZarnFPSRecorder>(500, 1);
  r->recordID = id;
  r->dumpInterval = 1;
  r->scene = scene;
  return r;
}

// Linux keeps 15 bytes of a thread's name and refuses longer ones outright;
// the sampling thread of any record id must carry a name that starts its
// "FPS Logging <id>" text and fits.
TEST_F(FPSThreadsTest, SamplingThreadNameFitsTheKernelLimit) {
  const struct {
    int id;
    const char* name;
  } cases[] = {{0, "FPS Logging 0"}, {999, "FPS Logging 999"}, {1000, "FPS Logging 100"},
               {INT_MAX, "FPS Logging 214"}, {-1, "FPS Logging -1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto recorder = MakeRecorder(c.id, "s");
    create_fps_dumping_thread(recorder);
    std::optional<std::string> found;
    EXPECT_TRUE(fps_test::WaitFor([&] {
      for (long tid : plat::ThreadIds().value_or(std::vector<long>{})) {
        auto name = plat::ThreadName(tid);
        // An earlier case's thread may still be listed while it ends.
        if (name && *name == c.name) {
          found = name;
          return true;
        }
      }
      return false;
    }));
    recorder->setShouldExit();
    ASSERT_TRUE(TVKZarnFPSWaitForThreadsForTesting(10));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.name);
    EXPECT_LE(found->size(), plat::kThreadNameMaxLength);
  }
  EXPECT_FALSE(log_.Contains("cannot name thread"));
  EXPECT_TRUE(Saved().empty()) << "no recorder was marked for a dump";
}

// A recorder ended without shouldDump writes nothing, however long it ran.
TEST_F(FPSThreadsTest, RecorderEndedWithoutDumpWritesNothing) {
  auto recorder = MakeRecorder(3, "feed");
  recorder->dumpTimeBegin = plat::FrameClockSeconds();
  recorder->dumpTimeTotal = 5000;
  create_fps_dumping_thread(recorder);
  ASSERT_TRUE(SampleUntil(*recorder, 3, 0.5));
  recorder->setShouldExit();
  ASSERT_TRUE(TVKZarnFPSWaitForThreadsForTesting(10));
  EXPECT_TRUE(Saved().empty());
  std::vector<std::string> names;
  (void)plat::file::ListFolder(root_.DumpFolder(kTVKZarnFPSDumpType), &names);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(recorder->stackCountForTesting(), 0u);
}

// Only samples in [begin, begin + slow time) are kept: earlier ones count
// as c2, ones at or after the end as c1. The kept stack becomes a 2014 dump
// with the recorder's custom information, and the delegate is told.
TEST_F(FPSThreadsTest, SamplesInsideTheSlowStretchBecomeADump) {
  auto recorder = MakeRecorder(4, "detail");
  const double t0 = plat::FrameClockSeconds();
  recorder->dumpTimeBegin = t0 + 0.5;
  recorder->dumpTimeTotal = 1000;  // window [t0 + 0.5, t0 + 1.5)
  create_fps_dumping_thread(recorder);
  ASSERT_TRUE(SampleUntil(*recorder, 1, 0.1));   // t0 + 0.1: before the window
  ASSERT_TRUE(SampleUntil(*recorder, 2, 0.9));   // t0 + 1.0: inside
  ASSERT_TRUE(SampleUntil(*recorder, 3, 0.5));   // t0 + 1.5: at the end, left out
  recorder->shouldDump = true;
  recorder->setShouldExit();                     // one more sample at t0 + 1.5
  ASSERT_TRUE(TVKZarnFPSWaitForThreadsForTesting(10));

  EXPECT_TRUE(log_.Contains("record id: 4, scene: detail, current_index: 4, thread_get_state_fails: 0, "
                             "thread_stack_pcs_fails: 0, c0: 0, c1: 2, c2: 1"))
      << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(recorder->stackCountForTesting(), 1u);
  const auto saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], recorder);
  const std::string path = recorder->reportPath();
  EXPECT_EQ(path.rfind(root_.DumpFolder(2014) + "/", 0), 0u) << path;
  EXPECT_NE(path.find(recorder->reportID()), std::string::npos);
  std::string text;
  ASSERT_TRUE(plat::file::ReadFile(path, 1 << 24, &text).ok());
  const plat::Value doc = plat::Value::ParseJson(text).value_or(plat::Value());
  EXPECT_EQ(doc["dump_type"].AsInt(), 2014);
  EXPECT_EQ(doc["report"]["id"].AsString(), recorder->reportID());
  EXPECT_EQ(doc["custom_info"]["record_id"].AsInt(), 4);
  EXPECT_EQ(doc["custom_info"]["scene"].AsString(), "detail");
  EXPECT_DOUBLE_EQ(doc["custom_info"]["frame_interval"].AsDouble(), 1000);
  ASSERT_TRUE(doc["stack_string"].is_array());
  ASSERT_GE(doc["stack_string"].size(), 1u);
  EXPECT_EQ(doc["stack_string"].At(0)["sample"].AsInt(), 1);
  EXPECT_TRUE(log_.Contains("fps dump, record id: 4, dump_timestamp: 1000.000000, scene: detail, report_id: " +
                             recorder->reportID()));
}

// A stretch whose window holds no sample is logged and saved nowhere.
TEST_F(FPSThreadsTest, DumpWithoutSamplesInTheWindowSavesNothing) {
  auto recorder = MakeRecorder(5, "empty");
  recorder->dumpTimeBegin = plat::FrameClockSeconds() + 100;
  recorder->dumpTimeTotal = 10;
  create_fps_dumping_thread(recorder);
  ASSERT_TRUE(SampleUntil(*recorder, 2, 0.01));
  recorder->shouldDump = true;
  recorder->setShouldExit();
  ASSERT_TRUE(TVKZarnFPSWaitForThreadsForTesting(10));
  EXPECT_TRUE(Saved().empty());
  EXPECT_TRUE(recorder->reportPath().empty());
  EXPECT_TRUE(log_.Contains("no stack in the slow stretch, record id: 5"));
}

}  // namespace
