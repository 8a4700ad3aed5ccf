// The drain of stored crash reports and stall dumps: what stays on disk
// until the collector has the event, the bounds of one start, and what is
// dropped (with a line) instead of becoming an event.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "Platform/system/bundle.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/VynDeliveryWatch.h"
#include "core/event/VynExportedEvent.h"
#include "core/options/TVKOptions.h"
#include "monitor/crash/TVKCapturePerformanceService.h"
#include "monitor/crash/TVKPerformanceReportInbox.h"
#include "monitor/shared/TVKZarnDumpInterface.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"
#include "tests/core_event/event_test_support.h"

namespace {

using tvk_test::kSampledSession;
using Outcome = VynDeliveryWatch::Outcome;

// An upload client as the bridge drives it: it tells the delivery watch
// which watched events it took (or refused); the test answers for the
// collector.
class DeliveringProducer : public VynProducerProtocol {
 public:
  bool addEvent(const VynExportedEvent& event) override {
    const std::string id = event.text(kTVKEventId).value_or("");
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(event.ToValue());
      ids_.push_back(id);
    }
    if (VynDeliveryWatch::shared().isWatched(id)) VynDeliveryWatch::shared().added(id, take_);
    return take_;
  }
  std::vector<plat::Value> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> ids() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_;
  }
  void setTake(bool take) { take_ = take; }

 private:
  mutable std::mutex mu_;
  std::vector<plat::Value> events_;
  std::vector<std::string> ids_;
  std::atomic<bool> take_{true};
};

class DrainTest : public tvk_test::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    delivering_ = std::make_shared<DeliveringProducer>();
    hub_->setProducerFactory([p = delivering_](const std::string&) { return p; });
    hub_->initTelemetry("https://collector.example.com/rum/mobile/upload");
    char tmpl[] = "/tmp/tarvo-drain-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat::SetFolderRootsForTesting(root_ + "/data", root_ + "/cache");
    reporter().SetStoreFolder(root_ + "/store");
    reporter().SetBundleName("draintest");
    TVKZarnPathUtil::setVexilCacheRootPath(root_ + "/cache/Vexil");
    TVKZarnCrashBlockFileHandler::resetForTesting();
    TVKOptions::shared()->setServiceId(std::string("svc"));  // the agent's folders are its service id's
    ASSERT_TRUE(TVKPerformanceReportInbox::ensure());
    TVKActivityData::shared().setSessionId(kSampledSession);
  }
  void TearDown() override {
    plat::SetFolderRootsForTesting(std::nullopt, std::nullopt);
    TVKZarnPathUtil::resetCustomRootForTesting();
    TVKZarnCrashBlockFileHandler::resetForTesting();
    (void)plat::file::RemoveAll(root_);
    HubTest::TearDown();
  }

  static plat::crash::CrashReporter& reporter() { return plat::crash::CrashReporter::Shared(); }
  std::string Reports() const { return *TVKPerformanceReportInbox::reportsFolder(); }
  std::string Dumps(uint64_t type) const { return *TVKPerformanceReportInbox::dumpFolder(type); }

  void Drain() {
    auto service = TVKCaptureCrashService::captureService(TVKOptions::shared(), hub_);
    TVKCapturePerformanceService::handleReportLock().withLock(
        [&] { static_cast<TVKCapturePerformanceService*>(service.get())->handleCrashReporterReports(); });
  }

  // A custom exception, as the facade reports one (it becomes the agent's).
  void WriteCrashReport(const std::string& name) {
    TVKCaptureCrashService::reportCustomException(name, std::string("cause"), std::string("stack of " + name),
                                                  std::nullopt);
  }

  // A stall dump as the lag monitor writes it, with modification time `age`
  // seconds before now (the listing's order). Answers its agent's path.
  std::string WriteDump(uint64_t type, const std::string& base_id, double age, size_t padding = 0) {
    const std::string id = base_id + "-2026-03-02-" + std::to_string(type);
    plat::crash::UserDump dump;
    dump.name = std::to_string(type);
    dump.dump_type = type;
    dump.reason = std::string(padding, 'p');
    dump.path = reporter().ReportPathInFolder(TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(type), id);
    EXPECT_TRUE(reporter().WriteUserDump(dump));
    const std::string agent = reporter().ReportPathInFolder(Dumps(type), id);
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1700000000 - age), 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, agent.c_str(), times, 0), 0) << agent;
    return agent;
  }

  std::vector<std::string> EventTypes() const {
    std::vector<std::string> types;
    for (const plat::Value& e : delivering_->events()) types.push_back(e[kTVKEventType].AsString());
    return types;
  }

  std::shared_ptr<DeliveringProducer> delivering_;
  std::string root_;
};

// A crash report stays on disk until the collector accepted its event: an
// event the client refused, or whose group it gave up, leaves the report
// for the next start, and a drain meanwhile does not record it again.
TEST_F(DrainTest, AReportStaysUntilTheCollectorAcceptsItsEvent) {
  struct Case {
    const char* label;
    bool taken;                       // the upload client takes the event
    std::optional<Outcome> answered;  // what the collector said about its group
    bool stays;                       // the report is on disk afterwards
  } cases[] = {
      {"accepted", true, Outcome::kAccepted, false},
      {"group given up", true, Outcome::kRefused, true},
      {"no answer yet", true, std::nullopt, true},
      {"refused by the client", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    WriteCrashReport("Kept");
    ASSERT_EQ(reporter().ReportIdsInFolder(Reports()).size(), 1u);
    delivering_->setTake(c.taken);
    Drain();
    ASSERT_EQ(delivering_->events().size(), 1u);
    EXPECT_EQ(reporter().ReportIdsInFolder(Reports()).size(), 1u) << "still on its way";
    Drain();  // a second installation meanwhile
    EXPECT_EQ(delivering_->events().size(), c.taken ? 1u : 2u) << "an event on its way is not recorded twice";
    if (c.answered) {
      VynDeliveryWatch::shared().groupFinished(*c.answered == Outcome::kAccepted, "log group holding " +
                                                                                      delivering_->ids().back());
    }
    EXPECT_EQ(reporter().ReportIdsInFolder(Reports()).size(), c.stays ? 1u : 0u);
    for (const std::string& id : delivering_->ids()) VynDeliveryWatch::shared().forget(id);
  }
}

// An event that is never uploaded (its session is not sampled) holds
// nothing on disk: the report goes at once, as does one that makes no event.
TEST_F(DrainTest, AReportWhoseEventIsNotUploadedGoesAtOnce) {
  TVKActivityData::shared().setSessionId(tvk_test::kUnsampledSession);
  WriteCrashReport("Unsampled");
  Drain();
  EXPECT_TRUE(delivering_->events().empty());
  EXPECT_TRUE(reporter().ReportIdsInFolder(Reports()).empty());
}

// Crash reports go first; a start takes the newest stall dumps within its
// count and byte bounds, and the older ones beyond them are deleted with a
// line; so are crash reports beyond theirs.
TEST_F(DrainTest, CrashReportsFirstAndStallDumpsWithinTheBoundsOfAStart) {
  tvk_test::LogCapture log;
  const size_t dump_count = kTVKDrainMaxDumps + 8;
  std::vector<std::string> dumps;
  for (size_t i = 0; i < dump_count; ++i) {
    dumps.push_back(WriteDump(2001, "D" + std::to_string(i), static_cast<double>(dump_count - i)));
  }
  for (size_t i = 0; i < kTVKDrainMaxCrashReports + 2; ++i) WriteCrashReport("E" + std::to_string(i));
  Drain();
  const std::vector<std::string> types = EventTypes();
  ASSERT_EQ(types.size(), kTVKDrainMaxCrashReports + kTVKDrainMaxDumps);
  for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(types[i], i < kTVKDrainMaxCrashReports ? "exception" : "longTask") << i;
  // The newest reports were recorded; the two oldest went unrecorded.
  EXPECT_EQ(delivering_->events()[0][kTVKExceptionName].AsString(), "E2");
  EXPECT_EQ(log.Count("deleted the 2 oldest crash reports beyond the 16 of a start"), 1u);
  EXPECT_EQ(log.Count("deleted 8 stall dumps beyond the 32"), 1u);
  for (size_t i = 0; i < 8; ++i) EXPECT_FALSE(plat::file::Exists(dumps[i])) << i;

  // The bytes of a start: of three dumps of 3 MiB, the two newest fit.
  TearDown();
  SetUp();
  const std::string oldest = WriteDump(2001, "BIG0", 30, 3u << 20);
  WriteDump(2001, "BIG1", 20, 3u << 20);
  WriteDump(2001, "BIG2", 10, 3u << 20);
  Drain();
  EXPECT_EQ(delivering_->events().size(), 2u);
  EXPECT_FALSE(plat::file::Exists(oldest));
}

// What cannot become an event is dropped with a line, once: an unreadable
// report, a report of the wrong shape, a damaged dump; and what is no file
// at all (a link, a FIFO) is cleaned away without following it.
TEST_F(DrainTest, WhatCannotBecomeAnEventIsDroppedWithALine) {
  tvk_test::LogCapture log;
  const std::string folder = Reports();
  auto put = [&](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  put(reporter().ReportPathInFolder(folder, "0000000000000001"), "{\"crash\":");
  put(reporter().ReportPathInFolder(folder, "0000000000000002"), R"({"crash":{"error":{"type":5}}})");
  put(reporter().ReportPathInFolder(folder, "0000000000000003"), R"({"crash":{"error":"signal"}})");
  put(reporter().ReportPathInFolder(Dumps(2014), "BAD-2026-03-02-2014"), "{not json");
  const std::string victim = root_ + "/victim.txt";
  put(victim, "keep me");
  const std::string link = reporter().ReportPathInFolder(folder, "0000000000000004");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string fifo = reporter().ReportPathInFolder(Dumps(2001), "F-2026-03-02-2001");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(plat::file::CreateFolders(reporter().store_folder(), 0700).ok());
  const std::string store_link = reporter().store_folder() + "/draintest-report-0000000000000005.json";
  ASSERT_EQ(symlink(victim.c_str(), store_link.c_str()), 0);

  Drain();
  EXPECT_TRUE(delivering_->events().empty());
  EXPECT_TRUE(reporter().ReportIdsInFolder(folder).empty());
  EXPECT_TRUE(reporter().ReportIdsInFolder(Dumps(2014)).empty());
  EXPECT_EQ(log.Count("crash report 0000000000000001 cannot be read, deleted"), 1u);
  EXPECT_EQ(log.Count("report dropped: its error has no type"), 1u);
  EXPECT_EQ(log.Count("report dropped: its \"error\" is no object"), 1u);
  EXPECT_EQ(log.Count("BAD-2026-03-02-2014.json cannot be read, deleted"), 1u);
  EXPECT_EQ(log.Count("failed"), 0u) << "nothing is deleted twice";
  EXPECT_EQ(log.Count("deleted 3 entries that are no files"), 1u);
  for (const std::string& path : {link, fifo, store_link}) EXPECT_FALSE(plat::file::Exists(path)) << path;
  std::string kept;
  ASSERT_TRUE(plat::file::ReadFile(victim, 64, &kept).ok());
  EXPECT_EQ(kept, "keep me");
}

}  // namespace
