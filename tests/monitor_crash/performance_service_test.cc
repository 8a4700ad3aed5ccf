#include "monitor/crash/TVKCapturePerformanceService.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "Platform/foundation/clock.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/bundle.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "core/config/TVKModuleConfig.h"
#include "core/device/TVKNetworkHelper.h"
#include "core/event/TVKCrashContext.h"
#include "core/event/TVKEventKeys.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKDispatchQueue.h"
#include "core/utils/TVKFileSystem.h"
#include "core/utils/TVKLock.h"
#include "monitor/crash/TVKPerformanceReportInbox.h"
#include "monitor/crashblock/TVKZarnCrashBlockMonitor.h"
#include "monitor/fps/TVKZarnFPSLogger.h"
#include "monitor/fps/TVKZarnFPSMonitorPluginImpl.h"
#include "monitor/fps/TVKZarnFPSRecorder.h"
#include "monitor/report/TVKZarnGetCallStackReportHandler.h"
#include "monitor/shared/TVKZarnDumpInterface.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"
#include "tests/core_event/event_test_support.h"
#include "tests/monitor_fps/fps_test_support.h"
#include "tests/support/allocator_lock_holder.h"
#include "tests/support/child_entry.h"
#include "tests/support/crash_child_env.h"
#include "tests/support/log_capture.h"

namespace {

using tvk_test::kSampledSession;
constexpr char kRootEnv[] = "TARVO_MONITOR_TEST_ROOT";
constexpr char kKindEnv[] = "TARVO_MONITOR_TEST_KIND";

// Points the store and the caches folder below `root`, as the same
// application (same in a child) started with its service id.
void UseRoot(const std::string& root) {
  TVKOptions::shared()->setServiceId(std::string("svc"));
  plat::BundleInfo bundle;
  bundle.identifier = "com.example.shop";
  plat::SetMainBundleInfo(bundle);
  plat::SetFolderRootsForTesting(root + "/data", root + "/cache");
  plat::crash::CrashReporter::Shared().SetStoreFolder(root + "/store");
  plat::crash::CrashReporter::Shared().SetBundleName("monitortest");
  TVKZarnPathUtil::setVexilCacheRootPath(root + "/cache/Vexil");
  TVKZarnCrashBlockFileHandler::resetForTesting();
}

// The agent's names for crash reports: without a crash-block plugin, the
// store's reports have moved there.
std::vector<std::string> AgentReports() {
  const auto folder = TVKPerformanceReportInbox::reportsFolder();
  return folder ? plat::crash::CrashReporter::Shared().ReportIdsInFolder(*folder) : std::vector<std::string>();
}

// Whether a dump saved at `path` is on disk under any of its names (the
// original, or the agent's after it moved there).
bool DumpOnDisk(const std::string& path, uint64_t type) {
  const std::string agent = TVKPerformanceReportInbox::dumpFolder(type).value_or("") + path.substr(path.rfind('/'));
  return plat::file::IsRegularFile(path) || plat::file::IsRegularFile(agent);
}

std::optional<plat::Value> AgentReport(const std::string& id) {
  return plat::crash::CrashReporter::Shared().ReadReportInFolder(*TVKPerformanceReportInbox::reportsFolder(), id);
}

// The host of the first run: the crash service installed as at start, a
// session and a view, an open event.
std::shared_ptr<TVKCaptureBase> StartCrashService() {
  UseRoot(std::getenv(kRootEnv));
  auto options = TVKOptions::shared();
  options->setUserId("user-7");
  options->setChannel("store");
  TVKActivityData::shared().setSessionId(kSampledSession);
  TVKActivityData::shared().setScreenName("Cart");
  auto service = TVKCaptureCrashService::captureService(options, nullptr);
  service->onInstall(nullptr);
  return service;
}

volatile bool g_deeper = true;
volatile int g_one = 1, g_zero = 0, g_sink = 0;
// A real division fault, also in builds that check division by zero.
__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) int Divide(int a, int b) { return a / b; }

__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (g_deeper) return Recurse(depth + 1) + pad[0];
  return pad[0];
}

TARVO_CHILD_ENTRY(CrashServiceHostCrash) {
  auto service = StartCrashService();
  // The drain the install queued runs first: it must not meet this run's own
  // report (a drain during a crash is a separate case, not this test's).
  TVKOptions::shared()->dispatchQueue()->dispatchSync([] {});
  const std::string kind = std::getenv(kKindEnv);
  if (kind == "segv") tarvo_test::WriteThroughNull(1);
  if (kind == "ill") __builtin_trap();
  if (kind == "fpe") g_sink = Divide(g_one, g_zero);
  if (kind == "abort") std::abort();
  if (kind == "overflow") Recurse(0);
  if (kind == "throw") throw std::runtime_error("disk on fire");
  if (kind == "terminate") std::terminate();
  if (kind == "bus") {
    char path[] = "/tmp/tarvo-bus-XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0))[0] = 1;
  }
  return 0;
}

// The crash happens while one thread holds the activity stack's lock and
// another the allocator's arena lock (malloc_stats() prints under it into a
// full pipe and stays blocked there).
TARVO_CHILD_ENTRY(CrashWhileActivityAndAllocatorLocked) {
  auto service = StartCrashService();
  auto hub = TVKTelemetry::telemetry();
  std::atomic<bool> holding{false};
  std::thread activity_holder([&] {
    auto event = std::make_shared<VynEvent>(nullptr);
    TVKActivityData::shared().pushEvent(event);
    TVKActivityData::shared().stack().removeLast([&](const std::shared_ptr<VynEvent>&) {
      holding = true;
      for (;;) pause();  // the stack's lock stays held
      return false;
    });
  });
  while (!holding.load()) usleep(100);
  if (!tarvo_test::HoldAllocatorLock()) return 91;
  tarvo_test::WriteThroughNull(1);
  return 0;
}

class PerformanceServiceTest : public tvk_test::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    char tmpl[] = "/tmp/tarvo-monitor-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    UseRoot(root_);
    TVKCrashContext::shared().ResetForTest();
  }
  void TearDown() override {
    plat::SetFolderRootsForTesting(std::nullopt, std::nullopt);
    (void)plat::file::RemoveAll(root_);
    HubTest::TearDown();
  }

  int RunChild(const std::string& entry, const std::string& kind = "") {
    std::vector<std::string> env = tarvo_test::CrashChildEnvironment();
    env.push_back(std::string(kRootEnv) + "=" + root_);
    env.push_back(std::string(kKindEnv) + "=" + kind);
    return tarvo_test::RunChildEntry(entry, env, root_ + "/child.log");
  }

  // The next run: the service's drain, as its installation runs it.
  void Drain(const std::shared_ptr<TVKCaptureBase>& service) {
    auto* performance = static_cast<TVKCapturePerformanceService*>(service.get());
    TVKCapturePerformanceService::handleReportLock().withLock([&] { performance->handleCrashReporterReports(); });
  }
  std::shared_ptr<TVKCaptureBase> Service() { return TVKCaptureCrashService::captureService(TVKOptions::shared(), hub_); }

  std::string root_;
};

TEST_F(PerformanceServiceTest, NamesAndTypes) {
  auto crash = TVKCaptureCrashService::captureService(nullptr, nullptr);
  auto long_task = TVKCaptureLongTaskService::captureService(nullptr, nullptr);
  EXPECT_EQ(crash->captureName(), "crash");
  EXPECT_EQ(crash->captureType(), std::optional<std::string>("crash"));
  EXPECT_EQ(long_task->captureName(), "CaptureLongTask");
  EXPECT_EQ(long_task->captureType(), std::optional<std::string>("lagstuck"));
}

TEST_F(PerformanceServiceTest, CrashesBecomeOneExceptionEventAtTheNextRun) {
  struct Case {
    const char* kind;
    int signal;
    const char* name;
  } cases[] = {{"segv", SIGSEGV, "SIGSEGV"},   {"bus", SIGBUS, "SIGBUS"},     {"ill", SIGILL, "SIGILL"},
               {"fpe", SIGFPE, "SIGFPE"},     {"abort", SIGABRT, "SIGABRT"}, {"overflow", SIGSEGV, "SIGSEGV"},
               {"throw", SIGABRT, "std::runtime_error"}, {"terminate", SIGABRT, "std::terminate"}};
  auto& reporter = plat::crash::CrashReporter::Shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TearDown();
    SetUp();
    const int status = RunChild("CrashServiceHostCrash", c.kind);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    ASSERT_EQ(AgentReports().size(), 1u);
    EXPECT_TRUE(reporter.ReportIds().empty()) << "no plugin reads the store: the report has moved";

    Drain(Service());
    const auto events = producer_->events();
    ASSERT_EQ(events.size(), 1u);
    const plat::Value& e = events[0];
    EXPECT_EQ(e[kTVKEventType].AsString(), "exception");
    EXPECT_EQ(e[kTVKExceptionType].AsString(), "crash");
    EXPECT_EQ(e[kTVKExceptionName].AsString(), c.name);
    EXPECT_FALSE(e[kTVKExceptionMessage].AsString().empty());
    EXPECT_EQ(e[kTVKExceptionThreadId].AsString(), "0");
    EXPECT_NE(e[kTVKExceptionStacktrace].AsString().find("Crashed"), std::string::npos);
    EXPECT_FALSE(e[kTVKExceptionBinaryImages].AsString().empty());
    // The crashing run's context, not this run's.
    EXPECT_EQ(e[kTVKSessionId].AsString(), kSampledSession);
    EXPECT_EQ(e[kTVKScreenName].AsString(), "Cart");
    if (std::string(c.kind) == "throw") {
      EXPECT_EQ(e[kTVKExceptionMessage].AsString(), "disk on fire");
    }
    EXPECT_TRUE(AgentReports().empty());
  }
}

TEST_F(PerformanceServiceTest, CrashWhileActivityAndAllocatorLocksAreHeldStillWritesAStampedReport) {
  const int status = RunChild("CrashWhileActivityAndAllocatorLocked");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const auto ids = AgentReports();
  ASSERT_EQ(ids.size(), 1u);
  const auto report = AgentReport(ids[0]);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["user"][kTVKSessionId].AsString(), kSampledSession);
  EXPECT_TRUE((*report)["user"].Contains(kTVKCrashUserTraceId));  // the held event was open
}

// The stamp's rows and their conditions.
TEST_F(PerformanceServiceTest, ReportStampRows) {
  struct Collected {
    std::vector<std::pair<std::string, std::string>> entries;
  };
  auto collect = [](bool in_crash) {
    Collected out;
    plat::crash::ReportWriter writer{
        [](const plat::crash::ReportWriter* w, const char* key, const char* value) {
          static_cast<Collected*>(w->context)->entries.emplace_back(key, value);
        },
        &out, in_crash};
    tvk_crash_report_on_crash(&writer);
    return out;
  };
  auto keys = [](const Collected& c) {
    std::vector<std::string> k;
    for (const auto& e : c.entries) k.push_back(e.first);
    return k;
  };
  auto& ctx = TVKCrashContext::shared();
  ctx.setOptionsPresent(true);
  // Empty session id is written; empty user id and channel are not; no open
  // event: no trace or span; crash.time always.
  ctx.setMany({{TVKCrashContext::kSessionId, std::string()},
               {TVKCrashContext::kUserId, std::string()},
               {TVKCrashContext::kChannel, std::string()},
               {TVKCrashContext::kUserName, std::string("Ann")},
               {TVKCrashContext::kNetIp, std::string()}});
  for (bool in_crash : {false, true}) {
    const auto c = collect(in_crash);
    EXPECT_EQ(keys(c), (std::vector<std::string>{"session.id", "user.name", "crash.time"}));
  }
  // Every row, in table order.
  ctx.setMany({{TVKCrashContext::kSessionId, std::string("s")}, {TVKCrashContext::kScreenId, std::string("v")},
               {TVKCrashContext::kScreenName, std::string("n")}, {TVKCrashContext::kNetIp, std::string("1.2.3.4")},
               {TVKCrashContext::kNetModel, std::string("wifi")}, {TVKCrashContext::kUserId, std::string("u")},
               {TVKCrashContext::kChannel, std::string("c")}, {TVKCrashContext::kEnv, std::string("prod")}});
  ctx.refreshTopEvent([] { return std::make_pair(TVKOptionalString("t"), TVKOptionalString("p")); });
  const auto all = collect(true);
  EXPECT_EQ(keys(all), (std::vector<std::string>{"session.id", "view.id", "view.name", "net.ip", "net.model", "user.id",
                                                 "user.name", "app.channel", "app.env", "crash.time", "trace.id",
                                                 "span.id"}));
  // crash.time: the clock's uncalibrated seconds as decimal text.
  EXPECT_EQ(all.entries[9].second, "1700000000");
  // Without options, rows 6 to 9 are skipped together.
  ctx.setOptionsPresent(false);
  EXPECT_EQ(keys(collect(true)).size(), 8u);
  ctx.setOptionsPresent(true);
}

TEST_F(PerformanceServiceTest, TheActivityAndOptionsKeepTheStampCurrent) {
  TVKActivityData::shared().setSessionId("session-a");
  TVKActivityData::shared().setScreenId("view-1");
  TVKOptions::shared()->setEnv("staging");
  auto event = std::make_shared<VynEvent>(nullptr);
  TVKActivityData::shared().pushEvent(event);
  TVKCrashContext::Snapshot s;
  TVKCrashContext::shared().Read(&s);
  EXPECT_STREQ(s.text[TVKCrashContext::kSessionId], "session-a");
  EXPECT_STREQ(s.text[TVKCrashContext::kScreenId], "view-1");
  EXPECT_STREQ(s.text[TVKCrashContext::kEnv], "staging");
  EXPECT_TRUE(s.present[TVKCrashContext::kTraceId]);
  EXPECT_STREQ(s.text[TVKCrashContext::kTraceId], event->traceIdHexString().c_str());
  TVKActivityData::shared().popEvent();
  TVKCrashContext::shared().Read(&s);
  EXPECT_FALSE(s.present[TVKCrashContext::kTraceId]);
  TVKOptions::shared()->setEnv(std::nullopt);
}

TEST_F(PerformanceServiceTest, CustomExceptionsAreRecordedAtTheNextDrain) {
  TVKActivityData::shared().setSessionId(kSampledSession);
  plat::crash::CrashReporter::Shared().SetReportCallback(&tvk_crash_report_on_crash);
  struct Case {
    const char* label;
    TVKOptionalString name;
    TVKOptionalString dump;
    TVKOptionalString language;
    bool recorded;
    const char* type;
    const char* subtype;
  } cases[] = {
      {"custom", std::string("MyError"), std::string("at main.dart:3"), std::nullopt, true, "custom", "user"},
      {"flutter", std::string("FlutterError"), std::string("#0 main"), std::string("flutter"), true, "crash", "flutter"},
      {"nil name", std::nullopt, std::string("dump"), std::nullopt, true, "custom", "user"},
      {"empty dump", std::string("E"), std::string(), std::nullopt, false, "", ""},
      {"nil dump", std::string("E"), std::nullopt, std::nullopt, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    TVKActivityData::shared().setSessionId(kSampledSession);
    TVKCaptureCrashService::reportCustomException(c.name, std::string("because"), c.dump, c.language);
    EXPECT_EQ(AgentReports().size(), c.recorded ? 1u : 0u);
    Drain(Service());
    const auto events = producer_->events();
    ASSERT_EQ(events.size(), c.recorded ? 1u : 0u);
    if (!c.recorded) continue;
    EXPECT_EQ(events[0][kTVKExceptionType].AsString(), c.type);
    EXPECT_EQ(events[0][kTVKExceptionSubType].AsString(), c.subtype);
    EXPECT_EQ(events[0][kTVKExceptionName].AsString(), c.name.value_or(""));
    EXPECT_EQ(events[0][kTVKExceptionMessage].AsString(), "because");
    EXPECT_EQ(events[0][kTVKExceptionStacktrace].AsString(), *c.dump);
    EXPECT_TRUE(AgentReports().empty());
  }
  plat::crash::CrashReporter::Shared().SetReportCallback(nullptr);
}

TEST_F(PerformanceServiceTest, StallDumpsOfTheDrainedTypesBecomeLongTasksAndOthersStay) {
  auto& reporter = plat::crash::CrashReporter::Shared();
  auto write_dump = [&](uint64_t type, const std::string& id) {
    plat::crash::UserDump dump;
    dump.name = std::to_string(type);
    dump.path = reporter.ReportPathInFolder(TVKCapturePerformanceService::directoryOfUserDumpWithType(type), id);
    dump.dump_type = type;
    EXPECT_TRUE(reporter.WriteUserDump(dump));
    return *dump.path;
  };
  reporter.SetReportCallback(&tvk_crash_report_on_crash);
  TVKActivityData::shared().setSessionId(kSampledSession);
  write_dump(2001, "A1B2-2026-03-02-2001");
  write_dump(2014, "C3D4-2026-03-02-2014");
  const std::string other_type = write_dump(2002, "E5F6-2026-03-02-2002");
  const std::string foreign_id = write_dump(2001, "G7H8-2026-03-02-2003");
  // Damaged dump of a drained type: deleted without an event.
  const std::string damaged =
      reporter.ReportPathInFolder(TVKCapturePerformanceService::directoryOfUserDumpWithType(2014), "BAD-2026-03-02-2014");
  std::ofstream(damaged) << "{not json";

  Drain(Service());
  const auto events = producer_->events();
  ASSERT_EQ(events.size(), 2u);
  std::map<std::string, int> kinds;
  for (const auto& e : events) {
    EXPECT_EQ(e[kTVKEventType].AsString(), "longTask");
    EXPECT_EQ(e[kTVKSessionId].AsString(), kSampledSession);
    kinds[e[kTVKLongTaskType].AsString()]++;
  }
  EXPECT_EQ(kinds["main_thread"], 1);
  EXPECT_EQ(kinds["fps"], 1);
  EXPECT_TRUE(reporter.ReportIdsInFolder(TVKCapturePerformanceService::directoryOfUserDumpWithType(2014)).empty());
  EXPECT_EQ(reporter.ReportIdsInFolder(TVKCapturePerformanceService::directoryOfUserDumpWithType(2001)),
            (std::vector<std::string>{"G7H8-2026-03-02-2003"}));
  EXPECT_TRUE(plat::file::Exists(other_type));
  EXPECT_TRUE(plat::file::Exists(foreign_id));
  reporter.SetReportCallback(nullptr);
}

// The frame-rate monitor's dumps are call-stack reports (no "crash" object):
// saved the way its writing thread saves them, each becomes a "longTask"
// event of type "fps" with the message "scrollJank", its call trees as the
// stack (the most-sampled trees that fit the cap), the loaded images and the
// report's own time; the drain deletes them.
TEST_F(PerformanceServiceTest, FrameRateDumpsBecomeScrollJankLongTasks) {
  const int64_t cap = TVK_MAX_VALUE_LEN_IN_EVENT.load();
  // The JSON length of the most-sampled tree of the stacks below: a cap of
  // exactly that within brackets keeps it alone, one less keeps nothing.
  const int64_t first = static_cast<int64_t>(
      plat::Value::MakeObject({{"instruction_address", 0x10}, {"sample", 3}, {"sample_background", 0},
                               {"child", plat::Value(plat::Value::Array{plat::Value::MakeObject(
                                             {{"instruction_address", 0x30}, {"sample", 3},
                                              {"sample_background", 0}})})}})
          .ToJson()
          .size());
  const struct {
    int64_t cap;
    size_t roots;
  } cases[] = {{cap, 2}, {first + 2, 1}, {first + 1, 0}};  // "[" and "]" count
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    const size_t before = producer_->count();
    TVKActivityData::shared().setSessionId(kSampledSession);
    TVKZarnFPSRecorder recorder(10, 1);
    for (int i = 0; i < 3; ++i) recorder.addThreadStack(std::unique_ptr<uint64_t[]>(new uint64_t[2]{0x30, 0x10}), 2);
    recorder.addThreadStack(std::unique_ptr<uint64_t[]>(new uint64_t[1]{0x99}), 1);
    plat::Value custom = plat::Value::MakeObject({{"record_id", 3}, {"scene", "feed"}, {"frame_interval", 640.0}});
    const std::string id = TVKZarnDumpInterface::newReportID();
    const auto bytes = TVKZarnGetCallStackReportHandler::getReportJsonDataWithFPSStack(recorder.makeCallTree(), custom,
                                                                                      id, 2014);
    ASSERT_TRUE(bytes.has_value());
    const std::optional<std::string> path = TVKZarnDumpInterface::saveDump(*bytes, 2014, id);
    ASSERT_TRUE(path && DumpOnDisk(*path, 2014));
    const int64_t written_at = plat::Value::ParseJson(*bytes).value_or(plat::Value())["report"]["timestamp"].AsInt();

    TVK_MAX_VALUE_LEN_IN_EVENT.store(c.cap);
    Drain(Service());
    TVK_MAX_VALUE_LEN_IN_EVENT.store(cap);
    const auto events = producer_->events();
    ASSERT_EQ(events.size(), before + 1);
    const auto& e = events[before];
    EXPECT_EQ(e[kTVKEventType].AsString(), "longTask");
    EXPECT_EQ(e[kTVKLongTaskType].AsString(), "fps");
    EXPECT_EQ(e[kTVKLongTaskMessage].AsString(), "scrollJank");
    EXPECT_EQ(e[kTVKLongTaskSource].AsString(), "event");
    EXPECT_EQ(e[kTVKSessionId].AsString(), kSampledSession);
    EXPECT_FALSE(e[kTVKLongTaskBinaryImages].AsString().empty());
    EXPECT_EQ(e["timestamp"].AsInt(), written_at * 1000);
    const plat::Value stack = plat::Value::ParseJson(e[kTVKLongTaskStackTrace].AsString()).value_or(plat::Value());
    ASSERT_TRUE(stack.is_array());
    ASSERT_EQ(stack.size(), c.roots);
    if (c.roots > 0) {
      EXPECT_EQ(stack.At(0)["instruction_address"].AsInt(), 0x10) << "the most-sampled tree first";
      EXPECT_EQ(stack.At(0)["sample"].AsInt(), 3);
    }
    EXPECT_FALSE(DumpOnDisk(*path, 2014));
  }
}

// From end to end: the frame-rate plugin measures one 1000 ms frame on the
// fake frame clock and saves its dump; the next drain records it as a
// "longTask" event of type "fps" whose stack holds the sampled call trees.
// The dump is the plugin's too: the drain takes only the agent's name.
TEST_F(PerformanceServiceTest, FrameRatePluginDumpDrainsIntoAScrollJankEvent) {
  ASSERT_TRUE(plat::IsMainThread());
  plat::ScopedFakeClock clock;
  tarvo_test::LogCapture log;
  auto plugin = std::make_shared<TVKZarnFPSMonitorPlugin>();
  plugin->setPluginConfig(TVKZarnFPSMonitorConfig::defaultConfigurationForScroll());
  ASSERT_TRUE(plugin->start());
  plugin->startDisplayLink("feed");
  auto recorder = plugin->implForTesting().m_currRecorder;
  ASSERT_TRUE(fps_test::StepSampler(*recorder, 1.0, [&](double s) {
    clock->Advance(s);
    plat::NotifyClockChanged();
  }));
  plat::RunLoop::Main().RunOnce();  // the 1000 ms frame
  ASSERT_TRUE(fps_test::WaitFor([&] { return log.Contains("fps dump, record id: 0,"); }));
  plugin->stopDisplayLink();
  plugin.reset();
  ASSERT_TRUE(TVKZarnFPSWaitForThreadsForTesting(10));
  const std::string path = recorder->reportPath();
  ASSERT_TRUE(DumpOnDisk(path, 2014));

  TVKActivityData::shared().setSessionId(kSampledSession);
  const size_t before = producer_->count();
  Drain(Service());
  const auto events = producer_->events();
  ASSERT_EQ(events.size(), before + 1);
  const auto& e = events[before];
  EXPECT_EQ(e[kTVKEventType].AsString(), "longTask");
  EXPECT_EQ(e[kTVKLongTaskType].AsString(), "fps");
  EXPECT_EQ(e[kTVKLongTaskMessage].AsString(), "scrollJank");
  const plat::Value stack = plat::Value::ParseJson(e[kTVKLongTaskStackTrace].AsString()).value_or(plat::Value());
  ASSERT_TRUE(stack.is_array());
  EXPECT_FALSE(stack.empty()) << "the main thread's samples of the long frame";
  // The drain deleted the agent's name for the dump; the frame-rate plugin
  // ran when it was written, so its own (the file its issue names) stays.
  EXPECT_FALSE(plat::file::Exists(*TVKPerformanceReportInbox::dumpFolder(2014) + path.substr(path.rfind('/'))));
  EXPECT_TRUE(plat::file::IsRegularFile(path));
}

TEST_F(PerformanceServiceTest, EachDrainCleansOldFilesOfTheCrashBlockFolder) {
  const std::string folder = TVKCapturePerformanceService::directoryOfUserDumpWithType(2007);
  const std::string old_file = folder + "/old.json";
  const std::string fresh_file = folder + "/fresh.json";
  const std::string limit_file = folder + "/limit.json";
  const double now = plat::GetClock().Now();
  struct {
    const std::string* path;
    double age;
  } files[] = {{&old_file, kTVKCrashBlockMaxFileAge + 1}, {&fresh_file, 100}, {&limit_file, kTVKCrashBlockMaxFileAge - 1}};
  for (const auto& f : files) {
    std::ofstream(*f.path) << "{}";
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(now - f.age), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.path->c_str(), times, 0), 0);
  }
  Drain(Service());
  EXPECT_FALSE(plat::file::Exists(old_file));
  EXPECT_TRUE(plat::file::Exists(fresh_file));
  EXPECT_TRUE(plat::file::Exists(limit_file));
}

// Both services keep their Capture folder under the agent's service id, as
// the configuration keeps its Cache folder; without a service id there is
// no such folder to make.
TEST_F(PerformanceServiceTest, TheCaptureFolderIsNamedByTheServiceId) {
  auto options = TVKOptions::shared();
  const TVKOptionalString kept = options->serviceId();
  auto long_task = TVKCaptureLongTaskService::captureService(options, hub_);
  const std::string versions = *TVKFileSystem::rootDirectory() + "/TarvoRUM/v1";
  auto folders = [&] {
    std::vector<std::string> names;
    (void)plat::file::ListFolder(versions, &names);  // none when the folder is missing
    std::sort(names.begin(), names.end());
    return names;
  };

  options->setServiceId(std::nullopt);
  Drain(Service());
  Drain(long_task);
  EXPECT_EQ(folders(), std::vector<std::string>());
  EXPECT_EQ(TVKPerformanceReportInbox::reportsFolder(), std::nullopt);

  options->setServiceId(std::string("svc-7"));
  Drain(Service());
  Drain(long_task);
  EXPECT_EQ(folders(), std::vector<std::string>({"svc-7"}));
  EXPECT_TRUE(plat::file::IsFolder(versions + "/svc-7/Capture"));
  // The agent's names for reports live there too.
  EXPECT_EQ(TVKPerformanceReportInbox::reportsFolder(), versions + "/svc-7/Capture/crash/reports");
  EXPECT_TRUE(plat::file::IsFolder(versions + "/svc-7/Capture/crash/reports"));
  options->setServiceId(kept);
}

TEST_F(PerformanceServiceTest, DumpFoldersArePrivate) {
  const std::string folder = TVKCapturePerformanceService::directoryOfUserDumpWithType(2001);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CrashBlockMonitorTest, DumpTypesRelatedToForegroundBlocks) {
  const std::pair<uint64_t, bool> cases[] = {{2001, true}, {2003, true}, {2002, false}, {2007, false}, {2014, false}};
  for (const auto& [type, related] : cases)
    EXPECT_EQ(TVKZarnCrashBlockMonitor::p_isDumpTypeRelatedToFOOM(type), related) << type;
}

// Only the long-task service is enabled: its installation installs the
// crash reporter (without the stamp) and drains both the stall dumps and
// the stored crash reports on the work queue.
TARVO_CHILD_ENTRY(InstallLongTaskServiceOnly) {
  UseRoot(std::getenv(kRootEnv));
  auto& reporter = plat::crash::CrashReporter::Shared();
  plat::crash::UserDump dump;
  dump.name = "2001";
  dump.path = reporter.ReportPathInFolder(TVKCapturePerformanceService::directoryOfUserDumpWithType(2001),
                                          "AB-2026-03-02-2001");
  if (!reporter.WriteUserDump(dump)) return 10;
  if (!reporter.ReportUserException("Earlier", "r", "{}", std::nullopt)) return 11;
  auto options = TVKOptions::shared();
  auto service = TVKCaptureLongTaskService::captureService(options, nullptr);
  service->onInstall(nullptr);
  options->dispatchQueue()->dispatchSync([] {});  // the drain ran before this
  if (!reporter.installed()) return 12;
  if (!reporter.ReportIds().empty() || !AgentReports().empty()) return 13;
  if (!reporter.ReportIdsInFolder(TVKCapturePerformanceService::directoryOfUserDumpWithType(2001)).empty()) return 14;
  // A report written now carries no stamp.
  TVKActivityData::shared().setSessionId("s");
  if (!reporter.ReportUserException("Now", "r", "{}", std::nullopt)) return 15;
  const auto ids = AgentReports();
  if (ids.size() != 1) return 16;
  const auto report = AgentReport(ids[0]);
  if (!report || !(*report)["user"].empty()) return 17;
  return 0;
}

TEST_F(PerformanceServiceTest, InstallingTheLongTaskServiceAloneDrainsEverythingAndAddsNoStamp) {
  const int status = RunChild("InstallLongTaskServiceOnly");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Both services enabled at start: one crash-block monitor, two drains one
// after the other; the first takes the stored report, the second finds
// nothing left.
TARVO_CHILD_ENTRY(InstallBothServices) {
  UseRoot(std::getenv(kRootEnv));
  tarvo_test::LogCapture log;
  TVKLogger::setLevel(TVKLogger::kVerbose | TVKLogger::kDebug | TVKLogger::kInfo | TVKLogger::kWarn);
  auto& reporter = plat::crash::CrashReporter::Shared();
  if (!reporter.ReportUserException("Earlier", "r", "{}", std::nullopt)) return 10;
  auto options = TVKOptions::shared();
  auto long_task = TVKCaptureLongTaskService::captureService(options, nullptr);
  auto crash = TVKCaptureCrashService::captureService(options, nullptr);
  long_task->onInstall(nullptr);
  crash->onInstall(nullptr);
  options->dispatchQueue()->dispatchSync([] {});
  if (log.Count("install block monitor") != 1) return 11;
  if (log.Count("<handleReports> report:") != 1) return 12;  // the crash report, once: the second drain found nothing
  if (!reporter.ReportIds().empty() || !AgentReports().empty()) return 14;
  return 0;
}

TEST_F(PerformanceServiceTest, BothServicesMakeOneMonitorAndTheSecondDrainFindsNothing) {
  const int status = RunChild("InstallBothServices");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A report written after the installation, while its drain still waits on
// the work queue (a crash on another thread, or a custom exception), is not
// this run's to drain: it stays in the store for the next run.
TARVO_CHILD_ENTRY(ReportWrittenBeforeTheDrainRuns) {
  UseRoot(std::getenv(kRootEnv));
  auto& reporter = plat::crash::CrashReporter::Shared();
  if (!reporter.ReportUserException("Earlier", "r", "{}", std::nullopt)) return 10;
  auto options = TVKOptions::shared();
  std::atomic<bool> release{false};
  options->dispatchQueue()->dispatchAsyncWithBlock([&] {
    while (!release.load()) usleep(1000);
  });
  auto service = TVKCaptureCrashService::captureService(options, nullptr);
  service->onInstall(nullptr);
  if (!reporter.ReportUserException("Meanwhile", "r", "{}", std::nullopt)) return 11;
  release = true;
  options->dispatchQueue()->dispatchSync([] {});
  const auto ids = AgentReports();
  if (ids.size() != 1) return 12;
  const auto report = AgentReport(ids[0]);
  if (!report) return 13;
  if (report->ToJson().find("Meanwhile") == std::string::npos) return 14;
  return 0;
}

TEST_F(PerformanceServiceTest, TheInstallDrainTakesOnlyReportsOfEarlierRuns) {
  const int status = RunChild("ReportWrittenBeforeTheDrainRuns");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TARVO_CHILD_ENTRY(InstallWithoutCrashCatching) {
  UseRoot(std::getenv(kRootEnv));
  TVKZarnCrashBlockMonitor monitor;
  if (!monitor.installCrashReporter(false)) return 10;
  const uint32_t monitors = plat::crash::CrashReporter::Shared().monitors();
  if (monitors & (plat::crash::kMonitorSignal | plat::crash::kMonitorCppException)) return 11;
  // User reports still work; crashes are not caught.
  if (!plat::crash::CrashReporter::Shared().ReportUserException("n", "r", "{}", std::nullopt)) return 12;
  std::abort();
}

TEST_F(PerformanceServiceTest, InstallingWithoutCrashCatchingKeepsUserReportsOnly) {
  const int status = RunChild("InstallWithoutCrashCatching");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(plat::crash::CrashReporter::Shared().ReportIds().size(), 1u);  // the user report, no crash report
}

}  // namespace
