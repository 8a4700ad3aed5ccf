// The web-view bridge against real pages: injection, the page agent's
// messages turned into events, replies to the posting web view, malformed
// messages, and controllers shared by two web views.
#include <gtest/gtest.h>

#include <map>
#include <memory_resource>
#include <mutex>

#include "Platform/runloop/run_loop.h"
#include "capture/webview/TVKCaptureWKWebViewService.h"
#include "capture/webview/TVKScriptMessageHandler.h"
#include "capture/webview/TVKWebConfig.h"
#include "core/config/TVKVynConfig.h"
#include "core/config/TVKModuleConfig.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/VynEvent.h"
#include "core/event/VynExportedEvent.h"
#include "core/event/VynProducerProtocol.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKLogger.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/system/resources.h"
#include "tests/support/child_entry.h"

#include <sys/wait.h>
#include "tests/support/recording_telemetry.h"
#include "tests/support/log_capture.h"

namespace {

using Attributes = std::map<std::string, std::string>;

using tarvo_test::RecordingTelemetry;

// Spins the main run loop until `done` returns true, with a five-second limit. Callers assert on
// the result, so a condition that never holds fails the test instead of blocking it.
bool RunUntil(const std::function<bool()>& done) { return plat::RunLoop::Main().RunUntil(done, 5.0); }

// Each test gets a fresh recording hub, options carrying a remote configuration, and a capture
// service installed on them. Tests either go through the handler the service registers on a
// configuration's content controller, or build a handler of their own for one view.
class WebViewBridgeTest : public ::testing::Test {
 protected:
  // The hub gets its activity data before initTelemetry. The remote configuration is set on the
  // options before the service is built from them, because that configuration is what the injected
  // page configuration is derived from.
  void SetUp() override {
    hub_ = std::make_shared<RecordingTelemetry>();
    hub_->setActivityData(&activity_);
    hub_->initTelemetry(std::nullopt);
    options_ = TVKOptions::options();
    // Enables the h5 collector and two tracing rules. Only the first rule (sampling 100, prefix
    // "app.example", protocols w3c and sw8) shows up among the page's allowed URLs. The second,
    // which has no sampling, does not.
    auto doc = plat::Value::ParseJson(R"({"enable":true,"collectors":[{"name":"h5","enable":true,"sampling":100}],
      "tracing":{"enable":true,"rules":[{"enable":true,"sampling":100,"match":"app.example","match_exp":"prefix",
      "protocols":["w3c","sw8"]},{"enable":true,"match":"nosample.example","match_exp":"prefix","protocols":["w3c"]}]}})");
    // `&*doc` dereferences the parse result. The literal above is valid JSON, so the optional
    // holds a value.
    options_->setRemoteConfig(TVKRemoteConfig::config(&*doc));
    service_ = std::static_pointer_cast<TVKCaptureWKWebViewService>(
        TVKCaptureWKWebViewService::captureService(options_, hub_));
    service_->captureHandler()->onInstalled();
    service_->onInstall(nullptr);
  }
  // Undoes the onInstalled of SetUp on the same capture handler.
  void TearDown() override { service_->captureHandler()->onUninstall(); }

  std::shared_ptr<plat::WKWebView> Load(const std::shared_ptr<plat::WKWebViewConfiguration>& config,
                                        const std::string& html) {
    auto view = std::make_shared<plat::WKWebView>(config);
    view->loadHTMLString(html, plat::URL::URLWithString("https://app.example/home"));
    EXPECT_TRUE(RunUntil([&] { return !view->isLoading(); }));
    return view;
  }
  // A settled page (its load's own messages handled) and a message handler
  // of its own for it.
  struct Page {
    // The loaded view, created through Load on a fresh configuration.
    std::shared_ptr<plat::WKWebView> view;
    // A handler built directly for the view. It is apart from the one the service registers on the
    // view's content controller.
    std::shared_ptr<TVKScriptMessageHandler> handler;
  };
  // The extra 0.02 seconds of run loop lets the page agent's own messages from the load be
  // handled. Record counts taken after this call then start from a settled page.
  Page LoadPage() {
    auto view = Load(std::make_shared<plat::WKWebViewConfiguration>(), "<p>");
    plat::RunLoop::Main().RunFor(0.02);
    return {view, std::make_shared<TVKScriptMessageHandler>(options_, hub_, view)};
  }
  // The completion captures `out` by reference and keeps only the value; the error text is
  // dropped. Tests read the returned value straight away, with no further run-loop turn.
  plat::Value Eval(const std::shared_ptr<plat::WKWebView>& view, const std::string& script) {
    plat::Value out;
    view->evaluateJavaScript(script, [&](plat::Value v, std::optional<std::string>) { out = std::move(v); });
    return out;
  }

  // The hub keeps a pointer to this object through setActivityData. Members are destroyed in
  // reverse order of declaration, so hub_ goes before activity_.
  TVKActivityData activity_;
  std::shared_ptr<RecordingTelemetry> hub_;
  std::shared_ptr<TVKOptions> options_;
  // Kept for TearDown and for tests that push configuration changes through the service.
  std::shared_ptr<TVKCaptureWKWebViewService> service_;
};

TEST_F(WebViewBridgeTest, InjectedSourceCarriesThePageConfiguration) {
  auto config = std::make_shared<plat::WKWebViewConfiguration>();
  auto view = Load(config, "<p>");
  auto scripts = config->userContentController()->userScripts();
  // One user script for the one load.
  ASSERT_EQ(scripts.size(), 1u);
  const std::string& source = scripts[0]->source();
  // rfind with position 0 only looks for a match starting at 0, so this is a starts-with check.
  ASSERT_EQ(source.rfind("window.__webview_rum=", 0), 0u);
  // The page turns its configuration object into JSON text, and the text is parsed natively so
  // nested members compare as Values.
  auto web = *plat::Value::ParseJson(Eval(view, "JSON.stringify(window.__webview_rum)").AsString());
  EXPECT_EQ(web["spaMode"].AsString(), "auto");
  EXPECT_EQ(web["collectors"]["jsError"], plat::Value(true));
  // Tracing's "enable" is read as the text "true", while collectors.jsError above is the boolean
  // true.
  EXPECT_EQ(web["tracing"]["enable"].AsString(), "true");
  ASSERT_EQ(web["tracing"]["allowedUrls"].size(), 1u);
  EXPECT_EQ(web["tracing"]["allowedUrls"].At(0)["match"].AsString(), "https://app.example");
  // The rule's protocol "w3c" becomes the propagator "tracecontext", and "sw8" stays as it is.
  EXPECT_EQ(web["tracing"]["allowedUrls"].At(0)["propagatorTypes"], *plat::Value::ParseJson(R"(["tracecontext","sw8"])"));
}

TEST_F(WebViewBridgeTest, RepliesSurviveEscapingExactly) {
  auto config = std::make_shared<plat::WKWebViewConfiguration>();
  auto view = Load(config, "<p>");
  // Each of these characters would end or break a single-quoted script string if copied raw:
  // quote, backslash, apostrophe, newline, carriage return, form feed, and the two line
  // terminators U+2028 and U+2029.
  const std::string tricky = "q\" b\\ a' n\n r\r f\f \u2028 \u2029 end";
  const plat::Value data(tricky);
  // Replaces the agent's entry with a stub that keeps the parsed message, so the test can read
  // back what arrived.
  Eval(view, "window.__got = null; window.__TVKBridge.handleMessageFromNative = function(t){ window.__got = JSON.parse(t); };");
  auto handler = std::make_shared<TVKScriptMessageHandler>(options_, hub_, view);
  // Arguments: view, callback id, data, type, error. A null error leaves the message's "error"
  // member out.
  handler->callJavaScript(view, "cb1", &data, "getConfig", nullptr);
  EXPECT_EQ(Eval(view, "window.__got.data"), plat::Value(tricky));
  EXPECT_EQ(Eval(view, "window.__got.callback_id"), plat::Value("cb1"));
  // Bytes that are not UTF-8 reach the page as replacement characters, not
  // as a script that fails to parse.
  handler->callJavaScript(view, std::string("id\xff\xe2\x80"), &data, "getConfig", nullptr);
  // The lone 0xFF becomes one U+FFFD. The cut sequence E2 80 becomes two, one per byte, giving
  // three in all.
  EXPECT_EQ(Eval(view, "window.__got.callback_id"), plat::Value("id\ufffd\ufffd\ufffd"));
}

// The text of a reply goes into a single-quoted script string byte for
// byte as the page's script reads it back: the script the page evaluates is
// exactly this text, whatever the bytes.
TEST(WebViewBridgeEscapeTest, ReplyTextIsEscapedForAScriptStringExactly) {
  struct Case {
    const char* text;
    const char* script;
  } const cases[] = {
      {"", ""},
      {"plain text, tab\tand / slash", "plain text, tab\tand / slash"},
      {R"({"callback_id":"cb1"})", R"({\"callback_id\":\"cb1\"})"},
      {"it's", "it\\'s"},
      {"a\\b", "a\\\\b"},
      {"\n\r\f", "\\n\\r\\f"},
      {"\"\"''", "\\\"\\\"\\'\\'"},
      {"caf\xc3\xa9 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xf0\x9f\x99\x82"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"bad\xff\xc0\x80" "end", "bad\\ufffd\\ufffd\\ufffdend"},
      {"cut\xe2\x80", "cut\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its raw text; the empty case shows as an empty trace.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TVKScriptMessageHandler::escapeForScript(c.text), c.script);
  }
}

// A reply's script is the page agent's entry called with the native
// message's JSON text (its members in key order) escaped as one text,
// whatever the callback id, data, type and error hold: plain ids and
// types, ones that JSON or the script escapes, and bytes that are not text.
TEST(WebViewBridgeEscapeTest, ReplyScriptIsTheWholeMessageEscaped) {
  // An empty object, matching the data of the reply to a page's report.
  const plat::Value empty = plat::Value::MakeObject();
  // A string Value whose text happens to be JSON, as the configuration is sent: it must be escaped
  // as text, not nested as an object.
  const plat::Value config(R"({"a":"it's \"q\"","ls":"\u2028"})");
  const plat::Value nested = *plat::Value::ParseJson(R"({"k":[1,2.5,"x'y",true],"z":null})");
  // The same error object the page receives for malformed "event" messages.
  const plat::Value error =
      plat::Value::MakeObject({{"code", "InvalidArguments"}, {"message", "user or view or events is nil"}});
  struct Case {
    // A std::string, so the id built with an explicit length keeps its embedded NUL byte instead
    // of being cut at it.
    std::string callback_id;
    // A null data or error pointer means the member is absent from the message.
    const plat::Value* data;
    std::string type;
    const plat::Value* error;
  } const cases[] = {
      {"cb1", &empty, "event", nullptr},
      {"", &empty, "event", nullptr},
      {"a/b <c> &d=e;", &empty, "ev/ent", nullptr},
      {"0123456789abcdef0123456789abcdef", &config, "updateConfig", nullptr},
      {"it's", &empty, "event", nullptr},
      {"a\"b\\c/d", &nested, "getConfig", nullptr},
      {"tab\there\n\r\f", nullptr, "event", &error},
      {"caf\xc3\xa9 \xe2\x80\xa8", &empty, "ev'ent", nullptr},
      {"id\xff\xe2\x80", &empty, "event", nullptr},
      {std::string("nul\0x", 5), &empty, "event", nullptr},
      {"~ del\x7f", &empty, "typ\"e", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callback_id + " / " + c.type);
    // Builds the expected message: callback_id and type always, data and error only when given.
    // ToJson orders members by key, so a report's reply reads callback_id, data, type.
    plat::Value message = plat::Value::MakeObject({{"callback_id", c.callback_id}, {"type", c.type}});
    if (c.data) message.Set("data", *c.data);
    if (c.error) message.Set("error", *c.error);
    // Whatever the bytes, the script is the entry name with the escaped JSON in single quotes. The
    // escaping alone has to keep the quotes balanced.
    EXPECT_EQ(TVKScriptMessageHandler::replyScript(c.callback_id, c.data, c.type, c.error),
              "window.__TVKBridge.handleMessageFromNative('" +
                  TVKScriptMessageHandler::escapeForScript(message.ToJson()) + "')");
  }
  // The reply to a page's report, byte for byte.
  EXPECT_EQ(TVKScriptMessageHandler::replyScript("cb1", &empty, "event", nullptr),
            R"(window.__TVKBridge.handleMessageFromNative('{\"callback_id\":\"cb1\",\"data\":{},\"type\":\"event\"}'))");
}

// The result of a reply's evaluation is logged when verbose lines are
// written, and only then.
TEST_F(WebViewBridgeTest, AReplysResultIsLoggedAtTheVerboseLevel) {
  const Page page = LoadPage();
  // The stub returns a value, so the evaluation has a result for the handler to log.
  Eval(page.view, "window.__TVKBridge.handleMessageFromNative = function(t){ return 'seen'; };");
  for (const bool verbose : {true, false}) {
    SCOPED_TRACE(verbose);
    // At debug level verbose lines are not written, so the expected count drops from 1 to 0.
    tarvo_test::LogCapture logs(verbose ? plat::LogLevel::kVerbose : plat::LogLevel::kDebug);
    // Null data and error: the reply carries only callback_id and type.
    page.handler->callJavaScript(page.view, "cb1", nullptr, "event", nullptr);
    // The result appears JSON-quoted ("seen"), and the absent error is printed as (null).
    EXPECT_EQ(logs.Count("evaluateJavaScriptFunction. result: \"seen\" error: (null)"), verbose ? 1u : 0u);
  }
}

TEST_F(WebViewBridgeTest, PageReportsBecomeEventsAndMalformedMessagesAreRefused) {
  auto config = std::make_shared<plat::WKWebViewConfiguration>();
  // The first script changes the route with pushState to /cart, and the second throws. The page
  // agent is expected to report both through the bridge.
  auto view = Load(config,
                   "<script>history.pushState({}, '', '/cart');</script>"
                   "<script>\nthrow new Error('boom');</script>");
  // Waits for at least two view events and one exception. The loop below then requires one of the
  // views to be a route change.
  ASSERT_TRUE(RunUntil([&] {
    std::map<std::string, int> kinds;
    for (auto r : hub_->recorded()) kinds[r.attributes["event_type"]]++;
    return kinds["view"] >= 2 && kinds["exception"] >= 1;
  }));
  bool saw_exception = false, saw_route = false;
  for (auto r : hub_->recorded()) {
    if (r.attributes["event_type"] == "exception") {
      saw_exception = true;
      // The message is the error's string form, "Error: boom", not just its message.
      EXPECT_EQ(r.attributes["exception.message"], "Error: boom");
    }
    if (r.attributes["event_type"] == "view" && r.attributes["view.loading_type"] == "route_change") {
      saw_route = true;
      EXPECT_EQ(r.attributes["view.view_type"], "h5");
    }
  }
  EXPECT_TRUE(saw_exception);
  EXPECT_TRUE(saw_route);
  // Malformed "event" messages get the error reply; non-object items are skipped.
  Eval(view, "window.__replies = []; window.__TVKBridge.handleMessageFromNative = function(t){ window.__replies.push(JSON.parse(t)); };");
  // Each body breaks one rule of an "event" message: "a" lacks user, "b" has a view that is no
  // object, "c" has events that are no array, and "d" has data that is no object.
  const char* bad[] = {
      R"({"type":"event","data":{"view":{},"events":[]},"callback_id":"a"})",
      R"({"type":"event","data":{"user":{},"view":3,"events":[]},"callback_id":"b"})",
      R"({"type":"event","data":{"user":{},"view":{},"events":{}},"callback_id":"c"})",
      R"({"type":"event","data":7,"callback_id":"d"})",
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    // ToJson of a string Value makes a JavaScript string literal, so the page posts the text
    // itself rather than an object.
    std::string js = "webkit.messageHandlers.TVKBridge.postMessage(" + plat::Value(body).ToJson() + ")";
    Eval(view, js);
  }
  // Waits for one reply per malformed body; each carries the InvalidArguments error.
  ASSERT_TRUE(RunUntil([&] { return Eval(view, "window.__replies.length") == plat::Value(4); }));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Eval(view, "window.__replies[" + std::to_string(i) + "].error.code"), plat::Value("InvalidArguments"));
  // Counts from here so only the next posts are measured.
  const size_t before = hub_->recorded().size();
  // "user" is the number 1 and is still accepted, because presence is what counts. Of the items 5,
  // null and the action, only the object is read, and its numeric name 7 becomes text. The posts
  // of the bare number 123 and the array text '[1]' are expected to record nothing.
  Eval(view, "webkit.messageHandlers.TVKBridge.postMessage(JSON.stringify({type:'event',data:{user:1,view:{id:'v',name:'n'},"
             "events:[5,null,{event_type:'action',name:7,duration:'x'}]}}));"
             "webkit.messageHandlers.TVKBridge.postMessage(123); webkit.messageHandlers.TVKBridge.postMessage('[1]');");
  // Exactly one new record: the action item.
  ASSERT_TRUE(RunUntil([&] { return hub_->recorded().size() == before + 1; }));
  auto action = hub_->recorded().back();
  EXPECT_EQ(action.name, "Action: 7");
  EXPECT_EQ(action.attributes["view.id"], "v");
}

TEST_F(WebViewBridgeTest, SharedControllerRepliesToEachViewAndSurvivesOneBeingFreed) {
  auto config = std::make_shared<plat::WKWebViewConfiguration>();
  auto first = Load(config, "<p>");
  auto second = Load(config, "<p>");
  // Two loads on one configuration still leave a single user script.
  EXPECT_EQ(config->userContentController()->userScripts().size(), 1u);
  plat::RunLoop::Main().RunFor(0.02);  // the agents' own getConfig replies
  const char* collect =
      "window.__replies = []; window.__TVKBridge.handleMessageFromNative = function(t){ window.__replies.push(JSON.parse(t)); };"
      "window.count = function(key, value){ return window.__replies.filter(function(r){ return r[key] === value; }).length; };";
  Eval(first, collect);
  Eval(second, collect);
  // Only the second view asks.
  Eval(second, "webkit.messageHandlers.TVKBridge.postMessage(JSON.stringify({type:'getConfig',data:{},callback_id:'mine'}))");
  ASSERT_TRUE(RunUntil([&] { return Eval(second, "count('callback_id', 'mine')") == plat::Value(1); }));
  // Replies go to the view that posted the message: the first, sharing the controller, gets none.
  EXPECT_EQ(Eval(first, "__replies.length"), plat::Value(0));
  // The reply's data is the page configuration as JSON text.
  EXPECT_EQ(Eval(second, "JSON.parse(__replies[0].data).pid"), plat::Value("webview@ios"));
  // Configuration pushes reach both.
  service_->captureHandler()->onModuleConfigChanged(nullptr);
  EXPECT_EQ(Eval(first, "count('type', 'updateConfig')"), plat::Value(1));
  EXPECT_EQ(Eval(second, "count('type', 'updateConfig')"), plat::Value(1));
  // The first view had no replies before the push, so __replies[0] is the push itself. Its
  // generated callback id is 32 characters long.
  EXPECT_EQ(Eval(first, "__replies[0].callback_id.length"), plat::Value(32));
  // Freeing the first leaves the second bridged.
  first.reset();
  EXPECT_TRUE(config->userContentController()->scriptMessageHandlerForName("TVKBridge"));
  Eval(second, "webkit.messageHandlers.TVKBridge.postMessage(JSON.stringify({type:'getConfig',data:{},callback_id:'again'}))");
  ASSERT_TRUE(RunUntil([&] { return Eval(second, "count('callback_id', 'again')") == plat::Value(1); }));
  // The last one takes the handler with it; a new load bridges again.
  second.reset();
  EXPECT_FALSE(config->userContentController()->scriptMessageHandlerForName("TVKBridge"));
  // A new load on the same configuration registers the handler again without adding a second user
  // script.
  auto third = Load(config, "<p>");
  EXPECT_TRUE(config->userContentController()->scriptMessageHandlerForName("TVKBridge"));
  EXPECT_EQ(config->userContentController()->userScripts().size(), 1u);
}

// Builds a remote configuration from optional app and web JSON, stored under "rum_app_config" and
// "rum_web_config". A null argument leaves that part out. The parse result is dereferenced
// unchecked, so callers pass valid JSON.
std::shared_ptr<TVKRemoteConfig> ConfigOf(const char* app_json, const char* web_json) {
  auto config = TVKRemoteConfig::config();
  if (app_json) {
    auto app = plat::Value::ParseJson(app_json);
    config->addConfig(TVKVynConfig::config(&*app), "rum_app_config");
  }
  if (web_json) {
    auto web = plat::Value::ParseJson(web_json);
    config->addConfig(TVKVynConfig::config(&*web), "rum_web_config");
  }
  return config;
}

TEST(TVKWebConfigTest, PageConfigurationFollowsTheRemoteConfiguration) {
  // Cases, worked through. With the routechange collector off, spaMode is "false"; on, it stays
  // "auto". The web "view" collector's spaMode "0" also gives "false", and its "hash" overrides
  // routechange being off. Web collectors overlay the seven defaults: api false turns that one
  // off, and the unknown "extra" is added. Tracing that is disabled but has an enabled rule still
  // yields a tracing member, with enable "false", sample 100 and no allowedUrls.
  struct Case {
    const char* label;
    const char* app;
    const char* web;
    const char* spa_mode;
    const char* collectors_patch;  // members that differ from the seven defaults
    bool has_tracing;
  } cases[] = {
      {"no configuration", nullptr, nullptr, "auto", "{}", false},
      {"route change off", R"({"enable":true,"collectors":[{"name":"routechange","enable":false}]})", nullptr, "false",
       "{}", false},
      {"route change on", R"({"enable":true,"collectors":[{"name":"routechange","enable":true}]})", nullptr, "auto",
       "{}", false},
      {"web view spaMode 0", nullptr,
       R"({"enable":true,"collectors":[{"name":"view","spaMode":"0"},{"name":"api","enable":false},{"name":"extra","enable":true}]})",
       "false", R"({"api":false,"extra":true})", false},
      {"web view spaMode hash wins over route change",
       R"({"enable":true,"collectors":[{"name":"routechange","enable":false}]})",
       R"({"enable":true,"collectors":[{"name":"view","spaMode":"hash"}]})", "hash", "{}", false},
      {"web without collectors", nullptr, R"({"enable":true})", "auto", "{}", false},
      {"rules of which none qualifies",
       R"({"enable":true,"tracing":{"enable":false,"rules":[{"enable":true,"match":"a.example","protocols":["w3c"]}]}})",
       nullptr, "auto", "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = ConfigOf(c.app, c.web);
    // Passes null when neither part is given, so the path without any remote configuration is
    // covered too.
    plat::Value web = TVKToWebConfig(c.app || c.web ? config.get() : nullptr);
    EXPECT_EQ(web["spaMode"].AsString(), c.spa_mode);
    EXPECT_EQ(web["pid"].AsString(), "webview@ios");
    EXPECT_EQ(web["endpoint"].AsString(), kTVKWebConfigEndpoint);
    // All seven default collectors are on. The case's patch then overwrites or adds members.
    plat::Value expected = *plat::Value::ParseJson(
        R"({"perf":true,"webVitals":true,"api":true,"staticResource":true,"consoleError":true,"jsError":true,"action":true})");
    const plat::Value patch = *plat::Value::ParseJson(c.collectors_patch);
    for (const auto& [k, v] : patch.object()) expected.Set(k, v);
    EXPECT_EQ(web["collectors"], expected);
    EXPECT_EQ(web.Contains("tracing"), c.has_tracing);
    if (c.has_tracing) {
      EXPECT_EQ(web["tracing"]["enable"].AsString(), "false");
      EXPECT_EQ(web["tracing"]["sample"], plat::Value(100));
      EXPECT_FALSE(web["tracing"].Contains("allowedUrls"));
    }
  }
  // The fallback page configuration is fixed text. Its jsError is the string "true", unlike the
  // boolean in the generated configuration, and it holds the same seven collectors.
  auto fallback = plat::Value::ParseJson(TVKDefaultWebConfigText());
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)["collectors"]["jsError"], plat::Value("true"));
  EXPECT_EQ((*fallback)["collectors"].size(), 7u);
}

TEST_F(WebViewBridgeTest, ItemsAreReadByTypeWithDefaultsAndRoundedNumbers) {
  auto [view, handler] = LoadPage();
  const size_t before = hub_->recorded().size();
  // Six items give four events: the longTask item and the unknown kind record nothing.
  auto data = plat::Value::ParseJson(R"({"user":{},"view":{"id":"pv1","name":"/home"},"events":[
    {"event_type":"view","type":"webvitals","cumulative_layout_shift":0.2,"largest_contentful_paint":12.5,"first_input_delay":-2.5},
    {"event_type":"resource","method":"POST","name":"/api","url":"https://app.example/api?q=1","success":1,"duration":"slow","times":2},
    {"event_type":"resource","method":"GET","name":"/x","url":"https://app.example/x","success":1e73,"trace_id":""},
    {"event_type":"exception","message":{"k":1},"line":7,"column":null},
    {"event_type":"longTask"},{"event_type":"unknown"}]})");
  // Called directly, without a page message, with callback id "cb".
  handler->handleEvent(view, "cb", *data);
  auto all = hub_->recorded();
  ASSERT_EQ(all.size(), before + 4);
  auto view_event = all[before];
  EXPECT_EQ(view_event.name, "/home");
  // Numbers are rounded to integers with halves away from zero: 0.2 gives 0, 12.5 gives 13, -2.5
  // gives -3.
  EXPECT_EQ(view_event.attributes["view.cumulative_layout_shift"], "0");
  EXPECT_EQ(view_event.attributes["view.largest_contentful_paint"], "13");
  EXPECT_EQ(view_event.attributes["view.first_input_delay"], "-3");
  EXPECT_EQ(view_event.attributes["view.id"], "pv1");
  auto post = all[before + 1];
  EXPECT_EQ(post.name, "POST /api");
  EXPECT_EQ(post.attributes["resource.domain"], "app.example");
  EXPECT_EQ(post.attributes["resource.name"], "/api");
  // With no status_code given, success 1 reads as status 200. A duration of text ("slow") reads as
  // 0.
  EXPECT_EQ(post.attributes["resource.status_code"], "200");
  EXPECT_EQ(post.attributes["resource.success"], "1");
  // The item's "duration" is the text "slow", so it reads as 0.
  EXPECT_EQ(post.attributes["resource.duration"], "0");
  EXPECT_EQ(post.attributes["resource.type"], "api");
  EXPECT_EQ(post.attributes["view.name"], "/home");
  auto get = all[before + 2];
  // A success of 1e73, far beyond integer range, gives status -1 instead of 200. The empty
  // trace_id leaves no resource.trace_id attribute at all.
  EXPECT_EQ(get.attributes["resource.status_code"], "-1");
  EXPECT_EQ(get.attributes.count("resource.trace_id"), 0u);
  auto exception = all[before + 3];
  EXPECT_EQ(exception.attributes["exception.type"], "crash");
  // A message that is an object is kept as its JSON text. The exception type defaults to "crash",
  // a null column reads as 0, and a missing name reads as "".
  EXPECT_EQ(exception.attributes["exception.message"], R"({"k":1})");
  EXPECT_EQ(exception.attributes["exception.line"], "7");
  EXPECT_EQ(exception.attributes["exception.column"], "0");
  EXPECT_EQ(exception.attributes["exception.name"], "");
}

// An item's kind is its member "event_type" exactly, wherever that sorts
// among the item's keys: after keys that share its first letters or its
// start, before longer ones and ones past ASCII; items without it (only
// keys like it) are skipped.
TEST_F(WebViewBridgeTest, AnItemsKindIsItsEventTypeMemberWhereverItSorts) {
  auto [view, handler] = LoadPage();
  const size_t before = hub_->recorded().size();
  auto data = plat::Value::ParseJson(R"({"user":{},"view":{"id":"pv1","name":"/home"},"events":[
    {"":1,"Z":1,"e":1,"ea":1,"event":1,"event_typ":1,"event_type":"exception","event_type_x":"view","\u00e9":1},
    {"event_type_x":"view","eventtype":"view","EVENT_TYPE":"view","f":1},
    {"a":"x","event_type":"action","name":"Buy"},
    {"event_types":"view","ev":"view","\u00ff":"view"},
    {"event_type":"resource","\u00ff":"x","url":"https://app.example/r"},
    {"event_type":"exception"}]})");
  // An empty callback id: only records are checked here.
  handler->handleEvent(view, "", *data);
  auto all = hub_->recorded();
  ASSERT_EQ(all.size(), before + 4);
  const char* const kinds[] = {"exception", "action", "resource", "exception"};
  // Events follow item order, with the skipped items leaving no gap.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(all[before + i].attributes["event_type"], kinds[i]) << i;
}

// The URL of a resource item gives its address, path and host as the
// request record reads a URL: a URL without path has the path "/", and text
// that is no URL leaves all three at the record's defaults.
TEST_F(WebViewBridgeTest, ResourceItemsReadTheirURLAsTheRequestRecordDoes) {
  auto [view, handler] = LoadPage();
  struct Case {
    const char* url;
    const char* full;
    const char* name;
    const char* domain;
  } const cases[] = {
      {"https://app.example/api/cart?x=1", "https://app.example/api/cart?x=1", "/api/cart", "app.example"},
      {"https://app.example", "https://app.example", "/", "app.example"},
      {"not a url at all", "", "/", ""},
      {"", "", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const size_t before = hub_->recorded().size();
    // Only event_type, method and url are set, so the address fields come from the URL alone.
    plat::Value item = plat::Value::MakeObject({{"event_type", "resource"}, {"method", "GET"}, {"url", c.url}});
    plat::Value data = plat::Value::MakeObject(
        {{"user", plat::Value::MakeObject()}, {"view", plat::Value::MakeObject({{"id", "pv"}, {"name", "/"}})}});
    // Events are built with MakeArray and Push rather than parsed, so the url text goes in
    // unescaped.
    plat::Value events = plat::Value::MakeArray();
    events.Push(item);
    data.Set("events", events);
    handler->handleEvent(view, "cb", data);
    auto all = hub_->recorded();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().attributes["resource.url"], c.full);
    EXPECT_EQ(all.back().attributes["resource.name"], c.name);
    EXPECT_EQ(all.back().attributes["resource.domain"], c.domain);
  }
}

TEST_F(WebViewBridgeTest, ViewAndActionItemsAreReadThroughTheirRecords) {
  auto [view, handler] = LoadPage();
  // The three items report on different views ("page-id" by default and "own-id"), so the two view
  // items are not merged and three events result.
  const size_t before = hub_->recorded().size();
  auto data = plat::Value::ParseJson(R"({"user":{},"view":{"id":"page-id","name":"/page"},"events":[
    {"event_type":"view","type":"pv","url":"https://a/p","referrer":"https://a/"},
    {"event_type":"view","type":"perf","id":"own-id","load_event":10.5,"snapshots":"s"},
    {"event_type":"action","name":"Buy","target_name":"div>button","duration":2.5}]})");
  handler->handleEvent(view, "cb", *data);
  auto all = hub_->recorded();
  ASSERT_EQ(all.size(), before + 3);
  // A page view item without a name names the view empty; its missing id is
  // the page's.
  auto pv = all[before].attributes;
  EXPECT_EQ(pv["view.id"], "page-id");
  EXPECT_EQ(pv["view.name"], "");
  EXPECT_EQ(pv["view.type"], "pv");
  // A pv item without loading_type is an initial load. The perf item below, with no pv item for
  // its view, gets an empty loading type.
  EXPECT_EQ(pv["view.loading_type"], "initial_load");
  EXPECT_EQ(pv["view.url"], "https://a/p");
  EXPECT_EQ(pv["view.referrer"], "https://a/");
  auto perf = all[before + 1].attributes;
  EXPECT_EQ(perf["view.id"], "own-id");
  // The perf item has its own id but no name, so it takes the page's name, while the pv item
  // without a name stays "".
  EXPECT_EQ(perf["view.name"], "/page");
  EXPECT_EQ(perf["view.loading_type"], "");
  EXPECT_EQ(perf["view.load_event"], "11");
  EXPECT_EQ(perf["view.snapshots"], "s");
  auto action = all[before + 2];
  EXPECT_EQ(action.name, "Action: Buy");
  // An action's type defaults to "click". method_info copies target_name, and duration 2.5 rounds
  // to 3.
  EXPECT_EQ(action.attributes["action.type"], "click");
  EXPECT_EQ(action.attributes["action.method_info"], "div>button");
  EXPECT_EQ(action.attributes["action.target_name"], "div>button");
  EXPECT_EQ(action.attributes["action.duration"], "3");
  EXPECT_EQ(action.attributes["view.id"], "page-id");
  EXPECT_EQ(action.attributes["view.name"], "/page");
}

// The view items of one message that report on one page view (the same
// "id", or none and the page's) are read into one record, in their order,
// and make one event where the first of them stands: the page view, its
// timings and its web vitals together, the last item's type as the view's
// type. Items of another view make their own event.
TEST_F(WebViewBridgeTest, ViewItemsOfOnePageViewMakeOneEvent) {
  auto [view, handler] = LoadPage();
  // Each expected event: its "event_type", then "view.*" attributes as
  // key=value (only those checked).
  struct Case {
    // The case name, used as the trace label.
    const char* name;
    // A JSON array, spliced into the page message under "events".
    std::string events;
    // One entry per expected event, in order: event_type first, then "key=value" checks.
    std::vector<std::vector<std::string>> expected;
  };
  // Three views' timings taking turns, 100 items each: each view is read
  // in message order, its last item's time last.
  std::string turns = "[";
  // Item i has id t(i mod 3) and load_event i. The last items of t0, t1 and t2 are 297, 298 and
  // 299, which must win if each view's items are read in order.
  for (int i = 0; i < 300; ++i) {
    turns += std::string(i ? "," : "") + R"({"event_type":"view","type":"perf","id":"t)" + std::to_string(i % 3) +
             R"(","load_event":)" + std::to_string(i) + "}";
  }
  turns += "]";
  // Worked outcomes. In "timings, then the page view", 17.4 rounds to 17, and the type is pv
  // because the pv item is last. Items without an id join the item whose id is "page-id". In the
  // third case p1's items merge across the action, and the event sits at p1's first item; p2 keeps
  // load_event 0. Numeric ids are keyed by their text, apart from the page's own id.
  const Case cases[] = {
      {"timings, then the page view",
       R"([{"event_type":"view","type":"perf","id":"p1","name":"/a","load_event":17.4,"dom_complete":12},
           {"event_type":"view","type":"pv","id":"p1","name":"/a","url":"https://a/","loading_type":"initial_load"}])",
       {{"view", "view.id=p1", "view.type=pv", "view.loading_type=initial_load", "view.load_event=17",
         "view.dom_complete=12", "view.url=https://a/"}}},
      {"page view, timings and web vitals; the page's own id",
       R"([{"event_type":"view","type":"pv"},{"event_type":"view","type":"perf","load_event":5},
           {"event_type":"view","type":"webvitals","id":"page-id","largest_contentful_paint":9}])",
       {{"view", "view.id=page-id", "view.type=webvitals", "view.loading_type=initial_load", "view.load_event=5",
         "view.largest_contentful_paint=9"}}},
      {"two views, with another item between their items",
       R"([{"event_type":"view","type":"pv","id":"p1","loading_type":"initial_load"},
           {"event_type":"action","name":"Buy"},
           {"event_type":"view","type":"pv","id":"p2","loading_type":"route_change"},
           {"event_type":"view","type":"perf","id":"p1","load_event":3}])",
       {{"view", "view.id=p1", "view.type=perf", "view.loading_type=initial_load", "view.load_event=3"},
        {"action"},
        {"view", "view.id=p2", "view.type=pv", "view.loading_type=route_change", "view.load_event=0"}}},
      {"ids that are numbers, by their text; the page's own id apart",
       R"([{"event_type":"view","type":"pv","id":1234567890123456789,"loading_type":"initial_load"},
           {"event_type":"view","type":"perf","load_event":8},
           {"event_type":"view","type":"perf","id":1234567890123456789,"load_event":4}])",
       {{"view", "view.id=1234567890123456789", "view.type=perf", "view.loading_type=initial_load",
         "view.load_event=4"},
        {"view", "view.id=page-id", "view.type=perf", "view.loading_type=", "view.load_event=8"}}},
      {"three views of many items taking turns",
       turns,
       {{"view", "view.id=t0", "view.load_event=297"},
        {"view", "view.id=t1", "view.load_event=298"},
        {"view", "view.id=t2", "view.load_event=299"}}},
  };
  // The process's default memory resource is the host's to set: the
  // handler's bookkeeping of a large message takes none of it (here one
  // that has none to give).
  struct DefaultResource {
    // null_memory_resource throws std::bad_alloc on every allocation. Any use of the default
    // memory resource while this object is alive makes handleEvent throw, and the test fails.
    std::pmr::memory_resource* was = std::pmr::set_default_resource(std::pmr::null_memory_resource());
    // Restores the previous default, so later tests and gtest itself are unaffected.
    ~DefaultResource() { std::pmr::set_default_resource(was); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = hub_->recorded().size();
    auto data = plat::Value::ParseJson(std::string(R"({"user":{},"view":{"id":"page-id","name":"/page"},"events":)") +
                                       c.events + "}");
    ASSERT_TRUE(data);
    {
      // The block keeps the null default to the handleEvent call alone.
      const DefaultResource none;
      handler->handleEvent(view, "cb", *data);
    }
    auto all = hub_->recorded();
    ASSERT_EQ(all.size(), before + c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // Taken by reference: operator[] on a missing key inserts an empty value into this copy,
      // which then fails the comparison.
      auto& a = all[before + i].attributes;
      EXPECT_EQ(a["event_type"], c.expected[i][0]) << "event " << i;
      for (size_t k = 1; k < c.expected[i].size(); ++k) {
        const std::string& pair = c.expected[i][k];
        // Splits at the first '=': the key comes before it and the expected value after.
        const size_t eq = pair.find('=');
        EXPECT_EQ(a[pair.substr(0, eq)], pair.substr(eq + 1)) << "event " << i;
      }
    }
  }
}

TEST_F(WebViewBridgeTest, MessagesThatAreNotRequestsGetNoReply) {
  auto config = std::make_shared<plat::WKWebViewConfiguration>();
  auto view = Load(config, "<p>");
  plat::RunLoop::Main().RunFor(0.02);
  Eval(view, "window.__replies = []; window.__TVKBridge.handleMessageFromNative = function(t){ window.__replies.push(JSON.parse(t)); };");
  // The handler the service registered when the view was loaded on this configuration.
  auto handler = config->userContentController()->scriptMessageHandlerForName("TVKBridge");
  ASSERT_TRUE(handler);
  // The registered handler is used directly, so bodies the page could not post (null, objects,
  // huge text) can be delivered.
  auto* bridge = static_cast<TVKScriptMessageHandler*>(handler.get());
  const size_t before = hub_->recorded().size();
  // Each body is expected to draw no reply, in order: getConfig without data, no type, a numeric
  // type, an unknown type, text that is not JSON, an array, an object instead of text, a null
  // Value, 200000 unclosed brackets, 65 nested arrays, and a body longer than
  // kTVKMaxScriptMessageBytes.
  std::vector<plat::Value> bodies = {
      plat::Value(R"({"type":"getConfig","callback_id":"no-data"})"),
      plat::Value(R"({"data":{}})"),
      plat::Value(R"({"type":7,"data":{}})"),
      plat::Value(R"({"type":"other","data":{}})"),
      plat::Value("not json"),
      plat::Value(R"(["type","getConfig"])"),
      *plat::Value::ParseJson(R"({"type":"getConfig","data":{}})"),  // not a string
      plat::Value(),
      plat::Value(R"({"type":"getConfig","data":)" + std::string(200000, '[')),
      plat::Value(R"({"type":"getConfig","data":)" + std::string(65, '[') + std::string(65, ']') + "}"),
      plat::Value(std::string(R"({"type":"getConfig","data":")") + std::string(kTVKMaxScriptMessageBytes, 'x') + R"("})"),
  };
  for (auto& body : bodies) {
    SCOPED_TRACE(body.ToJson().substr(0, 60));
    bridge->userContentController(config->userContentController(),
                                  std::make_shared<plat::WKScriptMessage>("TVKBridge", body, view));
  }
  // A message under another name is ignored even though its body is a valid request.
  bridge->userContentController(config->userContentController(),
                                std::make_shared<plat::WKScriptMessage>("Other", plat::Value(R"({"type":"getConfig","data":{}})"), view));
  EXPECT_EQ(Eval(view, "__replies.length"), plat::Value(0));
  // An empty "events" array is a success that records nothing.
  bridge->userContentController(
      config->userContentController(),
      std::make_shared<plat::WKScriptMessage>("TVKBridge", plat::Value(R"({"type":"event","callback_id":5,"data":{"user":"u","view":{},"events":[]}})"), view));
  EXPECT_EQ(Eval(view, "JSON.stringify(__replies)"), plat::Value(R"([{"callback_id":"5","data":{},"type":"event"}])"));
  EXPECT_EQ(hub_->recorded().size(), before);
  // An "event" message without callback id is recorded; its success reply
  // could not be matched to anything by the page, so none is evaluated.
  bridge->userContentController(
      config->userContentController(),
      std::make_shared<plat::WKScriptMessage>(
          "TVKBridge", plat::Value(R"({"type":"event","data":{"user":{},"view":{"id":"v","name":"/"},"events":[
            {"event_type":"action","type":"click","name":"Buy"}]}})"), view));
  // One action recorded. The reply count stays at one, because without a callback id no success
  // reply is evaluated.
  EXPECT_EQ(hub_->recorded().size(), before + 1);
  EXPECT_EQ(Eval(view, "__replies.length"), plat::Value(1));
}

TEST_F(WebViewBridgeTest, ThePageAgentDecodesConfigurationRepliesAndPushes) {
  auto config = std::make_shared<plat::WKWebViewConfiguration>();
  auto view = Load(config, "<p>");
  // Clearing __webview_rum means config() can only answer from the reply and the push below, not
  // from the injected value.
  Eval(view, "window.__webview_rum = null; window.__TVKBridge.config = window.__TVKBridge.config;");
  auto handler = std::make_shared<TVKScriptMessageHandler>(options_, hub_, view);
  // Answers a getConfig with callback "x". The page agent decodes the reply into what config()
  // returns.
  handler->handleGetConfig(view, "x");
  EXPECT_EQ(Eval(view, "__TVKBridge.config().pid"), plat::Value("webview@ios"));
  // The spaMode value holds an apostrophe, quotes, a backslash and U+2028, all of which must
  // survive both the JSON and the script escaping.
  auto doc = plat::Value::ParseJson(R"({"enable":true,"collectors":[{"name":"view","spaMode":"it's \"q\"\\\u2028"}]})");
  auto remote = ConfigOf(nullptr, nullptr);
  remote->addConfig(TVKVynConfig::config(&*doc), "rum_web_config");
  options_->setRemoteConfig(remote);
  // Pushes the new configuration to the page as an h5 module change; the page's config() must now
  // show the new spaMode exactly.
  service_->onModuleConfigChanged(TVKModuleConfig::moduleWithVynConfig(plat::Value::MakeObject({{"name", "h5"}, {"enable", true}})));
  EXPECT_EQ(Eval(view, "__TVKBridge.config().spaMode"), plat::Value("it's \"q\"\\\u2028"));
}

// The page agent is read once per process, so a missing one is shown in a
// process of its own: every load warns and nothing is injected.
TARVO_CHILD_ENTRY(LoadWithoutThePageAgent) {
  // Captures this child process's log lines for the counts below.
  tarvo_test::LogCapture log;
  // Makes the bundle resource tvk_rum.js read as absent for this process.
  plat::SetBundleResourceOverrideForTesting("tvk_rum", "js", std::nullopt);
  TVKActivityData activity;
  auto hub = std::make_shared<RecordingTelemetry>();
  hub->setActivityData(&activity);
  auto options = TVKOptions::options();
  auto service = std::static_pointer_cast<TVKCaptureWKWebViewService>(
      TVKCaptureWKWebViewService::captureService(options, hub));
  service->captureHandler()->onInstalled();
  service->onInstall(nullptr);
  auto config = std::make_shared<plat::WKWebViewConfiguration>();
  // Two loads on one configuration, each with no base URL.
  for (int i = 0; i < 2; ++i) {
    auto view = std::make_shared<plat::WKWebView>(config);
    view->loadHTMLString("<p>", std::nullopt);
    // Each nonzero return code names the check that failed, so the parent's exit status points at
    // it.
    if (!plat::RunLoop::Main().RunUntil([&] { return !view->isLoading(); }, 5.0)) return 10;
  }
  if (log.Count("failed to create user script") != 2) return 11;
  // Two loads warn twice about the user script, but the file is read only once.
  if (log.Count("error reading js file") != 1) return 12;  // read once, not retried
  if (!config->userContentController()->userScripts().empty()) return 13;
  // Without the agent, no handler is registered either.
  if (config->userContentController()->scriptMessageHandlerForName("TVKBridge")) return 14;
  return 0;
}

TEST(WebViewBridgeProcessTest, AMissingPageAgentDisablesInjectionWithAWarningPerLoad) {
  // Runs the entry in a child process and returns its wait status.
  const int status = tarvo_test::RunChildEntry("LoadWithoutThePageAgent");
  // WIFEXITED is false if the child died from a signal; only then is WEXITSTATUS meaningful.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A page message nesting deeper than any page message needs is read as an
// empty object (nothing recorded); brackets, quotes and backslashes inside
// strings do not count towards the depth.
TEST_F(WebViewBridgeTest, MessagesNestedTooDeepAreRefusedWhateverTheirStringsHold) {
  auto config = std::make_shared<plat::WKWebViewConfiguration>();
  auto view = Load(config, "<p>");
  auto handler = std::make_shared<TVKScriptMessageHandler>(options_, hub_, view);
  // The item's "extra" adds `levels` arrays; the message itself is 4 deep
  // there (message, data, events, item).
  const auto body = [](const std::string& name, int levels) {
    return R"({"type":"event","data":{"user":{},"view":{"id":"v","name":"n"},"events":[{"event_type":"action",)"
           R"("name":)" + name + R"(,"extra":)" + std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']') + "}]}}";
  };
  // Brackets, braces, an escaped quote and escaped backslashes, all inside one string, where they
  // must not count toward depth. A final escaped backslash keeps the closing quote unescaped.
  const std::string tricky = R"("[[[{{{ \" ]]] \\\\ \"[{ \\")";  // ends in an escaped backslash
  const struct {
    const char* label;
    std::string body;
    bool recorded;
  } kCases[] = {
      {"as deep as allowed", body(R"("a")", kTVKMaxScriptMessageDepth - 4), true},
      {"one level deeper", body(R"("a")", kTVKMaxScriptMessageDepth - 3), false},
      {"brackets and escapes in a string, as deep as allowed", body(tricky, kTVKMaxScriptMessageDepth - 4), true},
      {"brackets and escapes in a string, one level deeper", body(tricky, kTVKMaxScriptMessageDepth - 3), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each body is valid JSON, so a refusal can only come from its depth.
    ASSERT_TRUE(plat::Value::ParseJson(c.body).has_value()) << c.body;
    const size_t before = hub_->recorded().size();
    // Delivered as text through the message path, where the depth is checked.
    handler->userContentController(config->userContentController(),
                                   std::make_shared<plat::WKScriptMessage>("TVKBridge", plat::Value(c.body), view));
    EXPECT_EQ(hub_->recorded().size(), before + (c.recorded ? 1 : 0));
  }
}

// Keeps the pairs of every exported event, in the order the upload bridge
// gets them.
class PairsProducer : public VynProducerProtocol {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Copies each field's key and text in the order forEach gives them, then appends the list under
  // the lock. It accepts every event.
  bool addEvent(const VynExportedEvent& event) override {
    Pairs pairs;
    event.forEach([&](std::string_view key, const VynExportedEvent::Field& f) {
      pairs.emplace_back(std::string(key), std::string(f.text));
    });
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(pairs));
    return true;
  }
  // Returns a copy taken under the lock, so callers never read the list while addEvent appends.
  std::vector<Pairs> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  // Guards events_; it is mutable so the const events() can lock it.
  mutable std::mutex mu_;
  std::vector<Pairs> events_;
};

// The events of a page message reach the upload bridge with exactly these
// keys in this order (the resource's entries, the item's attributes in the
// order the bridge reads them, the envelope, then the attributes every
// event carries) and the item's values.
TEST(WebViewBridgeExportTest, ItemEventsExportTheirPairsInOrder) {
  TVKActivityData activity;
  // A fixed session id, so the session.id entry is always present.
  activity.setSessionId(std::string("0f8fad5b-d9cb-469f-a165-70867728950e-01"));
  auto producer = std::make_shared<PairsProducer>();
  auto hub = TVKTelemetry::telemetry();
  hub->setActivityData(&activity);
  // The factory returns the same producer for any name, so every exported event lands in one list.
  hub->setProducerFactory([producer](const std::string&) { return producer; });
  // Unlike the fixture, the hub is given an upload URL, so events go out through a producer.
  hub->initTelemetry(std::string("https://collector.example.com/rum/mobile/upload"));
  auto options = TVKOptions::options();
  auto config = std::make_shared<plat::WKWebViewConfiguration>();
  auto view = std::make_shared<plat::WKWebView>(config);
  auto handler = std::make_shared<TVKScriptMessageHandler>(options, hub, view);
  auto data = plat::Value::ParseJson(R"({"user":{},"view":{"id":"pv1","name":"/home"},"events":[
    {"event_type":"view","type":"perf","id":"v9","load_event":120.4,"dom_complete":99.5,"url":"https://shop.example/","snapshots":"s"},
    {"event_type":"resource","method":"GET","name":"/api/cart","url":"https://shop.example/api/cart?x=1","success":1,
     "status_code":201,"duration":42.5,"trace_id":"4bf92f3577b34da6a3ce929d0e0e4736","timing_data":{"a":1},"times":3},
    {"event_type":"action","name":"Buy","type":"click","target_name":"BUTTON","duration":3.5,"snapshots":""},
    {"event_type":"exception","type":"error","name":"TypeError","message":"x is undefined","line":12,"column":4,
     "stack":"at f\n at g","file":"app.js","source":"s.js","times":2}]})");
  ASSERT_TRUE(data.has_value());
  // Called directly with an empty callback id; only the exported pairs are checked.
  handler->handleEvent(view, "", *data);
  const std::vector<PairsProducer::Pairs> events = producer->events();
  ASSERT_EQ(events.size(), 4u);
  // Resource keys, compared by name only because their values depend on the device and app.
  const std::vector<std::string> resource = {
      "_v", "app.channel", "app.env", "app.framework", "app.package", "app.type", "app.version",
      "device.brand", "device.id", "device.model", "device.name", "device.sr", "device.type", "os.container",
      "os.container_version", "os.type", "os.user_agent", "os.version", "service_id", "workspace"};
  // Envelope and common keys follow the item's pairs. They are compared by name only, since values
  // such as event_id and timestamp differ per run.
  const std::vector<std::string> after = {"event_id", "timestamp", "session.id", "user.id", "user.tags",
                                          "properties", "net.ip", "net.model", "times"};
  // Values show the rounding: 120.4 becomes 120, 99.5 becomes 100, 42.5 becomes 43, 3.5 becomes 4.
  // The view item has its own id, v9, but no name, so it takes the page's "/home". The resource
  // and action carry the page's view id and name after their own attributes.
  const PairsProducer::Pairs items[] = {
      {{"event_type", "view"}, {"view.view_type", "h5"}, {"view.id", "v9"}, {"view.name", "/home"},
       {"view.type", "perf"}, {"view.loading_type", ""}, {"view.url", "https://shop.example/"},
       {"view.referrer", ""}, {"view.dom_content_loaded", "0"}, {"view.dom_interactive", "0"},
       {"view.first_paint", "0"}, {"view.load_event", "120"}, {"view.dom_complete", "100"},
       {"view.first_contentful_paint", "0"}, {"view.snapshots", "s"}, {"view.largest_contentful_paint", "0"},
       {"view.first_input_delay", "0"}, {"view.first_input_time", "0"}, {"view.cumulative_layout_shift", "0"}},
      {{"event_type", "resource"}, {"resource.url", "https://shop.example/api/cart?x=1"},
       {"resource.name", "/api/cart"}, {"resource.domain", "shop.example"}, {"resource.method", "GET"},
       {"resource.type", "api"}, {"resource.success", "1"}, {"resource.status_code", "201"},
       {"resource.message", ""}, {"resource.duration", "43"}, {"resource.dns_duration", "0"},
       {"resource.connect_duration", "0"}, {"resource.ssl_duration", "0"}, {"resource.redirect_duration", "0"},
       {"resource.download_duration", "0"}, {"resource.first_byte_duration", "0"},
       {"resource.timing_data", R"({"a":1})"}, {"resource.trace_data", ""},
       {"resource.trace_id", "4bf92f3577b34da6a3ce929d0e0e4736"}, {"resource.times", "3"}, {"view.id", "pv1"},
       {"view.name", "/home"}},
      {{"event_type", "action"}, {"action.type", "click"}, {"action.name", "Buy"},
       {"action.method_info", "BUTTON"}, {"action.target_name", "BUTTON"}, {"action.snapshots", ""},
       {"action.duration", "4"}, {"view.id", "pv1"}, {"view.name", "/home"}},
      {{"event_type", "exception"}, {"exception.type", "error"}, {"exception.name", "TypeError"},
       {"exception.message", "x is undefined"}, {"exception.file", "app.js"}, {"exception.stack", "at f\n at g"},
       {"exception.source", "s.js"}, {"exception.line", "12"}, {"exception.column", "4"},
       {"exception.times", "2"}},
  };
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(items[i].front().second);
    const PairsProducer::Pairs& got = events[i];
    // Every event has exactly the resource keys, then its item's pairs, then the trailing keys,
    // with nothing extra anywhere.
    ASSERT_EQ(got.size(), resource.size() + items[i].size() + after.size());
    for (size_t k = 0; k < resource.size(); ++k) EXPECT_EQ(got[k].first, resource[k]);
    // Item pairs are compared by key and value, at their offset after the resource entries.
    for (size_t k = 0; k < items[i].size(); ++k) EXPECT_EQ(got[resource.size() + k], items[i][k]);
    for (size_t k = 0; k < after.size(); ++k) {
      EXPECT_EQ(got[resource.size() + items[i].size() + k].first, after[k]);
    }
  }
}

}  // namespace
