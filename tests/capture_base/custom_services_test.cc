/*
 * Tests the custom log, event and metric services against a hub that records ended events instead
 * of exporting them. SetUp builds a fresh hub, enabled options and the three services, and
 * installs each with an enabled "custom" module. Each report call should record exactly one event.
 * TakeOne keeps a count of events already checked in seen_, so each check sees only what the
 * latest call added. The tables cover the defaults given for missing or empty arguments, the JSON
 * text written for extra info, and reports dropped when the first argument is empty or when a
 * service or the agent is off.
 */
#include "capture/custom/TVKCaptureCustomServices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "core/event/TVKActivityData.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/VynEvent.h"
#include "capture_test_support.h"
#include "tests/support/recording_telemetry.h"

namespace {

using tvk_capture_test::LogCapture;
using tvk_capture_test::Module;
using tvk_capture_test::VerboseLogging;
using Attributes = std::map<std::string, std::string>;

// A hub that keeps the name and string attributes of every ended event in
// place of processing and exporting it.
using tarvo_test::RecordingTelemetry;

// Only the keys the custom services write (the hub adds common ones).
Attributes CustomKeys(const Attributes& all) {
  Attributes out;
  for (const auto& [k, v] : all)
    if (k == "event_type" || k.rfind("custom.", 0) == 0) out[k] = v;
  return out;
}

class CustomServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<RecordingTelemetry>();
    // The hub gets its activity data and is initialised before any service is built on it.
    hub_->setActivityData(&activity_);
    hub_->initTelemetry(std::nullopt);
    options_ = TVKOptions::options();
    options_->setEnable(true);
    // Each captureService call also becomes what shared() returns (see
    // NamesTypesAndSharedInstances), so every SetUp replaces the shared instances.
    log_ = TVKCaptureCustomLogService::captureService(options_, hub_);
    event_ = TVKCaptureCustomEventService::captureService(options_, hub_);
    metric_ = TVKCaptureCustomMetricService::captureService(options_, hub_);
    // Install is needed: an uninstalled service drops its reports, as
    // DisabledServicesDropReportsWithTheirLine shows.
    for (const auto& s : {log_, event_, metric_}) s->install(Module("custom", true));
  }
  // The downcasts rely on log_, event_ and metric_ having been made by the matching service class
  // in SetUp.
  TVKCaptureCustomLogService& Log() { return static_cast<TVKCaptureCustomLogService&>(*log_); }
  TVKCaptureCustomEventService& Event() { return static_cast<TVKCaptureCustomEventService&>(*event_); }
  TVKCaptureCustomMetricService& Metric() { return static_cast<TVKCaptureCustomMetricService&>(*metric_); }

  // The custom attributes of the one event recorded since the last call.
  Attributes TakeOne(const std::string& expected_name) {
    // Example: with seen_ = 2 and three events recorded, this returns the third event's custom
    // keys and sets seen_ to 3. With any other count it returns an empty map and leaves seen_ as
    // it was, so the caller's comparison fails too.
    auto all = hub_->recorded();
    EXPECT_EQ(all.size(), seen_ + 1) << "expected exactly one new event";
    if (all.size() != seen_ + 1) return {};
    seen_ = all.size();
    EXPECT_EQ(all.back().name, expected_name);
    return CustomKeys(all.back().attributes);
  }
  // Counts events since the last successful TakeOne. The count is not reset by SetUp.
  size_t NewEvents() const { return hub_->recorded().size() - seen_; }

  // Declared first, so it is built before the services and the logger stays at every level for the
  // whole test, including the disabled-report lines.
  VerboseLogging verbose_;
  TVKActivityData activity_;
  std::shared_ptr<RecordingTelemetry> hub_;
  std::shared_ptr<TVKOptions> options_;
  std::shared_ptr<TVKCaptureBase> log_, event_, metric_;
  // Stays 0 through the DisabledServices cases because no event is taken there, even though each
  // case replaces the hub.
  size_t seen_ = 0;
};

TEST_F(CustomServicesTest, NamesTypesAndSharedInstances) {
  EXPECT_EQ(log_->captureName(), "customlog");
  EXPECT_EQ(event_->captureName(), "customevent");
  EXPECT_EQ(metric_->captureName(), "custommetric");
  for (const auto& s : {log_, event_, metric_}) EXPECT_EQ(s->captureType(), "custom");
  EXPECT_EQ(TVKCaptureCustomLogService::shared(), log_);
  EXPECT_EQ(TVKCaptureCustomEventService::shared(), event_);
  EXPECT_EQ(TVKCaptureCustomMetricService::shared(), metric_);
  auto newer = TVKCaptureCustomLogService::captureService(options_, hub_);
  // shared() follows the instance made last, even after the installed one.
  EXPECT_EQ(TVKCaptureCustomLogService::shared(), newer) << "the instance made last";
  ASSERT_NE(log_->pipeline(), nullptr);
}

TEST_F(CustomServicesTest, CustomLogAttributes) {
  using O = std::optional<std::string>;
  // Defaults: a missing or empty name or type becomes "default", snapshots becomes "", and level
  // becomes "INFO". Extra info is written as JSON only for objects and arrays; null and string
  // info give "".
  const struct {
    const char* label;
    O name, type, snapshots, level;
    plat::Value info;
    Attributes expected;
  } kCases[] = {
      {"all given", "net", "http", "snap", "WARN", plat::Value::MakeObject({{"k", "v"}, {"n", 2}}),
       {{"custom.name", "net"}, {"custom.type", "http"}, {"custom.snapshots", "snap"}, {"custom.log_level", "WARN"},
        {"custom.extra_info", R"({"k":"v","n":2})"}}},
      {"nil name, type, snapshots and level", std::nullopt, std::nullopt, std::nullopt, std::nullopt, plat::Value(),
       {{"custom.name", "default"}, {"custom.type", "default"}, {"custom.snapshots", ""}, {"custom.log_level", "INFO"},
        {"custom.extra_info", ""}}},
      {"empty texts", "", "", "", "", plat::Value::MakeArray(),
       {{"custom.name", "default"}, {"custom.type", "default"}, {"custom.snapshots", ""}, {"custom.log_level", "INFO"},
        {"custom.extra_info", "[]"}}},
      {"array info", "n", "t", "s", "ERROR", plat::Value(plat::Value::Array{1, "x"}),
       {{"custom.name", "n"}, {"custom.type", "t"}, {"custom.snapshots", "s"}, {"custom.log_level", "ERROR"},
        {"custom.extra_info", R"([1,"x"])"}}},
      {"string info", "n", "t", "s", "INFO", plat::Value("text"),
       {{"custom.name", "n"}, {"custom.type", "t"}, {"custom.snapshots", "s"}, {"custom.log_level", "INFO"},
        {"custom.extra_info", ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Log().setCustomLog("the content", c.name, c.type, c.snapshots, c.level, c.info);
    Attributes expected = c.expected;
    // Every log report also carries these three fixed keys, whatever the case.
    expected["event_type"] = "custom";
    expected["custom.parent_type"] = "log";
    expected["custom.log_content"] = "the content";
    EXPECT_EQ(TakeOne("Custom Log"), expected);
  }
}

TEST_F(CustomServicesTest, CustomEventAttributes) {
  // Value is written in its shortest decimal form (7 becomes "7", 1.5 becomes "1.5"). Extra info
  // holding NaN cannot be written as JSON, so it becomes "".
  const struct {
    const char* label;
    std::optional<std::string> type, group, snapshots;
    double value;
    plat::Value info;
    Attributes expected;
  } kCases[] = {
      {"all given", "click", "checkout", "snap", 7, plat::Value::MakeObject({{"a", 1}}),
       {{"custom.type", "click"}, {"custom.group", "checkout"}, {"custom.snapshots", "snap"}, {"custom.value", "7"},
        {"custom.extra_info", R"({"a":1})"}}},
      {"defaults", std::nullopt, "", std::nullopt, 1.5, plat::Value(),
       {{"custom.type", "default"}, {"custom.group", "default"}, {"custom.snapshots", ""}, {"custom.value", "1.5"},
        {"custom.extra_info", ""}}},
      {"info that JSON cannot hold", "t", "g", "s", -0.25,
       plat::Value::MakeObject({{"bad", std::numeric_limits<double>::quiet_NaN()}}),
       {{"custom.type", "t"}, {"custom.group", "g"}, {"custom.snapshots", "s"}, {"custom.value", "-0.25"},
        {"custom.extra_info", ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Event().setCustomEvent("purchase", c.type, c.group, c.snapshots, c.value, c.info);
    Attributes expected = c.expected;
    expected["event_type"] = "custom";
    expected["custom.parent_type"] = "event";
    expected["custom.name"] = "purchase";
    EXPECT_EQ(TakeOne("Custom Event"), expected);
  }
}

TEST_F(CustomServicesTest, CustomMetricAttributes) {
  const struct {
    int32_t value;
    const char* text;
  } kCases[] = {{7, "7"}, {0, "0"}, {-3, "-3"}, {std::numeric_limits<int32_t>::max(), "2147483647"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    // A missing snapshots argument gives "" in the table below.
    Metric().setCustomMetric("fps", c.value, std::nullopt);
    EXPECT_EQ(TakeOne("Custom Metric"), (Attributes{{"event_type", "custom"},
                                                     {"custom.parent_type", "metric"},
                                                     {"custom.name", "fps"},
                                                     {"custom.value", c.text},
                                                     {"custom.snapshots", ""}}));
  }
  Metric().setCustomMetric("fps", 1, "shot");
  EXPECT_EQ(TakeOne("Custom Metric")["custom.snapshots"], "shot");
}

TEST_F(CustomServicesTest, EmptyOrNilFirstArgumentRecordsAndLogsNothing) {
  LogCapture log;
  // Both the empty string and a missing value are tried as the first argument, which is the
  // content for logs and the name for events and metrics.
  for (const std::optional<std::string>& first : {std::optional<std::string>(""), std::optional<std::string>()}) {
    Log().setCustomLog(first, "n", "t", "s", "INFO", plat::Value());
    Event().setCustomEvent(first, "t", "g", "s", 1, plat::Value());
    Metric().setCustomMetric(first, 1, "s");
  }
  EXPECT_EQ(NewEvents(), 0u);
  // Nothing is logged even with VerboseLogging on, unlike the disabled case below.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CustomServicesTest, DisabledServicesDropReportsWithTheirLine) {
  const struct {
    const char* label;
    std::function<void()> disable;
  } kCases[] = {
      {"module uninstalled",
       [&] {
         // Uninstalled with a disabled module; the services stay built but stop reporting.
         for (const auto& s : {log_, event_, metric_}) s->uninstall(Module("custom", false));
       }},
      {"agent disabled", [&] { options_->setEnable(false); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Rebuilds the hub and services, so each case starts from freshly installed services and not
    // from the state the previous case left.
    SetUp();
    c.disable();
    // Made after the disabling step, so only the lines of the three report calls are counted.
    LogCapture log;
    Log().setCustomLog("content", "n", "t", "s", "INFO", plat::Value());
    Event().setCustomEvent("name", "t", "g", "s", 1, plat::Value());
    Metric().setCustomMetric("name", 1, "s");
    EXPECT_EQ(NewEvents(), 0u);
    // Exactly one line per dropped call, each naming its service and method.
    EXPECT_EQ(log.Count("[CaptureCustomLog] <setCustomLog> is disabled"), 1u);
    EXPECT_EQ(log.Count("[CaptureCustomEvent] <setCustomEvent> is disabled"), 1u);
    EXPECT_EQ(log.Count("[CaptureCustomMetric] <setCustomMetric> is disabled"), 1u);
  }
}

}  // namespace
