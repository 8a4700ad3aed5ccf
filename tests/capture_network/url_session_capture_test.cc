// URL-session capture end to end: a host makes real requests through the
// URL layer to the loopback HTTPS test server; the hooks the service put on
// the runtime classes turn each into one "resource" event.
#include "capture/network/TVKCaptureURLSessionService.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/net/host_map.h"
#include "Platform/net/tls_trust.h"
#include "Platform/net/url_connection.h"
#include "Platform/net/url_session.h"
#include "Platform/system/bundle.h"
#include "Platform/system/file.h"
#include "Platform/system/process_info.h"
#include "capture/manager/TVKCaptureRegistry.h"
#include "capture/network/TVKCaptureResourcePipeline.h"
#include "capture/network/TVKCaptureURLConnectionService.h"
#include "core/config/TVKModuleConfig.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/TVKTextMapPropagator.h"
#include "core/event/VynEvent.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKLogger.h"
#include "network_test_support.h"
#include "tests/support/child_entry.h"
#include "tests/support/https_test_server.h"
#include "tests/support/published_reads.h"
#include "tests/capture_base/capture_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_until.h"

namespace {

using plat::Data;
using plat::HTTPURLResponse;
using plat::NetError;
using plat::URL;
using plat::URLRequest;
using plat::URLSession;
using plat::URLSessionConfiguration;
using plat::URLSessionTask;
using tarvo_test::HttpsTestServer;
using tarvo_test::Request;
using tarvo_test::Response;
using tarvo_test::WaitUntil;
using tvk_network_test::Recorded;
using tvk_network_test::RecordingTelemetry;

using SessionPtr = std::shared_ptr<URLSession>;
using TaskPtr = std::shared_ptr<URLSessionTask>;
using MetricsPtr = std::shared_ptr<const plat::URLSessionTaskMetrics>;

// A host delegate that implements only the completion callback; it notes
// how many events the hub had ended when it ran.
class PartialDelegate : public plat::URLSessionDelegate {
  PLAT_OBJECT(PartialDelegate)
  PartialDelegate() = default;
  std::shared_ptr<RecordingTelemetry> hub;
  std::atomic<int> completions{0};
  std::atomic<int> events_seen_at_completion{-1};
};
PLAT_DEFINE_CLASS(PartialDelegate, plat::URLSessionDelegate) {
  builder.Method(plat::kURLSessionDidCompleteWithError,
                 [](PartialDelegate* self, SessionPtr, TaskPtr, std::optional<NetError>) {
                   self->events_seen_at_completion = static_cast<int>(self->hub->count());
                   ++self->completions;
                 });
}

// A host delegate that implements the metrics callback itself and lets a
// subclass inherit it.
class MetricsDelegate : public plat::URLSessionDelegate {
  PLAT_OBJECT(MetricsDelegate)
  MetricsDelegate() = default;
  std::atomic<int> metrics{0};
  std::atomic<int> completions{0};
};
PLAT_DEFINE_CLASS(MetricsDelegate, plat::URLSessionDelegate) {
  builder.Method(plat::kURLSessionDidFinishCollectingMetrics,
                 [](MetricsDelegate* self, SessionPtr, TaskPtr, MetricsPtr) { ++self->metrics; });
  builder.Method(plat::kURLSessionDidCompleteWithError,
                 [](MetricsDelegate* self, SessionPtr, TaskPtr, std::optional<NetError>) { ++self->completions; });
}
class MetricsDelegateChild : public MetricsDelegate {
  PLAT_OBJECT(MetricsDelegateChild)
  MetricsDelegateChild() = default;
};
PLAT_DEFINE_CLASS(MetricsDelegateChild, MetricsDelegate) {}

Response Serve(const Request& req) {
  Response r;
  r.status = req.path == "/missing" ? 404 : 200;
  r.body = "body:" + req.path + ":" + req.body;
  return r;
}

class URLSessionCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The platform's own version offers every factory (the URL forms from
    // 13, upload resume data from 17); the replacements are made at the
    // first install.
    std::string error;
    ca_ = tarvo_test::TestCA::Create(&error).release();
    ASSERT_NE(ca_, nullptr) << error;
    cert_ = new tarvo_test::ServerCertificate();
    ASSERT_TRUE(ca_->IssueServerCertificate({"collector.example", "uploads.example"}, cert_, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete ca_;
  }

  void SetUp() override {
    plat::ClearTrustedCAFiles();
    ASSERT_TRUE(plat::AddTrustedCAFile(ca_->ca_cert_path()));
    server_ = std::make_unique<HttpsTestServer>(cert_->cert_pem, cert_->key_pem, Serve);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    plat::MapHost("collector.example", 443, "127.0.0.1", server_->port());
    plat::MapHost("uploads.example", 443, "127.0.0.1", server_->port());
    hub_ = std::make_shared<RecordingTelemetry>();
    hub_->setActivityData(&activity_);
    hub_->initTelemetry(std::nullopt);
    options_ = TVKOptions::options();
    options_->setEnable(true);
    options_->setEndpoint("https://collector.example");
    SetConfig(R"({"collectors": [{"name": "network", "enable": true}]})");
    service_ = std::static_pointer_cast<TVKCaptureURLSessionService>(
        TVKCaptureURLSessionService::captureService(options_, hub_));
    service_->install(Module(true));
    ASSERT_TRUE(service_->isInstalled());
  }
  void TearDown() override {
    plat::ClearHostMappings();
    plat::ClearTrustedCAFiles();
  }

  static std::shared_ptr<const TVKModuleConfig> Module(bool enable) {
    return TVKModuleConfig::moduleWithVynConfig(plat::Value::MakeObject({{"name", "network"}, {"enable", enable}}));
  }
  void SetConfig(const std::string& app_json) {
    std::optional<plat::Value> dict = plat::Value::ParseJson(app_json);
    ASSERT_TRUE(dict) << app_json;
    options_->setRemoteConfig(TVKRemoteConfig::config(&*dict));
  }
  std::string Base() const { return "https://localhost:" + std::to_string(server_->port()); }
  URLRequest Req(const std::string& url, const std::string& method = "GET") const {
    URLRequest r(*URL::URLWithString(url));
    r.setHTTPMethod(method);
    return r;
  }
  static URLSessionConfiguration Config() { return URLSessionConfiguration::ephemeralSessionConfiguration(); }
  static SessionPtr DelegateSession(std::shared_ptr<plat::Object> delegate) {
    return URLSession::sessionWithConfiguration(Config(), std::move(delegate), plat::Executor());
  }
  // Waits for `n` events in total and answers them.
  std::vector<Recorded> WaitEvents(size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return hub_->count() >= n; })) << "events: " << hub_->count();
    return hub_->recorded();
  }

  static tarvo_test::TestCA* ca_;
  static tarvo_test::ServerCertificate* cert_;
  std::unique_ptr<HttpsTestServer> server_;
  TVKActivityData activity_;
  std::shared_ptr<RecordingTelemetry> hub_;
  std::shared_ptr<TVKOptions> options_;
  std::shared_ptr<TVKCaptureURLSessionService> service_;
};
tarvo_test::TestCA* URLSessionCaptureTest::ca_ = nullptr;
tarvo_test::ServerCertificate* URLSessionCaptureTest::cert_ = nullptr;

using DataHandler = plat::DataTaskCompletionHandler;
using DownloadHandler = plat::DownloadTaskCompletionHandler;

// Every way a host makes a task, each giving one event with the request's
// facts, phase durations from the metrics and the outcome.
TEST_F(URLSessionCaptureTest, EveryKindOfTaskGivesOneResourceEvent) {
  const std::string upload_file = ::testing::TempDir() + "/capture-upload.txt";
  ASSERT_TRUE(plat::file::WriteFileAtomically(upload_file, "file-body", 0600).ok());
  auto plain = URLSession::sessionWithConfiguration(Config());
  auto nil_delegate = DelegateSession(nullptr);
  auto host_delegate = std::make_shared<PartialDelegate>();
  host_delegate->hub = hub_;
  auto with_delegate = DelegateSession(host_delegate);

  // Each case makes and resumes one task; `done` is set when the host saw
  // its completion (or left to the event count for delegate-only tasks).
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    int status;
    std::function<void(const std::string& url, std::promise<void>* done)> run;
  };
  auto data_done = [](std::promise<void>* done) {
    return [done](const std::optional<Data>&, const std::optional<HTTPURLResponse>&, const std::optional<NetError>&) {
      done->set_value();
    };
  };
  auto download_done = [](std::promise<void>* done) {
    return [done](const std::optional<URL>& location, const std::optional<HTTPURLResponse>&,
                  const std::optional<NetError>&) {
      EXPECT_TRUE(location);
      done->set_value();
    };
  };
  std::vector<Case> cases = {
      {"data task with handler", "GET", "/data", 200,
       [&](const std::string& url, std::promise<void>* d) {
         plain->dataTaskWithRequest(Req(url), data_done(d))->resume();
       }},
      {"data task by URL with handler", "GET", "/by-url", 200,
       [&](const std::string& url, std::promise<void>* d) {
         plain->dataTaskWithURL(*URL::URLWithString(url), data_done(d))->resume();
       }},
      {"404 counts as success", "GET", "/missing", 404,
       [&](const std::string& url, std::promise<void>* d) {
         plain->dataTaskWithRequest(Req(url), data_done(d))->resume();
       }},
      {"task on a session without handler or delegate", "GET", "/bare", 200,
       [&](const std::string& url, std::promise<void>*) { plain->dataTaskWithRequest(Req(url))->resume(); }},
      {"task on a session made with a nil delegate", "GET", "/nil-delegate", 200,
       [&](const std::string& url, std::promise<void>*) { nil_delegate->dataTaskWithRequest(Req(url))->resume(); }},
      {"task on a host delegate", "GET", "/delegate", 200,
       [&](const std::string& url, std::promise<void>*) { with_delegate->dataTaskWithRequest(Req(url))->resume(); }},
      {"download with handler", "GET", "/download", 200,
       [&](const std::string& url, std::promise<void>* d) {
         plain->downloadTaskWithRequest(Req(url), download_done(d))->resume();
       }},
      {"download by URL on a delegate", "GET", "/download-delegate", 200,
       [&](const std::string& url, std::promise<void>*) {
         nil_delegate->downloadTaskWithURL(*URL::URLWithString(url))->resume();
       }},
      {"download from resume data", "GET", "/resumed", 200,
       [&](const std::string& url, std::promise<void>* d) {
         plain->downloadTaskWithResumeData(plat::DownloadResumeDataForURL(*URL::URLWithString(url)), download_done(d))
             ->resume();
       }},
      {"upload from bytes", "POST", "/upload-data", 200,
       [&](const std::string& url, std::promise<void>* d) {
         plain->uploadTaskWithRequest(Req(url, "POST"), "bytes", data_done(d))->resume();
       }},
      {"upload from a file on a delegate", "PUT", "/upload-file", 200,
       [&](const std::string& url, std::promise<void>*) {
         with_delegate->uploadTaskWithRequestFromFile(Req(url, "PUT"), *URL::URLWithString("file://" + upload_file))
             ->resume();
       }},
      {"upload from a stream", "POST", "/upload-stream", 200,
       [&](const std::string& url, std::promise<void>*) {
         URLRequest r = Req(url, "POST");
         auto sent = std::make_shared<bool>(false);
         r.setHTTPBodyStream([sent]() -> Data {
           if (*sent) return {};
           *sent = true;
           return "streamed";
         });
         nil_delegate->uploadTaskWithStreamedRequest(r)->resume();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = hub_->count();
    std::promise<void> done;
    c.run(Base() + c.path, &done);
    std::vector<Recorded> events = WaitEvents(before + 1);
    ASSERT_EQ(events.size(), before + 1);
    const Recorded& e = events.back();
    EXPECT_EQ(e.name, "Resouce: " + c.method + " " + c.path);
    auto a = e.attributes;
    // The start attributes come first, in their order (the hub's common
    // attributes follow the event's own).
    ASSERT_GE(e.keys.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(e.keys.begin(), e.keys.begin() + 6),
              (std::vector<std::string>{"event_type", "resource.url", "resource.name", "resource.domain",
                                        "resource.method", "resource.type"}));
    EXPECT_EQ(a["event_type"], "resource");
    EXPECT_EQ(a["resource.url"], Base() + c.path);
    EXPECT_EQ(a["resource.name"], c.path);
    EXPECT_EQ(a["resource.domain"], "localhost");
    EXPECT_EQ(a["resource.method"], c.method);
    EXPECT_EQ(a["resource.type"], "api");
    EXPECT_EQ(a["resource.success"], "1");
    EXPECT_EQ(a["resource.status_code"], std::to_string(c.status));
    EXPECT_FALSE(a.count("resource.message"));
    for (const char* key : {"resource.duration", "resource.dns_duration", "resource.connect_duration",
                            "resource.ssl_duration", "resource.download_duration", "resource.first_byte_duration",
                            "resource.size", "resource.status_code"}) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(e.integers.count(key));
      EXPECT_GE(std::stoll(a[key]), 0);
    }
    const long long total = std::stoll(a["resource.duration"]);
    EXPECT_LE(std::stoll(a["resource.first_byte_duration"]), total);
    EXPECT_LE(std::stoll(a["resource.download_duration"]), total);
    EXPECT_LE(std::stoll(a["resource.ssl_duration"]), total);
    EXPECT_GT(std::stoll(a["resource.size"]), 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return host_delegate->completions.load() == 2; }));
  // The pipeline goes idle again: every task leaves the in-flight list (a
  // task leaves it on its transfer thread just after its event is recorded).
  EXPECT_TRUE(WaitUntil([&] { return !service_->pipeline()->isProcessingData(); }));
}

TEST_F(URLSessionCaptureTest, RefusedConnectionRecordsTheError) {
  auto session = URLSession::sessionWithConfiguration(Config());
  // A port nobody listens on: the server's, once stopped.
  const std::string url = Base() + "/refused";
  server_->Stop();
  std::promise<std::optional<NetError>> seen;
  session->dataTaskWithRequest(Req(url), [&](const std::optional<Data>&, const std::optional<HTTPURLResponse>&,
                                             const std::optional<NetError>& error) { seen.set_value(error); })
      ->resume();
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(tarvo_test::kSanityWait), std::future_status::ready);
  std::optional<NetError> error = future.get();
  ASSERT_TRUE(error);
  auto events = WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attributes["resource.success"], "0");
  EXPECT_EQ(events[0].attributes["resource.status_code"], "-1");
  EXPECT_EQ(events[0].attributes["resource.message"], error->description);
}

// A traced request's event gets its own attributes step by step, each key
// once and in this order: the start, the trace, the phases from the metrics,
// the outcome (with an error, its message between the success flag and the
// status).
TEST_F(URLSessionCaptureTest, ResourceAttributesComeInTheOrderOfTheirSteps) {
  SetConfig(R"({"collectors": [{"name": "network", "enable": true}],
      "tracing": {"enable": true, "rules": [{"enable": true, "match": "localhost", "match_exp": "equals",
                                             "sampling": 100, "protocols": ["w3c", "sw8"]}]}})");
  const std::vector<std::string> start = {"event_type",      "resource.url",    "resource.name",
                                          "resource.domain", "resource.method", "resource.type",
                                          "resource.trace_id", "resource.trace_data"};
  const std::vector<std::string> phases = {"resource.duration",          "resource.dns_duration",
                                           "resource.connect_duration",  "resource.ssl_duration",
                                           "resource.download_duration", "resource.first_byte_duration",
                                           "resource.size"};
  auto join = [](std::vector<std::string> keys, const std::vector<std::string>& more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  struct Case {
    const char* name;
    bool refused;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"answered", false, join(join(start, phases), {"resource.success", "resource.status_code"})},
      {"refused", true,
       join(join(start, phases), {"resource.success", "resource.message", "resource.status_code"})},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.refused) server_->Stop();  // its port: nobody listens there now
    auto session = URLSession::sessionWithConfiguration(Config());
    EXPECT_EQ(session->SendSynchronous(Req(Base() + "/steps")).error.has_value(), c.refused);
    std::vector<Recorded> events = WaitEvents(i + 1);
    ASSERT_EQ(events.size(), i + 1);
    // The event's own keys; the hub's common attributes follow them.
    std::vector<std::string> own;
    for (const std::string& key : events.back().keys) {
      if (key == "event_type" || key.rfind("resource.", 0) == 0) own.push_back(key);
    }
    ASSERT_EQ(own, c.keys);
    EXPECT_TRUE(std::equal(c.keys.begin(), c.keys.end(), events.back().keys.begin()))
        << "the event's own attributes come first";
  }
}

// A step that finds one of its keys on the open event already (the metrics
// told twice, or a key someone else set first) replaces the value where it
// is: each key stays once, in its first place, with the last value. A key of
// another name is left alone, also one as long as a step's key and ending in
// the same letter.
TEST_F(URLSessionCaptureTest, AStepReplacesAKeyTheEventHasInPlace) {
  auto session = URLSession::sessionWithConfiguration(Config());
  auto task = session->dataTaskWithRequest(Req(Base() + "/again"));
  std::shared_ptr<VynEvent> event = TVKCaptureResourcePipeline::getAssociatedSpanForTest(*task);
  ASSERT_TRUE(event);
  event->setAttribute("resource.size", int32_t{1});         // the metrics step's
  event->setAttribute("resource.xize", int32_t{2});         // nobody's: as long, same last letter
  event->setAttribute("resource.status_code", int32_t{3});  // the outcome step's
  const std::shared_ptr<TVKCaptureResourcePipeline>& pipeline = service_->sessionPipeline()->resourcePipeline();
  for (int64_t body : {10, 20}) {
    plat::URLSessionTaskMetrics metrics;
    metrics.transactionMetrics.emplace_back().countOfResponseBodyBytesReceived = body;
    pipeline->onReceivedMetrics(&metrics, task);
  }
  task->cancel();  // the outcome (and empty metrics, which leave the record as it is)
  std::vector<Recorded> events = WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  Recorded& e = events[0];
  std::vector<std::string> own;
  for (const std::string& key : e.keys) {
    if (key == "event_type" || key.rfind("resource.", 0) == 0) own.push_back(key);
  }
  // The start's six, the three set from outside where they were set, the
  // other six phases, then the outcome's success and message.
  const std::vector<std::string> want = {
      "event_type",           "resource.url",          "resource.name",
      "resource.domain",      "resource.method",       "resource.type",
      "resource.size",        "resource.xize",         "resource.status_code",
      "resource.duration",    "resource.dns_duration", "resource.connect_duration",
      "resource.ssl_duration", "resource.download_duration", "resource.first_byte_duration",
      "resource.success",     "resource.message"};
  EXPECT_EQ(own, want);
  EXPECT_EQ(e.attributes["resource.size"], "20");
  EXPECT_EQ(e.attributes["resource.xize"], "2");
  EXPECT_EQ(e.attributes["resource.status_code"], "-1");
}

// The host's completion handler runs first and sees the data unchanged;
// the event ends after it returned.
TEST_F(URLSessionCaptureTest, HostHandlerRunsFirstWithUnchangedData) {
  auto session = URLSession::sessionWithConfiguration(Config());
  std::promise<void> done;
  size_t events_in_handler = 99;
  std::optional<Data> data_in_handler;
  session
      ->dataTaskWithRequest(Req(Base() + "/first"),
                            [&](const std::optional<Data>& data, const std::optional<HTTPURLResponse>& response,
                                const std::optional<NetError>& error) {
                              EXPECT_FALSE(error);
                              EXPECT_EQ(response->statusCode(), 200);
                              data_in_handler = data;
                              events_in_handler = hub_->count();
                              done.set_value();
                            })
      ->resume();
  ASSERT_EQ(done.get_future().wait_for(tarvo_test::kSanityWait), std::future_status::ready);
  EXPECT_EQ(events_in_handler, 0u);
  EXPECT_EQ(data_in_handler, "body:/first:");
  EXPECT_EQ(WaitEvents(1).size(), 1u);
}

// With delegates, capture runs before the host's code; a host delegate with
// only some callbacks still gets its own, and capture still gets the
// metrics; an inherited callback is hooked on the class that implements
// it, once.
TEST_F(URLSessionCaptureTest, DelegateCallbacksSeeCaptureFirst) {
  auto partial = std::make_shared<PartialDelegate>();
  partial->hub = hub_;
  auto session = DelegateSession(partial);
  session->dataTaskWithRequest(Req(Base() + "/partial"))->resume();
  ASSERT_TRUE(WaitUntil([&] { return partial->completions.load() == 1; }));
  EXPECT_EQ(partial->events_seen_at_completion.load(), 1) << "the event ended before the host's callback";
  auto events = hub_->recorded();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].attributes.count("resource.connect_duration")) << "metrics reached capture";
  EXPECT_TRUE(PartialDelegate::StaticClass()->ImplementsItself(plat::Selector(plat::kURLSessionDidFinishCollectingMetrics)))
      << "a no-op was added for the missing callback";

  // A subclass inherits the hooked callbacks; its host code runs once per
  // callback, capture once per task.
  auto child = std::make_shared<MetricsDelegateChild>();
  auto parent_session = DelegateSession(std::make_shared<MetricsDelegate>());
  auto child_session = DelegateSession(child);
  child_session->dataTaskWithRequest(Req(Base() + "/child"))->resume();
  ASSERT_TRUE(WaitUntil([&] { return child->completions.load() == 1; }));
  EXPECT_EQ(child->metrics.load(), 1);
  EXPECT_FALSE(MetricsDelegateChild::StaticClass()->ImplementsItself(
      plat::Selector(plat::kURLSessionDidFinishCollectingMetrics)));
  events = WaitEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "Resouce: GET /child");
  EXPECT_TRUE(events[1].attributes.count("resource.dns_duration"));

  // A bare root object as delegate: nothing is added to the root class (every
  // object would answer it), and the task still ends its event.
  auto bare = DelegateSession(std::make_shared<plat::Object>());
  bare->dataTaskWithRequest(Req(Base() + "/bare-delegate"))->resume();
  events = WaitEvents(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].name, "Resouce: GET /bare-delegate");
  EXPECT_FALSE(plat::Object::StaticClass()->ImplementsItself(plat::Selector(plat::kURLSessionDidCompleteWithError)));
}

// Trace headers: a matching rule puts the headers of its protocols on the
// request the server receives ("tracecontext", the configuration's default
// name, is the W3C trace context as "w3c" is), and the event's trace id is
// the one the headers carry.
TEST_F(URLSessionCaptureTest, MatchingTracingRuleInjectsHeaders) {
  struct Case {
    const char* protocols;
    bool traceparent;
    bool sw8;
  };
  const Case cases[] = {
      {R"(["w3c", "sw8"])", true, true},
      {R"(["tracecontext"])", true, false},
      {R"(["sw8", "zipkin"])", false, true},
  };
  auto session = URLSession::sessionWithConfiguration(Config());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.protocols);
    SetConfig(std::string(R"({"collectors": [{"name": "network", "enable": true}],
        "tracing": {"enable": true, "rules": [{"enable": true, "match": "localhost", "match_exp": "equals",
                                               "sampling": 100, "protocols": )") + c.protocols + "}]}}");
    ASSERT_FALSE(session->SendSynchronous(Req(Base() + "/traced")).error);
    auto events = WaitEvents(i + 1);
    ASSERT_EQ(events.size(), i + 1);
    const Recorded& event = events.back();
    std::vector<Request> received = server_->ReceivedRequests();
    ASSERT_EQ(received.size(), i + 1);
    const std::string traceparent = received.back().Header("traceparent");
    const std::string sw8 = received.back().Header("sw8");
    EXPECT_EQ(!traceparent.empty(), c.traceparent);
    EXPECT_EQ(!sw8.empty(), c.sw8);
    if (c.traceparent) {
      EXPECT_EQ(traceparent.substr(3, 32), event.trace_id);
    }
    EXPECT_EQ(event.attributes.at("resource.trace_id"), event.trace_id);
    std::optional<plat::Value> data = plat::Value::ParseJson(event.attributes.at("resource.trace_data"));
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["headers"]["traceparent"].AsString(), traceparent);
    EXPECT_EQ((*data)["headers"]["sw8"].AsString(), sw8);
    EXPECT_TRUE((*data)["headers"].Find("tracestate"));
    EXPECT_EQ((*data)["sampled"].AsString(), "true");
    EXPECT_EQ((*data)["sample"].AsInt(), 100);
  }
}

// The tracing rules stay readable through the whole match even when a log
// line of it reaches a host's sink that installs a new configuration and
// makes a request on the same thread (which reads the configuration anew):
// the later rules are still matched, and the request is traced by them.
TEST_F(URLSessionCaptureTest, ARequestMadeFromALogLineOfTheRuleMatchLeavesTheRulesReadable) {
  const std::string config = R"({"collectors": [{"name": "network", "enable": true}],
      "tracing": {"enable": true, "rules": [
        {"enable": true, "match": "elsewhere.example", "match_exp": "equals", "sampling": 100, "protocols": ["w3c"]},
        {"enable": true, "match": "localhost", "match_exp": "equals", "sampling": 100, "protocols": ["w3c"]}]}})";
  SetConfig(config);
  auto session = URLSession::sessionWithConfiguration(Config());
  std::atomic<bool> reentered{false};
  TaskPtr from_sink;
  tarvo_test::LogCapture capture;  // the threshold at verbose, restored at the end
  plat::SetLogSink([&](plat::LogLevel, const std::string& line) {
    if (line.find("tracing rule does not match") == std::string::npos || reentered.exchange(true)) return;
    std::thread([&] { SetConfig(config); }).join();
    // A task made here reads the new configuration on this thread.
    from_sink = session->dataTaskWithRequest(Req(Base() + "/from-the-sink"));
  });
  ASSERT_FALSE(session->SendSynchronous(Req(Base() + "/traced")).error);
  plat::SetLogSink(nullptr);
  ASSERT_TRUE(reentered);
  ASSERT_NE(from_sink, nullptr);
  std::vector<Request> received = server_->ReceivedRequests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.back().path, "/traced");
  EXPECT_FALSE(received.back().Header("traceparent").empty()) << "the second rule was not matched";
  from_sink->resume();
  EXPECT_EQ(WaitEvents(2).size(), 2u);
}

// The exact text of what a matching rule puts on the wire, for each
// protocol: the headers the server receives (a header the host set under the
// same name is replaced, other host headers stay) and the event's
// "resource.trace_data": its members in key order, the injected headers with
// the tracestate, and the span id. An application version that JSON has to
// escape is escaped; one that is not UTF-8 leaves the trace data out (the
// headers and the trace id stay). The tracestate follows a change of the
// application's version and of the system version.
TEST_F(URLSessionCaptureTest, TraceHeadersAndTraceDataHaveTheirExactText) {
  struct Case {
    const char* protocols;
    bool traceparent;
    bool sw8;
    std::string short_version;
    std::optional<std::string> version_json;  // the version text inside the trace data
    // The system version, when not the process's own. The bundle is set
    // again only when the version differs from the row before, so a row
    // that changes only this one shows the trace data follow the system.
    std::optional<plat::OperatingSystemVersion> system = std::nullopt;
  };
  const std::vector<Case> cases = {
      {R"(["w3c", "sw8"])", true, true, "1.2.3", "1.2.3 (45)"},
      {R"(["w3c", "sw8"])", true, true, "1.2.3", "1.2.3 (45)", plat::OperatingSystemVersion{17, 4, 1}},
      {R"(["tracecontext"])", true, false, "1.2.3", "1.2.3 (45)"},
      {R"(["sw8", "zipkin"])", false, true, "1.2.3", "1.2.3 (45)"},
      {R"(["w3c", "sw8"])", true, true, "2.0 \"" "\xce\xb2" "\"\\\t\x01", "2.0 \\\"" "\xce\xb2" "\\\"\\\\\\t\\u0001 (45)"},
      // A quote, or a backslash, is the one character to escape.
      {R"(["w3c", "sw8"])", true, true, "2.0 \"beta\"", "2.0 \\\"beta\\\" (45)"},
      {R"(["w3c", "sw8"])", true, true, "2.0\\beta", "2.0\\\\beta (45)"},
      {R"(["w3c", "sw8"])", true, true, "2.0\xff", std::nullopt},
  };
  auto session = URLSession::sessionWithConfiguration(Config());
  const std::string path = "/traced/a%20b";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.protocols) + " " + c.short_version + (c.system ? " on another system version" : ""));
    if (i == 0 || c.short_version != cases[i - 1].short_version) {
      plat::BundleInfo bundle;
      bundle.identifier = "com.example.shop";
      bundle.short_version = c.short_version;
      bundle.build = "45";
      plat::SetMainBundleInfo(bundle);
    }
    if (c.system) {
      plat::SetOperatingSystemVersion(*c.system);
    } else {
      plat::ResetOperatingSystemVersionForTesting();
    }
    SetConfig(std::string(R"({"collectors": [{"name": "network", "enable": true}],
        "tracing": {"enable": true, "rules": [{"enable": true, "match": "localhost", "match_exp": "equals",
                                               "sampling": 100, "protocols": )") + c.protocols + "}]}}");
    URLRequest request = Req(Base() + path + "?q=1");
    request.setValue("from-host", "traceparent");
    request.setValue("kept", "X-Host");
    ASSERT_FALSE(session->SendSynchronous(request).error);
    auto events = WaitEvents(i + 1);
    ASSERT_EQ(events.size(), i + 1);
    const Recorded& event = events.back();
    const Request received = server_->ReceivedRequests().back();

    const std::string version = c.short_version + " (45)";
    const std::string traceparent = "00-" + event.trace_id + "-" + event.span_id + "-01";
    const std::string sw8 = "1-" + TVKBase64Encode(event.trace_id) + "-" + TVKBase64Encode(event.span_id) + "-0-" +
                            TVKBase64Encode("com.example.shop") + "-" + TVKBase64Encode(version) + "-" +
                            TVKBase64Encode("/traced/a b") + "-" +
                            TVKBase64Encode("localhost:" + std::to_string(server_->port()));
    int traceparents = 0;
    for (const auto& [name, value] : received.headers) traceparents += name == "traceparent" ? 1 : 0;
    EXPECT_EQ(traceparents, 1);
    EXPECT_EQ(received.Header("traceparent"), c.traceparent ? traceparent : "from-host");
    EXPECT_EQ(received.Header("sw8"), c.sw8 ? sw8 : "");
    EXPECT_EQ(received.Header("X-Host"), "kept");
    EXPECT_EQ(event.attributes.at("resource.trace_id"), event.trace_id);
    if (!c.version_json) {
      EXPECT_FALSE(event.attributes.count("resource.trace_data"));
      continue;
    }
    std::string headers;
    if (c.sw8) headers += "\"sw8\":\"" + sw8 + "\",";
    if (c.traceparent) headers += "\"traceparent\":\"" + traceparent + "\",";
    EXPECT_EQ(event.attributes.at("resource.trace_data"),
              "{\"headers\":{" + headers + "\"tracestate\":\"tarvo_rum=iOS/" + plat::OperatingSystemVersionString() +
                  "/" + *c.version_json + "_NSURLSession\"},\"sample\":100,\"sampled\":\"true\",\"spanId\":\"" +
                  event.span_id + "\"}");
  }
  plat::ResetMainBundleInfoForTesting();
  plat::ResetOperatingSystemVersionForTesting();
}

TEST_F(URLSessionCaptureTest, TracingRulesThatDoNotApplyAddNothing) {
  struct Case {
    const char* name;
    std::string tracing;
  };
  const std::string rule_head = R"({"enable": true, "rules": [{"enable": true, "protocols": ["w3c", "sw8"], )";
  const std::vector<Case> cases = {
      {"another host", rule_head + R"("match": "elsewhere.example", "match_exp": "equals", "sampling": 100}]})"},
      {"not_equals the host", rule_head + R"("match": "localhost", "match_exp": "not_equals", "sampling": 100}]})"},
      {"sampling 0", rule_head + R"("match": "localhost", "match_exp": "equals", "sampling": 0}]})"},
      {"sampling missing", rule_head + R"("match": "localhost", "match_exp": "equals"}]})"},
      // A rule whose protocols name no header the agent writes sends none,
      // so the event records no trace.
      {"no known protocol", R"({"enable": true, "rules": [{"enable": true, "protocols": ["zipkin"],
                                "match": "localhost", "match_exp": "equals", "sampling": 100}]})"},
      {"tracing off", R"({"enable": false, "rules": [{"enable": true, "protocols": ["w3c"], "match": "localhost",
                          "sampling": 100}]})"},
  };
  auto session = URLSession::sessionWithConfiguration(Config());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    SetConfig(R"({"collectors": [{"name": "network", "enable": true}], "tracing": )" + cases[i].tracing + "}");
    ASSERT_FALSE(session->SendSynchronous(Req(Base() + "/untraced")).error);
    auto events = WaitEvents(i + 1);
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_FALSE(events.back().attributes.count("resource.trace_id"));
    EXPECT_FALSE(events.back().attributes.count("resource.trace_data"));
    Request last = server_->ReceivedRequests().back();
    EXPECT_FALSE(last.HasHeader("traceparent"));
    EXPECT_FALSE(last.HasHeader("sw8"));
  }
}

// The agent's own traffic (configuration pulls and uploads, to the endpoint
// host or to the upload address's host) makes no event; other paths of the
// endpoint host do.
TEST_F(URLSessionCaptureTest, AgentsOwnRequestsAreSkipped) {
  options_->setUploadAddress("uploads.example");
  auto session = URLSession::sessionWithConfiguration(Config());
  struct Case {
    std::string url;
    bool captured;
  };
  const std::vector<Case> cases = {
      {"https://collector.example/agentconfig", false},
      {"https://collector.example/rum/mobile/upload?x=1", false},
      {"https://uploads.example/rum/mobile/upload", false},
      {"https://collector.example/api/other", true},
      {"https://uploads.example/agentconfig-not", true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = session->SendSynchronous(Req(c.url, "POST"));
    ASSERT_FALSE(result.error) << result.error->ToString();
    if (c.captured) expected.push_back("Resouce: POST " + URL::URLWithString(c.url)->path());
  }
  // A last captured request: its event comes after every earlier one.
  ASSERT_FALSE(session->SendSynchronous(Req(Base() + "/sentinel", "POST")).error);
  expected.push_back("Resouce: POST /sentinel");
  auto events = WaitEvents(expected.size());
  std::vector<std::string> names;
  for (const Recorded& e : events) names.push_back(e.name);
  EXPECT_EQ(names, expected);
}

// Uninstalling with a request in flight: that request is still reported,
// later ones are not, and the deferred removal runs once the pipeline is
// idle.
TEST_F(URLSessionCaptureTest, UninstallWithARequestInFlight) {
  tarvo_test::LogCapture log;
  TVKLogger::setLevel(TVKLogger::kVerbose | TVKLogger::kDebug | TVKLogger::kInfo | TVKLogger::kWarn);
  auto session = URLSession::sessionWithConfiguration(Config());
  std::promise<void> first_done;
  auto in_flight = session->dataTaskWithRequest(
      Req(Base() + "/in-flight"),
      [&](const std::optional<Data>&, const std::optional<HTTPURLResponse>&, const std::optional<NetError>&) {
        first_done.set_value();
      });
  service_->uninstall(Module(false));
  EXPECT_TRUE(service_->isUninstalled());
  EXPECT_TRUE(service_->pipeline()->isProcessingData());
  EXPECT_EQ(log.Count("unswizzling urlsession"), 0u) << "removal waits for the request in flight";

  std::promise<void> later_done;
  auto later = session->dataTaskWithRequest(
      Req(Base() + "/later"),
      [&](const std::optional<Data>&, const std::optional<HTTPURLResponse>&, const std::optional<NetError>&) {
        later_done.set_value();
      });
  later->resume();
  ASSERT_EQ(later_done.get_future().wait_for(tarvo_test::kSanityWait), std::future_status::ready);
  in_flight->resume();
  ASSERT_EQ(first_done.get_future().wait_for(tarvo_test::kSanityWait), std::future_status::ready);
  auto events = WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Resouce: GET /in-flight");
  EXPECT_TRUE(WaitUntil([&] { return log.Count("unswizzling urlsession") == 1; }));
  EXPECT_FALSE(service_->pipeline()->isProcessingData());
  TVKLogger::setLevel(2);
}

// Off and on again (and a second service made and installed, as a new
// start would): each request is captured once, through one constructor
// replacement and one factory replacement.
TEST_F(URLSessionCaptureTest, SwitchingOffAndOnCapturesEachRequestOnce) {
  service_->uninstall(Module(false));
  service_->install(Module(true));
  auto second = TVKCaptureURLSessionService::captureService(options_, hub_);
  second->install(Module(true));
  second->uninstall(Module(false));
  second->install(Module(true));

  auto delegate = std::make_shared<PartialDelegate>();
  delegate->hub = hub_;
  auto delegate_session = DelegateSession(delegate);
  auto plain = URLSession::sessionWithConfiguration(Config());
  ASSERT_FALSE(plain->SendSynchronous(Req(Base() + "/once")).error);
  delegate_session->dataTaskWithRequest(Req(Base() + "/once-delegate"))->resume();
  ASSERT_TRUE(WaitUntil([&] { return delegate->completions.load() == 1; }));
  auto events = WaitEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "Resouce: GET /once");
  EXPECT_EQ(events[1].name, "Resouce: GET /once-delegate");
}

// A task started under one service and ended after a newer service was
// installed is reported once, by the pipeline that started it, and both
// pipelines end idle.
TEST_F(URLSessionCaptureTest, ATaskEndsWithThePipelineThatStartedIt) {
  auto session = URLSession::sessionWithConfiguration(Config());
  std::promise<void> done;
  auto task = session->dataTaskWithRequest(Req(Base() + "/across"),
                                           [&](const auto&, const auto&, const auto&) { done.set_value(); });
  EXPECT_TRUE(service_->pipeline()->isProcessingData());
  auto newer = TVKCaptureURLSessionService::captureService(options_, hub_);
  newer->install(Module(true));
  task->resume();
  ASSERT_EQ(done.get_future().wait_for(tarvo_test::kSanityWait), std::future_status::ready);
  auto events = WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Resouce: GET /across");
  EXPECT_EQ(events[0].attributes["resource.status_code"], "200");
  EXPECT_TRUE(WaitUntil([&] { return !service_->pipeline()->isProcessingData(); }));
  EXPECT_FALSE(newer->pipeline()->isProcessingData());
  newer->uninstall(Module(false));
}

// Threads that read the current pipeline while newer services are
// installed one after another see the pipeline of the install that was
// done when they began to read, or of a later one: never one it replaced.
// Once the last install is done, every thread sees its pipeline.
TEST_F(URLSessionCaptureTest, EveryThreadSeesThePipelineOfTheLastInstall) {
  constexpr int kReaders = 4;
  constexpr int kInstalls = 40;
  // Every service and pipeline is made before the readers start.
  std::vector<std::shared_ptr<TVKCaptureURLSessionService>> services{service_};
  std::vector<std::shared_ptr<TVKCaptureURLSessionPipeline>> pipelines{service_->sessionPipeline()};
  for (int i = 1; i <= kInstalls; ++i) {
    services.push_back(std::static_pointer_cast<TVKCaptureURLSessionService>(
        TVKCaptureURLSessionService::captureService(options_, hub_)));
    pipelines.push_back(services.back()->sessionPipeline());
  }
  const auto seen = tarvo_test::ReadsFollowPublishes(
      kReaders, kInstalls,
      [&](int i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        services[static_cast<size_t>(i)]->install(Module(true));
      },
      [&] {
        const auto current = TVKCaptureURLSessionService::currentPipeline();
        const auto at = std::find(pipelines.begin(), pipelines.end(), current);
        return at == pipelines.end() ? -1 : static_cast<int>(at - pipelines.begin());
      });
  EXPECT_EQ(seen.stale, 0);
  EXPECT_EQ(seen.last_missed, 0);
  for (int i = 1; i <= kInstalls; ++i) services[i]->uninstall(Module(false));
}

// Two tasks with equal requests are two in-flight entries: the pipeline
// stays busy until the second one ends.
TEST_F(URLSessionCaptureTest, InFlightEntriesAreKeptByIdentity) {
  auto session = URLSession::sessionWithConfiguration(Config());
  std::promise<void> a_done;
  std::promise<void> b_done;
  auto handler = [](std::promise<void>* p) {
    return [p](const std::optional<Data>&, const std::optional<HTTPURLResponse>&, const std::optional<NetError>&) {
      p->set_value();
    };
  };
  auto a = session->dataTaskWithRequest(Req(Base() + "/same"), handler(&a_done));
  auto b = session->dataTaskWithRequest(Req(Base() + "/same"), handler(&b_done));
  a->resume();
  ASSERT_EQ(a_done.get_future().wait_for(tarvo_test::kSanityWait), std::future_status::ready);
  WaitEvents(1);
  EXPECT_TRUE(service_->pipeline()->isProcessingData()) << "the second equal request is still in flight";
  b->resume();
  ASSERT_EQ(b_done.get_future().wait_for(tarvo_test::kSanityWait), std::future_status::ready);
  EXPECT_EQ(WaitEvents(2).size(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return !service_->pipeline()->isProcessingData(); }));
}

TEST_F(URLSessionCaptureTest, ServiceNameTypeAndRegistryRow) {
  EXPECT_EQ(service_->captureName(), "CaptureURLSession");
  EXPECT_EQ(service_->captureType(), "network");
  EXPECT_EQ(TVKCaptureURLSessionService::currentPipeline(), service_->sessionPipeline());
  TVKCaptureRegistry registry;
  registry.addCaptureServiceAutomatic(options_, hub_);
  EXPECT_TRUE(registry.captureService<TVKCaptureURLSessionService>("CaptureURLSession"));
}

// Factories the platform version does not offer are left unreplaced; the
// platform layer's own version (the default) offers every one. Checked in
// fresh processes, since replacements are made once per process.
TARVO_CHILD_ENTRY(InstallUnderOsVersion) {
  if (const char* major = std::getenv("NET_CAPTURE_OS_MAJOR")) plat::SetPlatformVersion({std::atoll(major), 0, 0});
  auto imp = [](const char* sel) { return URLSession::StaticClass()->OwnMethod(plat::Selector(sel))->imp; };
  const std::vector<const char*> selectors = {"dataTaskWithURL:", "dataTaskWithURL:completionHandler:",
                                              "dataTaskWithRequest:", "uploadTaskWithResumeData:",
                                              "uploadTaskWithResumeData:completionHandler:"};
  std::vector<plat::Imp> before;
  for (const char* sel : selectors) before.push_back(imp(sel));
  auto service = TVKCaptureURLSessionService::captureService(TVKOptions::options(), TVKTelemetry::telemetry());
  service->install(TVKModuleConfig::moduleWithVynConfig(plat::Value::MakeObject({{"name", "network"}, {"enable", true}})));
  // Exit status: one bit per replaced selector, in the order above.
  int replaced = 0;
  for (size_t i = 0; i < selectors.size(); ++i) replaced |= (imp(selectors[i]) != before[i]) << i;
  return replaced;
}

TEST(URLSessionCaptureOsTest, FactoriesFollowTheOsVersion) {
  struct Case {
    int major;
    int replaced;  // bits: dataTaskWithURL x2, dataTaskWithRequest, uploadTaskWithResumeData x2
  };
  // major 0: the platform's own version, whatever the kernel's release.
  for (const Case& c : {Case{0, 0b11111}, Case{12, 0b00100}, Case{16, 0b00111}, Case{17, 0b11111}}) {
    SCOPED_TRACE(c.major);
    std::vector<std::string> env;
    if (c.major != 0) env.push_back("NET_CAPTURE_OS_MAJOR=" + std::to_string(c.major));
    int status = tarvo_test::RunChildEntry("InstallUnderOsVersion", env);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.replaced);
  }
}

// A session made before capture was ever installed has no delegate of
// capture's: its tasks without handler still end their events (the layer
// tells every task of its end). Run in a fresh process, where no session
// constructor was replaced yet.
TARVO_CHILD_ENTRY(SessionMadeBeforeInstall) {
  std::string error;
  auto ca = tarvo_test::TestCA::Create(&error);
  tarvo_test::ServerCertificate cert;
  if (!ca || !ca->IssueServerCertificate({}, &cert, &error)) return 10;
  plat::AddTrustedCAFile(ca->ca_cert_path());
  HttpsTestServer server(cert.cert_pem, cert.key_pem, Serve);
  if (!server.Start(&error)) return 11;
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration());

  // Process-lifetime objects, as in the agent: the transfer thread may
  // still be telling the service that the pipeline turned idle when this
  // entry returns.
  static TVKActivityData activity;
  auto hub = std::make_shared<RecordingTelemetry>();
  hub->setActivityData(&activity);
  hub->initTelemetry(std::nullopt);
  auto options = TVKOptions::options();
  options->setEnable(true);
  static std::shared_ptr<TVKCaptureBase>* const service_holder =
      new std::shared_ptr<TVKCaptureBase>(TVKCaptureURLSessionService::captureService(options, hub));
  const std::shared_ptr<TVKCaptureBase>& service = *service_holder;
  service->install(TVKModuleConfig::moduleWithVynConfig(plat::Value::MakeObject({{"name", "network"}, {"enable", true}})));

  session->dataTaskWithRequest(URLRequest(*URL::URLWithString(server.BaseURL() + "/before")))->resume();
  if (!WaitUntil([&] { return hub->count() == 1; })) return 12;
  Recorded e = hub->recorded()[0];
  if (e.name != "Resouce: GET /before" || e.attributes["resource.status_code"] != "200" ||
      e.attributes["resource.success"] != "1" || !e.integers.count("resource.duration")) {
    return 13;
  }
  return WaitUntil([&] { return !service->pipeline()->isProcessingData(); }) ? 0 : 14;
}

TEST(URLSessionCaptureOsTest, TasksOfASessionMadeBeforeInstallStillEnd) {
  int status = tarvo_test::RunChildEntry("SessionMadeBeforeInstall");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// URL connections.

// A connection delegate that implements only the finish callback.
class FinishOnlyDelegate : public plat::URLConnectionDataDelegate {
  PLAT_OBJECT(FinishOnlyDelegate)
  FinishOnlyDelegate() = default;
  std::shared_ptr<RecordingTelemetry> hub;
  std::atomic<int> finished{0};
  std::atomic<int> events_seen_at_finish{-1};
};
PLAT_DEFINE_CLASS(FinishOnlyDelegate, plat::URLConnectionDataDelegate) {
  builder.Method(plat::kURLConnectionDidFinishLoading, [](FinishOnlyDelegate* self, std::shared_ptr<plat::URLConnection>) {
    self->events_seen_at_finish = static_cast<int>(self->hub->count());
    ++self->finished;
  });
}

class URLConnectionCaptureTest : public URLSessionCaptureTest {
 protected:
  void SetUp() override {
    URLSessionCaptureTest::SetUp();
    connection_service_ = std::static_pointer_cast<TVKCaptureURLConnectionService>(
        TVKCaptureURLConnectionService::captureService(options_, hub_));
    connection_service_->install(Module(true));
    ASSERT_TRUE(connection_service_->isInstalled());
  }
  std::shared_ptr<TVKCaptureURLConnectionService> connection_service_;
};

// Each delegate callback a connection gets is logged where capture sees it:
// by the delegate that stands in for a missing one, and by capture's step
// before a host delegate's own code.
TEST_F(URLConnectionCaptureTest, EachDelegateCallbackIsLoggedWhereCaptureSeesIt) {
  using plat::URLConnection;
  auto finish_only = std::make_shared<FinishOnlyDelegate>();
  finish_only->hub = hub_;
  struct Case {
    const char* name;
    std::shared_ptr<plat::Object> delegate;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"substitute delegate", nullptr,
       {"[CaptureURLConnection] [DataDelegate] <didReceiveResponse>", "[CaptureURLConnection] [DataDelegate] <didReceiveData>",
        "[CaptureURLConnection] [DataDelegate] <connectionDidFinishLoading>",
        "[CaptureURLConnection] [CaptureHandler] <onDidReceiveResponse>",
        "[CaptureURLConnection] [CaptureHandler] <onDidReceiveData>",
        "[CaptureURLConnection] [CaptureHandler] <onDidFinishLoading>"}},
      {"host delegate", finish_only,
       {"[CaptureURLConnection] [CaptureHandler] <onDidReceiveResponse>",
        "[CaptureURLConnection] [CaptureHandler] <onDidReceiveData>",
        "[CaptureURLConnection] [CaptureHandler] <onDidFinishLoading>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tvk_capture_test::VerboseLogging verbose;
    tarvo_test::LogCapture log;
    const size_t before = hub_->count();
    auto connection = URLConnection::connectionWithRequest(Req(Base() + "/logged"), c.delegate);
    WaitEvents(before + 1);
    // The end lines come after the event was recorded, on the connection's
    // thread: wait for them.
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(WaitUntil([&] { return log.Count(line + ".<request#") == 2; }))
          << line << " (start and end): " << log.Count(line + ".<request#");
    }

  }
}

TEST_F(URLConnectionCaptureTest, EveryWayOfSendingGivesOneResourceEvent) {
  using plat::URLConnection;
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string success;
    std::string status;
    std::function<void(const std::string& url)> run;
  };
  auto finish_only = std::make_shared<FinishOnlyDelegate>();
  finish_only->hub = hub_;
  std::vector<std::shared_ptr<URLConnection>> keep;
  const std::vector<Case> cases = {
      {"synchronous", "GET", "/sync", "1", "200",
       [&](const std::string& url) {
         std::optional<HTTPURLResponse> response;
         std::optional<Data> data = URLConnection::sendSynchronousRequest(Req(url), &response, nullptr);
         EXPECT_EQ(data, "body:/sync:");
         EXPECT_EQ(response->statusCode(), 200);
       }},
      {"synchronous 404 with a body", "POST", "/missing", "1", "404",
       [&](const std::string& url) {
         URLRequest r = Req(url, "POST");
         r.setHTTPBody("abc");
         URLConnection::sendSynchronousRequest(r, nullptr, nullptr);
       }},
      {"asynchronous with handler", "GET", "/async", "1", "200",
       [&](const std::string& url) {
         URLConnection::sendAsynchronousRequest(
             Req(url), plat::Executor(),
             [](const std::optional<HTTPURLResponse>& r, const std::optional<Data>& d, const std::optional<NetError>&) {
               EXPECT_EQ(r->statusCode(), 200);
               EXPECT_EQ(d, "body:/async:");
             });
       }},
      {"asynchronous without handler", "GET", "/async-nil", "1", "200",
       [&](const std::string& url) { URLConnection::sendAsynchronousRequest(Req(url), plat::Executor(), nullptr); }},
      {"delegate with only the finish callback", "GET", "/delegate", "1", "200",
       [&](const std::string& url) { keep.push_back(URLConnection::alloc()->initWithRequest(Req(url), finish_only)); }},
      {"no delegate", "GET", "/no-delegate", "1", "200",
       [&](const std::string& url) { keep.push_back(URLConnection::connectionWithRequest(Req(url), nullptr)); }},
      {"started later", "GET", "/later", "1", "200",
       [&](const std::string& url) {
         auto c = URLConnection::alloc()->initWithRequest(Req(url), nullptr, false);
         c->start();
         c->start();
         keep.push_back(c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = hub_->count();
    c.run(Base() + c.path);
    auto events = WaitEvents(before + 1);
    ASSERT_EQ(events.size(), before + 1);
    auto a = events.back().attributes;
    EXPECT_EQ(events.back().name, "Resouce: " + c.method + " " + c.path);
    EXPECT_EQ(a["resource.url"], Base() + c.path);
    EXPECT_EQ(a["resource.domain"], "localhost");
    EXPECT_EQ(a["resource.type"], "api");
    EXPECT_EQ(a["resource.success"], c.success);
    EXPECT_EQ(a["resource.status_code"], c.status);
    ASSERT_TRUE(events.back().integers.count("resource.duration"));
    EXPECT_GE(std::stoll(a["resource.duration"]), 0);
    EXPECT_EQ(std::stoll(a["resource.size"]), static_cast<long long>(("body:" + c.path + ":").size() +
                                                                      (c.method == "POST" ? 3 : 0)))
        << "the body bytes";
  }
  EXPECT_TRUE(WaitUntil([&] { return finish_only->finished.load() == 1; }));
  EXPECT_EQ(finish_only->events_seen_at_finish.load(), 5) << "capture ended the event before the host's callback";
  EXPECT_TRUE(FinishOnlyDelegate::StaticClass()->ImplementsItself(plat::Selector(plat::kURLConnectionDidReceiveData)));
  EXPECT_TRUE(WaitUntil([&] { return !connection_service_->pipeline()->isProcessingData(); }));

  // A refused connection, on the delegate path and the synchronous one.
  server_->Stop();
  URLConnection::sendSynchronousRequest(Req(Base() + "/refused"), nullptr, nullptr);
  auto events = WaitEvents(cases.size() + 1);
  EXPECT_EQ(events.back().attributes["resource.success"], "0");
  EXPECT_EQ(events.back().attributes["resource.status_code"], "-1");
  EXPECT_FALSE(events.back().attributes["resource.message"].empty());
}

// A cancelled connection ends its event; the pipeline turns idle.
TEST_F(URLConnectionCaptureTest, CancelledConnectionEndsItsEvent) {
  auto c = plat::URLConnection::alloc()->initWithRequest(Req(Base() + "/cancelled"), nullptr, false);
  c->start();
  c->cancel();
  auto events = WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attributes["resource.success"], "0");
  EXPECT_EQ(events[0].attributes["resource.message"], NetError::Make(plat::kURLErrorCancelled).description);
  EXPECT_FALSE(connection_service_->pipeline()->isProcessingData());
}

// A connection started under one service and cancelled after a newer
// service was installed is reported once, by the pipeline that started it,
// and both pipelines end idle.
TEST_F(URLConnectionCaptureTest, AConnectionCancelledUnderANewerServiceEndsWhereItStarted) {
  auto c = plat::URLConnection::alloc()->initWithRequest(Req(Base() + "/across"), nullptr, false);
  c->start();
  EXPECT_TRUE(connection_service_->pipeline()->isProcessingData());
  auto newer = TVKCaptureURLConnectionService::captureService(options_, hub_);
  newer->install(Module(true));
  c->cancel();
  auto events = WaitEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Resouce: GET /across");
  EXPECT_EQ(events[0].attributes["resource.message"], NetError::Make(plat::kURLErrorCancelled).description);
  EXPECT_TRUE(WaitUntil([&] { return !connection_service_->pipeline()->isProcessingData(); }));
  EXPECT_FALSE(newer->pipeline()->isProcessingData());
  newer->uninstall(Module(false));
}

// Connections never carry trace headers, whatever the rules say: on every
// way of sending, the server sees none, the event records no trace, and
// nothing is logged at the host's default threshold (warnings), since the
// request went out as designed.
TEST_F(URLConnectionCaptureTest, ConnectionRequestsGetNoTraceHeaders) {
  using plat::URLConnection;
  SetConfig(R"({"collectors": [{"name": "network", "enable": true}],
      "tracing": {"enable": true, "rules": [{"enable": true, "match": "localhost", "match_exp": "equals",
                                             "sampling": 100, "protocols": ["w3c", "sw8"]}]}})");
  std::vector<std::shared_ptr<URLConnection>> keep;
  struct Case {
    const char* path;
    std::function<void(const URLRequest&)> send;
  };
  const Case cases[] = {
      {"/legacy-sync", [](const URLRequest& r) { URLConnection::sendSynchronousRequest(r, nullptr, nullptr); }},
      {"/legacy-async", [](const URLRequest& r) { URLConnection::sendAsynchronousRequest(r, plat::Executor(), nullptr); }},
      {"/legacy-delegate", [&](const URLRequest& r) { keep.push_back(URLConnection::connectionWithRequest(r, nullptr)); }},
      {"/legacy-started-later",
       [&](const URLRequest& r) {
         auto c = URLConnection::alloc()->initWithRequest(r, nullptr, false);
         c->start();
         keep.push_back(c);
       }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    tarvo_test::LogCapture warnings(plat::LogLevel::kWarn);
    cases[i].send(Req(Base() + cases[i].path));
    auto events = WaitEvents(i + 1);
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events.back().name, std::string("Resouce: GET ") + cases[i].path);
    EXPECT_FALSE(events.back().attributes.count("resource.trace_id"));
    EXPECT_FALSE(events.back().attributes.count("resource.trace_data"));
    std::vector<Request> received = server_->ReceivedRequests();
    ASSERT_EQ(received.size(), i + 1);
    EXPECT_EQ(received.back().path, cases[i].path);
    EXPECT_FALSE(received.back().HasHeader("traceparent"));
    EXPECT_FALSE(received.back().HasHeader("sw8"));
    EXPECT_EQ(warnings.lines(), std::vector<std::string>{});
  }
}

// Off and on again, and a second service installed: the class methods are
// replaced once, so each send is captured once.
TEST_F(URLConnectionCaptureTest, SwitchingOffAndOnCapturesEachSendOnce) {
  connection_service_->uninstall(Module(false));
  connection_service_->install(Module(true));
  auto second = TVKCaptureURLConnectionService::captureService(options_, hub_);
  second->install(Module(true));
  plat::URLConnection::sendSynchronousRequest(Req(Base() + "/one"), nullptr, nullptr);
  auto c = plat::URLConnection::connectionWithRequest(Req(Base() + "/two"), nullptr);
  auto events = WaitEvents(2);
  // A third request: any double event of the first two would come first.
  plat::URLConnection::sendSynchronousRequest(Req(Base() + "/three"), nullptr, nullptr);
  events = WaitEvents(3);
  ASSERT_EQ(events.size(), 3u);
  std::multiset<std::string> names;
  for (const auto& e : events) names.insert(e.name);
  EXPECT_EQ(names, (std::multiset<std::string>{"Resouce: GET /one", "Resouce: GET /two", "Resouce: GET /three"}));
}

}  // namespace
