// The relay of requests a cross-platform host layer measured itself.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "capture/network/TVKCaptureResourcePipeline.h"
#include "core/event/TVKActivityData.h"
#include "core/options/TVKOptions.h"
#include "core/utils/NSString+TVK.h"
#include "network_test_support.h"

namespace {

using Headers = std::map<std::string, std::string>;
using tvk_network_test::RecordingTelemetry;

// `flutterReportResource` is static, so its events reach this hub only through the pipeline
// `shared()` returns; the assert ties that to this one.
TEST(ResourceRelayTest, RelayedReportsBecomeResourceEvents) {
  TVKActivityData activity;
  auto hub = std::make_shared<RecordingTelemetry>();
  hub->setActivityData(&activity);
  hub->initTelemetry(std::nullopt);
  auto pipeline = TVKCaptureResourcePipeline::pipeline(TVKOptions::options(), hub);
  ASSERT_EQ(TVKCaptureResourcePipeline::shared(), pipeline);

  // The same ids go out as a `traceparent` value and, base64-encoded, inside `sw8`. Both header
  // cases expect `resource.trace_id` to equal `trace`.
  const std::string trace = "0af7651916cd43dd8448eb211c80319c";
  const std::string span = "b7ad6b7169203331";
  const std::string sw8 = "1-" + NSStringTVK::tvk_base64Encode(trace) + "-" + NSStringTVK::tvk_base64Encode(span) +
                          "-0-YQ==-Yg==-Yw==-ZA==";
  struct Case {
    const char* name;
    TVKOptionalString url, method, type, message;
    int64_t connect, response, size, code;
    std::optional<Headers> headers;
    std::string want_name;
    std::map<std::string, std::string> want;  // "" value: the key is absent
  };
  // The first case shows the defaults: no method reads as GET in `resource.method` but leaves the
  // event name as "Resouce: " with an empty method, and no type becomes "api". Duration is connect
  // plus response: 12 + 30 = 42, and 5 + 0 = 5 in the error case, where code -1 makes success "0".
  const std::vector<Case> cases = {
      {"success with defaults", "https://api.example/v1/items?x=1", std::nullopt, std::nullopt, std::nullopt, 12, 30,
       2048, 200, std::nullopt, "Resouce:  /v1/items",
       {{"event_type", "resource"}, {"resource.url", "https://api.example/v1/items?x=1"},
        {"resource.name", "/v1/items"}, {"resource.domain", "api.example"}, {"resource.method", "GET"},
        {"resource.type", "api"}, {"resource.success", "1"}, {"resource.size", "2048"},
        {"resource.connect_duration", "12"}, {"resource.first_byte_duration", "30"}, {"resource.duration", "42"},
        {"resource.message", ""}, {"resource.status_code", "200"}, {"resource.trace_id", ""}}},
      {"error code -1", "https://api.example/fail", "POST", "xhr", "offline", 5, 0, 0, -1, std::nullopt,
       "Resouce: POST /fail",
       {{"resource.success", "0"}, {"resource.status_code", "-1"}, {"resource.message", "offline"},
        {"resource.type", "xhr"}, {"resource.method", "POST"}, {"resource.duration", "5"}}},
      {"traceparent taken as it stands", "https://api.example/t", "GET", std::nullopt, std::nullopt, 1, 1, 1, 200,
       Headers{{"traceparent", "00-" + trace + "-" + span + "-01"}, {"sw8", sw8}, {"x-other", "1"}},
       "Resouce: GET /t", {{"resource.trace_id", trace}}},
      {"sw8 only, decoded", "https://api.example/s", "GET", std::nullopt, std::nullopt, 1, 1, 1, 200,
       Headers{{"sw8", sw8}}, "Resouce: GET /s", {{"resource.trace_id", trace}}},
      {"tracestate only: empty ids", "https://api.example/ts", "GET", std::nullopt, std::nullopt, 1, 1, 1, 200,
       Headers{{"tracestate", "a=b"}}, "Resouce: GET /ts", {{"resource.trace_id", ""}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    TVKCaptureResourcePipeline::flutterReportResource(c.url, c.method, c.connect, c.response, c.type, c.size, c.code,
                                                      c.message, c.headers, std::nullopt);
    auto events = hub->recorded();
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events.back().name, c.want_name);
    auto a = events.back().attributes;
    for (const auto& [key, value] : c.want) {
      // An empty trace id with no headers at all means the key must be absent. With headers, as in
      // the `tracestate` case, it must be present and empty. For other keys `a[key]` on this copy
      // yields "" when missing, so "" accepts absent or empty alike.
      if (key == "resource.trace_id" && value.empty() && !c.headers) {
        EXPECT_FALSE(a.count(key)) << key;
      } else {
        EXPECT_EQ(a[key], value) << key;
      }
    }
    // When trace data is sent it is JSON keeping only tracing headers, so `x-other` is dropped,
    // with a sample of 100.
    if (c.headers && a.count("resource.trace_data")) {
      std::optional<plat::Value> data = plat::Value::ParseJson(a["resource.trace_data"]);
      ASSERT_TRUE(data);
      EXPECT_FALSE((*data)["headers"].Find("x-other"));
      EXPECT_EQ((*data)["sample"].AsInt(), 100);
    }
  }
  // No URL: nothing is recorded.
  TVKCaptureResourcePipeline::flutterReportResource(std::nullopt, "GET", 1, 1, std::nullopt, 1, 200, std::nullopt,
                                                    std::nullopt, std::nullopt);
  EXPECT_EQ(hub->recorded().size(), cases.size());
}

}  // namespace
