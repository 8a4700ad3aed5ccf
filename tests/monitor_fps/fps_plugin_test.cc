// The frame-rate plugin driven frame by frame: the display link on the main
// run loop and the sampling thread both run on the fake frame clock, so a
// "1000 ms frame" is the clock advanced by one second.
#include "tarvo/zarn/TVKZarnFPSMonitorPlugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/file.h"
#include "Platform/ui/display_link.h"
#include "monitor/fps/TVKZarnFPSMonitorPluginImpl.h"
#include "tarvo/zarn/TVKZarnIssue.h"
#include "tarvo/zarn/TVKZarnPluginListenerDelegate.h"
#include "tests/monitor_fps/fps_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/monitor_lag/lag_test_support.h"

namespace {

class Listener : public TVKZarnPluginListenerDelegate {
 public:
  void onReportIssue(const std::shared_ptr<TVKZarnIssue>& issue) override {
    EXPECT_TRUE(plat::IsMainThread()) << "issues reach the listener on the main thread";
    issues.push_back(issue);
  }
  std::vector<std::shared_ptr<TVKZarnIssue>> issues;  // main thread only
};

class Delegate : public TVKZarnFPSMonitorPluginDelegate {
 public:
  struct Report {
    double total;
    double drop;
    std::string scene;
  };
  void onFPSMonitorPluginReport(TVKZarnFPSMonitorPlugin&, double totalTime, double dropFrameTime,
                                const std::string& scene) override {
    reports.push_back({totalTime, dropFrameTime, scene});
  }
  std::vector<Report> reports;
};

class Strategy : public TVKZarnReportStrategyDelegate {
 public:
  bool lag_limit = false, can_auto = true, network = true;
  bool isReportCrashLimit(TVKZarnPlugin&) override { return false; }
  bool isReportLagLimit(TVKZarnPlugin&) override { return lag_limit; }
  bool isCanAutoReportLag(TVKZarnPlugin&) override { return can_auto; }
  bool isNetworkAllowAutoReportLag(TVKZarnPlugin&) override { return network; }
  bool isReportSupportCustomLagStrategy() override { return false; }
  bool isReportCustomLagLimit(TVKZarnPlugin&, const plat::Value&) override { return false; }
  bool isCanCustomAutoReportLag(TVKZarnPlugin&, const plat::Value&) override { return false; }
  std::vector<std::string> tryGetVexilReportCustomLagLimitReportIDs(const plat::Value&) override { return {}; }
};

// 40 * (d / 40)^2.5, the drop of one slow frame with the presets.
double PresetDrop(double d) { return 40.0 * std::pow(d / 40.0, 2.5); }

class FPSPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(plat::IsMainThread()); }
  void TearDown() override {
    if (plugin_) plugin_->stopDisplayLink();
    plugin_.reset();
    EXPECT_TRUE(TVKZarnFPSWaitForThreadsForTesting(10));
    Flush();
  }

  void Start(std::shared_ptr<TVKZarnFPSMonitorConfig> config) {
    plugin_ = std::make_shared<TVKZarnFPSMonitorPlugin>();
    plugin_->setPluginConfig(std::move(config));
    plugin_->setupPluginListener(listener_);
    plugin_->setDelegate(delegate_);
    ASSERT_TRUE(plugin_->start());
  }
  TVKZarnFPSMonitorPlugin::Impl& impl() { return plugin_->implForTesting(); }
  std::shared_ptr<TVKZarnFPSRecorder> Recorder() { return impl().m_currRecorder; }

  void Advance(double seconds) {
    clock_->Advance(seconds);
    plat::NotifyClockChanged();
  }
  // One frame of `ms`: the sampler takes its sample at the frame's end,
  // then the display link calls the plugin.
  void Frame(double ms) {
    auto r = Recorder();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(fps_test::StepSampler(*r, ms / 1000.0, [this](double s) { Advance(s); }));
    plat::RunLoop::Main().RunOnce();
  }
  // Waits for the writing thread to have handled record `id`, then lets the
  // plugin queue and the main queue run what it queued.
  void WaitWritten(int id) {
    ASSERT_TRUE(fps_test::WaitFor([&] { return log_.Contains("fps dump, record id: " + std::to_string(id) + ","); }))
        << ::testing::PrintToString(log_.lines());
    Flush();
  }
  void Flush() {
    if (plugin_) impl().m_pluginReportQueue->Sync([] {});
    while (plat::RunLoop::Main().PendingTaskCountForTesting() > 0) plat::RunLoop::Main().RunOnce();
  }
  std::vector<std::string> Dumps() {
    std::vector<std::string> names;
    (void)plat::file::ListFolder(root_.DumpFolder(2014), &names);
    return names;
  }
  plat::Value ReadDump(const std::string& path) {
    std::string text;
    EXPECT_TRUE(plat::file::ReadFile(path, 1 << 24, &text).ok()) << path;
    return plat::Value::ParseJson(text).value_or(plat::Value());
  }

  plat::ScopedFakeClock clock_;
  lag_test::ScopedCacheRoot root_;
  tarvo_test::LogCapture log_;
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
  std::shared_ptr<TVKZarnFPSMonitorPlugin> plugin_;
};

TEST_F(FPSPluginTest, PresetsAndTag) {
  const auto scroll = TVKZarnFPSMonitorConfig::defaultConfigurationForScroll();
  const auto transition = TVKZarnFPSMonitorConfig::defaultConfigurationForTransition();
  const struct {
    const TVKZarnFPSMonitorConfig* c;
    uint64_t type;
    bool auto_upload;
    int interval, count;
    double max_frame, max_dump, pow;
  } rows[] = {{scroll.get(), 1, true, 1, 500, 40.0, 120.0, 2.5}, {transition.get(), 2, false, 2, 500, 40.0, 800.0, 2.5}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(r.c->trackingType, r.type);
    EXPECT_EQ(r.c->autoUpload, r.auto_upload);
    EXPECT_EQ(r.c->dumpInterval, r.interval);
    EXPECT_EQ(r.c->dumpMaxCount, r.count);
    EXPECT_EQ(r.c->maxFrameInterval, r.max_frame);
    EXPECT_EQ(r.c->maxDumpTimestamp, r.max_dump);
    EXPECT_EQ(r.c->powFactor, r.pow);
  }
  TVKZarnFPSMonitorPlugin plugin;
  EXPECT_EQ(plugin.getTag(), std::optional<std::string>("FPSMonitor"));
}

// With the scroll preset one 1000 ms frame makes the slow time 1000 > 1 x 500:
// the stretch is dumped at once as a 2014 report with its custom
// information, handed to the listener as a file issue, and a new recorder
// takes over. Confirming the upload deletes the file.
TEST_F(FPSPluginTest, OneLongFrameWritesADumpWithItsCustomInformation) {
  Start(TVKZarnFPSMonitorConfig::defaultConfigurationForScroll());
  plugin_->startDisplayLink("feed");
  auto first = Recorder();
  Frame(1000);
  EXPECT_TRUE(first->shouldDump.load());
  EXPECT_FALSE(first->shouldDumpCpuUsage.load()) << "scroll tracking asks for no CPU usage";
  ASSERT_NE(Recorder(), first) << "a new recorder takes over";
  EXPECT_EQ(Recorder()->recordID, 1);
  EXPECT_TRUE(log_.Contains("diff 1000.000000 exceed"));
  EXPECT_TRUE(log_.Contains("you can see more detail in record id: 0"));

  WaitWritten(0);
  ASSERT_EQ(listener_->issues.size(), 1u);
  const auto issue = listener_->issues[0];
  EXPECT_EQ(issue->issueTag, "FPSMonitor");
  EXPECT_EQ(issue->dataType, TVKZarnIssue::kDataTypeFile);
  EXPECT_EQ(issue->issueID, first->reportID());
  EXPECT_EQ(issue->filePath, first->reportPath());
  ASSERT_EQ(Dumps().size(), 1u);
  const plat::Value doc = ReadDump(issue->filePath);
  EXPECT_EQ(doc["dump_type"].AsInt(), 2014);
  EXPECT_EQ(doc["report"]["id"].AsString(), issue->issueID);
  EXPECT_EQ(doc["custom_info"]["record_id"].AsInt(), 0);
  EXPECT_EQ(doc["custom_info"]["scene"].AsString(), "feed");
  EXPECT_DOUBLE_EQ(doc["custom_info"]["frame_interval"].AsDouble(), 1000);
  ASSERT_TRUE(doc["stack_string"].is_array());
  EXPECT_FALSE(doc["stack_string"].empty()) << "the samples of the long frame are in the report";

  plugin_->stopDisplayLink();
  ASSERT_EQ(delegate_->reports.size(), 1u);
  EXPECT_DOUBLE_EQ(delegate_->reports[0].total, 1000);
  EXPECT_NEAR(delegate_->reports[0].drop, PresetDrop(1000), 1e-6);
  EXPECT_EQ(delegate_->reports[0].scene, "feed");

  plugin_->reportIssueCompleteWithIssue(issue, true);
  EXPECT_TRUE(Dumps().empty());
  EXPECT_TRUE(log_.Contains("report issue success: "));
}

// A slow stretch ends with a normal frame: dumped only when its slow time
// is above maxDumpTimestamp (120 ms with the scroll preset), else the slow
// time starts again from 0.
TEST_F(FPSPluginTest, SlowStretchThenNormalFrameDumpsOnlyAboveTheLimit) {
  const struct {
    std::vector<double> frames;
    bool dumped;
    double slow;
  } cases[] = {
      {{100, 20}, false, 0},          // 100 <= 120: reset
      {{59, 60, 20}, false, 0},       // 119: still not above 120
      {{130, 20}, true, 130},
      {{60, 70, 20}, true, 130},      // two slow frames add up
      {{100, 20, 100, 20}, false, 0}, // each stretch alone stays below
  };
  int case_index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(case_index++);
    TearDown();
    delegate_->reports.clear();
    listener_->issues.clear();
    log_.clear();
    Start(TVKZarnFPSMonitorConfig::defaultConfigurationForScroll());
    plugin_->startDisplayLink("list");
    auto first = Recorder();
    for (double ms : c.frames) Frame(ms);
    EXPECT_EQ(first->shouldDump.load(), c.dumped);
    EXPECT_EQ(Recorder() != first, c.dumped);
    if (!c.dumped) {
      EXPECT_EQ(first->dumpTimeTotal.load(), 0) << "the slow time starts again";
    }
    if (c.dumped) {
      WaitWritten(0);
      ASSERT_EQ(listener_->issues.size(), 1u);
      EXPECT_NEAR(ReadDump(listener_->issues[0]->filePath)["custom_info"]["frame_interval"].AsDouble(), c.slow, 1e-6);
      plat::file::FileStatus removed = plat::file::Remove(listener_->issues[0]->filePath);
      EXPECT_TRUE(removed.ok());
    }
    plugin_->stopDisplayLink();
    EXPECT_TRUE(TVKZarnFPSWaitForThreadsForTesting(10));
    Flush();
    EXPECT_TRUE(Dumps().empty());
    EXPECT_EQ(listener_->issues.size(), c.dumped ? 1u : 0u);
  }
}

// The weighted drop of one slow frame of d ms: m * (d / m)^p.
TEST(FPSDropTimeTest, FormulaTable) {
  const struct {
    double d, m, p, drop;
  } rows[] = {
      {120, 40, 2.5, 623.5382907247958},  // 40 * 3^2.5
      {80, 40, 2.5, 226.27416997969522},  // 40 * 2^2.5
      {40, 40, 2.5, 40},
      {1000, 40, 2.5, 125000},
      {100, 40, 1, 100},                  // p = 1: the frame itself
      {90, 30, 2, 270},
      {50, 0, 2.5, 50},                   // no limit: the frame itself, no division by 0
  };
  for (const auto& r : rows) {
    EXPECT_NEAR(tvk_zarn_fps_weighted_drop(r.d, r.m, r.p), r.drop, 1e-9) << r.d << " " << r.m << " " << r.p;
  }
}

// The stretch's totals as the delegate gets them: only slow frames (above
// 40 ms) add to the dropped time, the last one measured at stopDisplayLink.
TEST_F(FPSPluginTest, DelegateGetsTotalAndWeightedDropOfTheStretch) {
  const struct {
    std::vector<double> frames;
    double tail;  // ms from the last frame to stopDisplayLink
    double total, drop;
  } cases[] = {
      {{20, 20, 20}, 10, 70, 0},
      {{120, 20}, 10, 150, PresetDrop(120)},
      {{80, 20, 80}, 50, 230, 2 * PresetDrop(80) + PresetDrop(50)},
      {{40.5}, 0, 40.5, PresetDrop(40.5)},
  };
  int case_index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(case_index++);
    TearDown();
    delegate_->reports.clear();
    Start(TVKZarnFPSMonitorConfig::defaultConfigurationForScroll());
    plugin_->startDisplayLink("s" + std::to_string(case_index));
    for (double ms : c.frames) Frame(ms);
    Advance(c.tail / 1000.0);
    plugin_->stopDisplayLink();
    ASSERT_EQ(delegate_->reports.size(), 1u);
    EXPECT_NEAR(delegate_->reports[0].total, c.total, 1e-6);
    EXPECT_NEAR(delegate_->reports[0].drop, c.drop, 1e-6);
    EXPECT_EQ(delegate_->reports[0].scene, "s" + std::to_string(case_index));
  }
}

// autoUpload NO (the transition preset): the dump is saved, with CPU usage
// asked for, but never reported.
TEST_F(FPSPluginTest, TransitionPresetSavesButNeverReports) {
  Start(TVKZarnFPSMonitorConfig::defaultConfigurationForTransition());
  plugin_->startDisplayLink("push");
  auto first = Recorder();
  Frame(1000);  // 1000 is not above 2 x 500: no dump yet
  EXPECT_FALSE(first->shouldDump.load());
  Frame(20);    // 1000 > 800: dumped at the normal frame
  EXPECT_TRUE(first->shouldDump.load());
  EXPECT_TRUE(first->shouldDumpCpuUsage.load());
  WaitWritten(0);
  EXPECT_EQ(Dumps().size(), 1u);
  EXPECT_FALSE(first->reportPath().empty());
  EXPECT_TRUE(listener_->issues.empty());
  EXPECT_FALSE(log_.Contains("uploadReport"));
}

// The report delegate is asked, in order, whether the lag quota is used
// up, whether automatic reports are allowed and whether the network allows
// them; any refusal stops the report with its own line.
TEST_F(FPSPluginTest, ReportDelegateRefusalsStopTheReport) {
  const struct {
    bool limit, can_auto, network;
    const char* line;
  } cases[] = {{true, true, true, "report lag limit"},
               {false, false, true, "can not auto report lag"},
               {false, true, false, "report lag, network not allow"},
               {true, false, false, "report lag limit"},
               {false, true, true, nullptr}};
  int record = 0;
  auto strategy = std::make_shared<Strategy>();
  Start(TVKZarnFPSMonitorConfig::defaultConfigurationForScroll());
  plugin_->setReportDelegate(strategy);
  plugin_->startDisplayLink("grid");
  for (const auto& c : cases) {
    SCOPED_TRACE(record);
    strategy->lag_limit = c.limit;
    strategy->can_auto = c.can_auto;
    strategy->network = c.network;
    log_.clear();
    listener_->issues.clear();
    Frame(1000);
    WaitWritten(record++);
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.Contains(c.line));
      EXPECT_TRUE(listener_->issues.empty());
    } else {
      EXPECT_EQ(listener_->issues.size(), 1u);
    }
    for (const char* other : {"report lag limit", "can not auto report lag", "report lag, network not allow"}) {
      if (c.line == nullptr || std::string(other) != c.line) {
        EXPECT_FALSE(log_.Contains(other)) << other;
      }
    }
  }
}

// A stretch whose slow time is below the largest already reported for its
// scene is not reported; other scenes keep their own largest.
TEST_F(FPSPluginTest, OnlyTheSlowestStretchOfASceneSoFarIsReported) {
  Start(TVKZarnFPSMonitorConfig::defaultConfigurationForScroll());
  const struct {
    const char* scene;
    double ms;
    bool reported;
  } steps[] = {{"a", 1000, true}, {"a", 600, false}, {"b", 600, true}, {"a", 1000, true}, {"a", 1200, true}};
  int record = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(record);
    listener_->issues.clear();
    plugin_->startDisplayLink(s.scene);
    Frame(s.ms);
    WaitWritten(record++);
    plugin_->stopDisplayLink();
    ++record;  // the recorder that took over ends with the stretch
    EXPECT_EQ(listener_->issues.size(), s.reported ? 1u : 0u);
    if (!s.reported) {
      EXPECT_TRUE(log_.Contains(std::string("no upload for dumpTimestamp < sceneMaxTime, record id: ") +
                                 std::to_string(record - 2) + ", scene: " + s.scene));
    }
  }
}

// The plugin deletes, on a confirmed upload, only a dump file of its own
// folder: never another path an issue names, a link, or a file of another
// plugin's issue; a failed upload keeps the file.
TEST_F(FPSPluginTest, ConfirmedUploadDeletesOnlyItsOwnDumpFiles) {
  Start(TVKZarnFPSMonitorConfig::defaultConfigurationForScroll());
  const std::string folder = root_.DumpFolder(2014);
  ASSERT_TRUE(plat::CreateDirectories(folder, 0700));
  const std::string outside = root_.root() + "/keep-2014.json";
  const std::string other_type = root_.DumpFolder(2001) + "/x-2026-01-01-2014.json";
  ASSERT_TRUE(plat::CreateDirectories(root_.DumpFolder(2001), 0700));
  const std::string own = folder + "/app-report-A-2026-01-01-2014.json";
  const std::string link = folder + "/link-2026-01-01-2014.json";
  const std::string own_folder = folder + "/dir-2014.json";
  const std::string not_a_dump = folder + "/notes.txt";
  for (const auto* p : {&outside, &other_type, &own, &not_a_dump})
    ASSERT_TRUE(plat::file::WriteFileAtomically(*p, "{}", 0600).ok()) << *p;
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(own_folder.c_str(), 0700), 0);

  const struct {
    std::string tag;
    std::string path;
    bool success;
    const std::string* gone;  // the file that must be deleted, or null
  } cases[] = {
      {"FPSMonitor", outside, true, nullptr},
      {"FPSMonitor", folder + "/../../keep-2014.json", true, nullptr},
      {"FPSMonitor", other_type, true, nullptr},
      {"FPSMonitor", folder + "/../2001/x-2026-01-01-2014.json", true, nullptr},
      {"FPSMonitor", link, true, nullptr},
      {"FPSMonitor", own_folder, true, nullptr},
      {"FPSMonitor", not_a_dump, true, nullptr},
      {"FPSMonitor", "", true, nullptr},
      {"FPSMonitor", own, false, nullptr},
      {"VexilCrashBlock", own, true, nullptr},
      {"FPSMonitor", folder + "/./app-report-A-2026-01-01-2014.json", true, &own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.path);
    auto issue = std::make_shared<TVKZarnIssue>();
    issue->issueTag = c.tag;
    issue->filePath = c.path;
    issue->dataType = TVKZarnIssue::kDataTypeFile;
    plugin_->reportIssueCompleteWithIssue(issue, c.success);
    for (const auto* p : {&outside, &other_type, &own, &not_a_dump, &link, &own_folder})
      EXPECT_EQ(plat::file::Exists(*p), p != c.gone) << *p;
  }
  EXPECT_TRUE(log_.Contains("the issue is not my duty"));
  EXPECT_TRUE(log_.Contains("report issue failed: "));
}

// A dump interval of 0 or less counts as 1 ms everywhere: the sampler's
// sleep stays positive, a sample weighs 1 and the at-once dump threshold is
// 1 x dumpMaxCount, not 0 (which would dump at every slow frame).
TEST_F(FPSPluginTest, DumpIntervalOfZeroOrLessCountsAsOneMillisecond) {
  for (int interval : {0, -3}) {
    SCOPED_TRACE(interval);
    TearDown();
    auto config = TVKZarnFPSMonitorConfig::defaultConfigurationForScroll();
    config->dumpInterval = interval;
    config->maxDumpTimestamp = 10000;  // only the at-once threshold can dump
    log_.clear();
    Start(config);
    plugin_->startDisplayLink("zero");
    auto first = Recorder();
    EXPECT_EQ(first->m_repeatCount(), 1u);
    Frame(100);  // 100 is below 1 x 500
    EXPECT_FALSE(first->shouldDump.load());
    EXPECT_EQ(Recorder(), first);
    Frame(450);  // 550 is above
    EXPECT_TRUE(first->shouldDump.load());
    WaitWritten(first->recordID);
    const plat::Value doc = ReadDump(first->reportPath());
    ASSERT_TRUE(doc["stack_string"].is_array());
    int64_t weight = 0;
    for (const auto& root : doc["stack_string"].array()) weight += root["sample"].AsInt();
    EXPECT_GE(first->stackCountForTesting(), 1u);
    EXPECT_EQ(weight, static_cast<int64_t>(first->stackCountForTesting())) << "every kept sample weighs 1";
  }
}

TEST_F(FPSPluginTest, StartNeedsTheMainThreadAndAFrameRateConfiguration) {
  auto plugin = std::make_shared<TVKZarnFPSMonitorPlugin>();
  EXPECT_FALSE(plugin->start()) << "no configuration";
  plugin->setPluginConfig(TVKZarnFPSMonitorConfig::defaultConfigurationForScroll());
  bool started = true;
  std::thread([&] { started = plugin->start(); }).join();
  EXPECT_FALSE(started) << "off the main thread";
  // Stretch brackets of a plugin that is not started do nothing.
  plugin->startDisplayLink("x");
  plugin->stopDisplayLink();
  EXPECT_EQ(plugin->implForTesting().m_currRecorder, nullptr);
  EXPECT_TRUE(plugin->start());
}

// A second startDisplayLink ends the running stretch (its delegate report
// included) instead of leaving its link and sampling thread running.
TEST_F(FPSPluginTest, StartingAStretchEndsTheRunningOne) {
  Start(TVKZarnFPSMonitorConfig::defaultConfigurationForScroll());
  plugin_->startDisplayLink("one");
  auto first = Recorder();
  auto first_link = impl().m_displayLink;
  Frame(20);
  plugin_->startDisplayLink("two");
  EXPECT_TRUE(first->shouldExit());
  EXPECT_FALSE(first_link->IsValid());
  ASSERT_EQ(delegate_->reports.size(), 1u);
  EXPECT_EQ(delegate_->reports[0].scene, "one");
  EXPECT_EQ(Recorder()->recordID, 1);
  EXPECT_EQ(Recorder()->scene, "two");
}

}  // namespace
