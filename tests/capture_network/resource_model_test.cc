/*
 * Tests the per-request resource record: what it reads from a request, how it turns task metrics
 * into phase durations and sizes, how a response and an error decide its outcome, and that a reset
 * leaves nothing of the last request. Each test builds a model, drives it through its recording
 * calls (`recordRequestDuration`, `receivedMetrics`, `recordResponseSize`, `completeWithResponse`,
 * `reset`) and then checks its getters. `Req` and `Network` build the request and a single
 * transaction's timings those calls are fed. The clock test swaps the process clock for a fake one
 * for its own scope.
 */
#include "capture/network/TVKResourceModel.h"

#include <gtest/gtest.h>

#include "Platform/foundation/clock.h"

namespace {

using plat::URLSessionTaskMetrics;
using plat::URLSessionTaskMetricsResourceFetchType;
using plat::URLSessionTaskTransactionMetrics;

// The method is passed as written. The model upper-cases it for `httpMethod` but keeps the
// original text: "post" reads back as "POST" and as "post".
plat::URLRequest Req(const std::string& url, const std::string& method) {
  plat::URLRequest r(*plat::URL::URLWithString(url));
  r.setHTTPMethod(method);
  return r;
}

TEST(TVKResourceModelTest, FromRequest) {
  // The URL has no path, yet `urlPath` is "/". Query and fragment come back without their leading
  // '?' and '#'.
  TVKResourceModel empty_path = TVKResourceModel::modelWithRequest(Req("https://h.example?q=1#f", "post"));
  EXPECT_EQ(empty_path.urlPath(), "/");
  EXPECT_EQ(empty_path.httpMethod(), "POST");
  EXPECT_EQ(empty_path.httpMethodOriginal(), "post");
  EXPECT_EQ(empty_path.urlHost(), "h.example");
  EXPECT_EQ(empty_path.urlQuery(), "q=1");
  EXPECT_EQ(empty_path.urlFragment(), "f");
  EXPECT_EQ(empty_path.urlScheme(), "https");

  // Without any request, the defaults are path "/", method GET and status -1. This record is not a
  // success, unlike a completed record with neither response nor error below.
  TVKResourceModel none = TVKResourceModel::modelWithRequest(std::nullopt);
  EXPECT_EQ(none.urlPath(), "/");
  EXPECT_EQ(none.httpMethod(), "GET");
  EXPECT_EQ(none.statusCode(), -1);
  EXPECT_FALSE(none.isSuccess());
}

// The fallback duration is measured on the monotonic clock: a step of the
// wall clock (what a calibration or an NTP correction looks like) during
// the request does not change it.
TEST(TVKResourceModelTest, FallbackDurationIgnoresWallClockSteps) {
  plat::ScopedFakeClock clock;
  // The cast holds only while `clock` is in scope, since `ScopedFakeClock` is what puts a
  // `FakeClock` behind `GetClock()`.
  auto* fake = static_cast<plat::FakeClock*>(&plat::GetClock());
  TVKResourceModel model;
  // The false call marks the start and the true call the end. Advancing 0.25 s between them gives
  // 250, so `requestDuration` is in milliseconds, and the 3600 s wall step adds nothing.
  model.recordRequestDuration(false);
  fake->Advance(0.25);
  fake->SetWall(fake->Now() + 3600);
  model.recordRequestDuration(true);
  EXPECT_DOUBLE_EQ(model.requestDuration(), 250.0);
  EXPECT_TRUE(model.metricIsValid());
}

// Dates are seconds from `t0`. On a fresh connection DNS takes 10 ms and connect 40 ms, of which
// TLS is 30 ms. A reused connection sets none of those dates. The response starts 40 ms after
// `requestEndDate` and lasts 30 ms. Header plus body bytes received are 200 + 300 = 500, the size
// the cases expect.
URLSessionTaskTransactionMetrics Network(double t0, bool reused) {
  URLSessionTaskTransactionMetrics m;
  m.fetchStartDate = t0;
  if (!reused) {
    m.domainLookupStartDate = t0;
    m.domainLookupEndDate = t0 + 0.010;
    m.connectStartDate = t0 + 0.010;
    m.secureConnectionStartDate = t0 + 0.020;
    m.secureConnectionEndDate = t0 + 0.050;
    m.connectEndDate = t0 + 0.050;
  }
  m.requestStartDate = t0 + 0.050;
  m.requestEndDate = t0 + 0.060;
  m.responseStartDate = t0 + 0.100;
  m.responseEndDate = t0 + 0.130;
  m.countOfRequestHeaderBytesSent = 100;
  m.countOfRequestBodyBytesSent = 20;
  m.countOfResponseHeaderBytesReceived = 200;
  m.countOfResponseBodyBytesReceived = 300;
  m.remoteAddress = "127.0.0.1";
  m.remotePort = 8443;
  m.networkProtocolName = "http/1.1";
  return m;
}

// With several transactions the model reads the last one that went to the network. A cached answer
// after a network one still yields the network timings. Only a cache hit yields zeros and an empty
// protocol. The h2 case is reused, so it has no DNS, connect or TLS time.
TEST(TVKResourceModelTest, MetricsFromTheLastNetworkTransaction) {
  struct Case {
    const char* name;
    std::vector<URLSessionTaskTransactionMetrics> transactions;
    double dns, connect, tls, download, ttfb, response_size;
    std::string protocol, version;
  };
  URLSessionTaskTransactionMetrics cached = Network(0, false);
  cached.resourceFetchType = URLSessionTaskMetricsResourceFetchType::kLocalCache;
  URLSessionTaskTransactionMetrics h2 = Network(0, true);
  // "h2" carries no '/', so the expected version is empty, while "http/1.1" splits into name
  // "http" and version "1.1".
  h2.networkProtocolName = "h2";
  const std::vector<Case> cases = {
      {"fresh connection", {Network(0, false)}, 10, 40, 30, 30, 40, 500, "http", "1.1"},
      {"reused connection", {Network(0, true)}, 0, 0, 0, 30, 40, 500, "http", "1.1"},
      {"only from the local cache", {cached}, 0, 0, 0, 0, 0, 0, "", ""},
      {"a redirect then h2 on a reused connection", {Network(0, false), h2}, 0, 0, 0, 30, 40, 500, "h2", ""},
      {"a cached answer after a network one", {Network(0, false), cached}, 10, 40, 30, 30, 40, 500, "http", "1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    URLSessionTaskMetrics metrics;
    // The 0.5 s task interval is what makes the 500 ms `requestDuration` every case expects,
    // whatever the transactions hold.
    metrics.taskInterval = {1000, 0.5};
    metrics.transactionMetrics = c.transactions;
    TVKResourceModel model;
    model.receivedMetrics(&metrics, nullptr);
    EXPECT_NEAR(model.requestDuration(), 500, 1e-6);
    EXPECT_TRUE(model.metricIsValid());
    EXPECT_NEAR(model.dnsLookUp(), c.dns, 1e-6);
    EXPECT_NEAR(model.tcpConnect(), c.connect, 1e-6);
    EXPECT_NEAR(model.tlsConnect(), c.tls, 1e-6);
    EXPECT_NEAR(model.responseDuration(), c.download, 1e-6);
    EXPECT_NEAR(model.ttfbDuration(), c.ttfb, 1e-6);
    EXPECT_EQ(model.responseSize(), c.response_size);
    EXPECT_EQ(model.networkProtocolName(), c.protocol);
    EXPECT_EQ(model.networkProtocolVersion(), c.version);
  }
  // No transactions at all: nothing changes.
  URLSessionTaskMetrics none;
  // A task interval with an empty transaction list is ignored as a whole: duration stays 0 and the
  // metrics stay invalid.
  none.taskInterval = {1000, 0.5};
  TVKResourceModel untouched;
  untouched.receivedMetrics(&none, nullptr);
  EXPECT_FALSE(untouched.metricIsValid());
  EXPECT_EQ(untouched.requestDuration(), 0);
}

TEST(TVKResourceModelTest, OutcomeAndSizes) {
  // A 500 status still counts as success, since success here means no transport error, not a 2xx
  // code.
  plat::HTTPURLResponse r500(*plat::URL::URLWithString("https://h/"), 500, "HTTP/1.1", {});
  TVKResourceModel server_error;
  server_error.completeWithResponse(r500, std::nullopt);
  EXPECT_TRUE(server_error.isSuccess());
  EXPECT_EQ(server_error.statusCode(), 500);
  EXPECT_FALSE(server_error.errorType());

  TVKResourceModel failed;
  // With an error, the status reads -1 even though a 500 response was given, and `errorType` holds
  // the error's text.
  failed.completeWithResponse(r500, plat::NetError::Make(plat::kURLErrorTimedOut));
  EXPECT_FALSE(failed.isSuccess());
  EXPECT_EQ(failed.statusCode(), -1);
  EXPECT_EQ(failed.errorType(), "The request timed out.");

  TVKResourceModel no_response;
  no_response.completeWithResponse(std::nullopt, std::nullopt);
  EXPECT_TRUE(no_response.isSuccess());
  EXPECT_EQ(no_response.statusCode(), -1);

  TVKResourceModel sizes;
  // Sizes add up: 100 + 50 = 150.
  sizes.recordResponseSize(100);
  sizes.recordResponseSize(50);
  EXPECT_EQ(sizes.responseSize(), 150);
}

// Capture reuses records: a reset record must read exactly like a new one
// for the next request, whatever the last request left in it.
TEST(TVKResourceModelTest, AResetRecordKeepsNothingOfTheLastRequest) {
  struct Case {
    const char* name;
    std::optional<plat::URLRequest> next;
  };
  // Each next request is shorter and lacks parts the used URL had, so any text or field the reset
  // leaves behind shows as a mismatch.
  const std::vector<Case> cases = {
      {"a shorter URL without query or fragment", Req("https://b.example/x", "get")},
      {"a host without path", Req("http://c.example", "delete")},
      {"no request", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVKResourceModel used(Req("https://a-rather-long-host-name.example/some/long/path?page=2&sort=asc#frag", "post"));
    used.recordRequestDuration(false);
    URLSessionTaskMetrics metrics;
    metrics.taskInterval = {1000, 0.5};
    URLSessionTaskTransactionMetrics h2 = Network(0, false);
    // A protocol name with a version part, so the version field has something to clear.
    h2.networkProtocolName = "h2/2";
    metrics.transactionMetrics = {h2};
    used.receivedMetrics(&metrics, nullptr);
    used.recordResponseSize(77);
    used.completeWithResponse(std::nullopt, plat::NetError::Make(plat::kURLErrorTimedOut));
    // These asserts prove the record really holds state before the reset; otherwise the comparison
    // below would prove nothing.
    ASSERT_TRUE(used.metricIsValid());
    ASSERT_TRUE(used.errorType());

    used.reset(c.next);
    const TVKResourceModel fresh(c.next);
    EXPECT_EQ(used.urlFull(), fresh.urlFull());
    EXPECT_EQ(used.urlFragment(), fresh.urlFragment());
    EXPECT_EQ(used.urlPath(), fresh.urlPath());
    EXPECT_EQ(used.urlQuery(), fresh.urlQuery());
    EXPECT_EQ(used.urlHost(), fresh.urlHost());
    EXPECT_EQ(used.urlScheme(), fresh.urlScheme());
    EXPECT_EQ(used.httpMethod(), fresh.httpMethod());
    EXPECT_EQ(used.httpMethodOriginal(), fresh.httpMethodOriginal());
    EXPECT_EQ(used.serverAddress(), fresh.serverAddress());
    EXPECT_EQ(used.serverPort(), fresh.serverPort());
    EXPECT_EQ(used.networkProtocolName(), fresh.networkProtocolName());
    EXPECT_EQ(used.networkProtocolVersion(), fresh.networkProtocolVersion());
    EXPECT_EQ(used.statusCode(), fresh.statusCode());
    EXPECT_EQ(used.errorType(), fresh.errorType());
    EXPECT_EQ(used.isSuccess(), fresh.isSuccess());
    EXPECT_EQ(used.dnsLookUp(), fresh.dnsLookUp());
    EXPECT_EQ(used.tcpConnect(), fresh.tcpConnect());
    EXPECT_EQ(used.tlsConnect(), fresh.tlsConnect());
    EXPECT_EQ(used.responseDuration(), fresh.responseDuration());
    EXPECT_EQ(used.ttfbDuration(), fresh.ttfbDuration());
    EXPECT_EQ(used.requestSize(), fresh.requestSize());
    EXPECT_EQ(used.requestBodySize(), fresh.requestBodySize());
    EXPECT_EQ(used.responseSize(), fresh.responseSize());
    EXPECT_EQ(used.responseBodySize(), fresh.responseBodySize());
    EXPECT_EQ(used.requestDuration(), fresh.requestDuration());
    EXPECT_EQ(used.metricIsValid(), fresh.metricIsValid());
  }
}

}  // namespace
