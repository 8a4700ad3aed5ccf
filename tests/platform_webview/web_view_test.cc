// The web view: pages run in the script engine with the browser surface,
// user scripts and message handlers of the user content controller, the
// budget that stops runaway pages, and the runtime methods hooks replace.
#include <gtest/gtest.h>

#include <atomic>

#include "Platform/runloop/run_loop.h"
#include "Platform/webview/script_engine.h"
#include "Platform/webview/web_page.h"
#include "Platform/webview/wk_web_view.h"
#include "tests/platform_webview/web_view_support.h"
#include "tests/support/log_capture.h"

namespace webview_test {

namespace {

using plat::Value;
using plat::WKUserScript;
using plat::WKUserScriptInjectionTime;
using plat::WKWebView;
using plat::WKWebViewConfiguration;
using plat::webview::ScriptBudget;
using plat::webview::ScriptEngine;

// A configuration with a RecordingHandler registered under "t" before the view is built, so pages
// can post through webkit.messageHandlers.t.
struct Fixture {
  std::shared_ptr<WKWebViewConfiguration> config = std::make_shared<WKWebViewConfiguration>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<WKWebView> view;
  Fixture() {
    config->userContentController()->addScriptMessageHandler(handler, "t");
    view = std::make_shared<WKWebView>(config);
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    // Strings are kept as they are and other values become JSON. For example,
    // {a:[1,2],u:undefined} arrives as {"a":[1,2]}, because the undefined member is dropped.
    for (const auto& r : handler->received) out.push_back(r.body.is_string() ? r.body.str() : r.body.ToJson());
    return out;
  }
};

// Values without a JSON form all come back as the null Value(): undefined, functions, NaN (0/0)
// and infinity (1/0). A U+2028 character inside a string passes through unchanged.
TEST(ScriptEngineTest, ValuesCrossTheBoundary) {
  ScriptEngine engine(ScriptBudget{});
  struct Case {
    const char* source;
    Value expected;
  } cases[] = {
      {"1+2", Value(3)},
      {"'a\\u2028b'", Value("a\u2028b")},
      {"({k:[1,'x',null,true]})", *Value::ParseJson(R"({"k":[1,"x",null,true]})")},
      {"undefined", Value()},
      {"(function(){})", Value()},
      {"0.5", Value(0.5)},
      {"1e300", Value(1e300)},
      {"-0.5e19", Value(-0.5e19)},
      {"0/0", Value()},
      {"1/0", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = engine.Evaluate(c.source, "t");
    ASSERT_TRUE(r.ok) << r.ErrorText();
    EXPECT_EQ(r.value, c.expected);
  }
  // Exposed to scripts as __native.echo; its arguments arrive as Values in call order.
  engine.DefineNative("echo", [](const std::vector<Value>& a) {
    Value arr = Value::MakeArray();
    for (const auto& v : a) arr.Push(v);
    return arr;
  });
  auto r = engine.Evaluate("__native.echo('s', 2, {a:1})", "t");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, *Value::ParseJson(R"(["s",2,{"a":1}])"));
  auto thrown = engine.Evaluate("\n\nnull.x", "file.js");
  ASSERT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.error["name"].AsString(), "TypeError");
  EXPECT_EQ(thrown.error["fileName"].AsString(), "file.js");
  EXPECT_EQ(thrown.error["lineNumber"].AsInt(), 3);
}

TEST(ScriptEngineTest, TimeBudgetStopsLoopsThatCatchTheirOwnErrors) {
  // Each loop tries to outlast the budget. The second catches any error thrown inside it, and the
  // third re-enters through recursion in `finally`. The time budget must still stop all of them.
  const char* loops[] = {
      "for(;;){}",
      "while(true){try{for(;;){}}catch(e){}}",
      "function f(){try{for(;;){}}finally{f();}} f();",
  };
  for (const char* source : loops) {
    SCOPED_TRACE(source);
    // A 0.05-second time budget and 16 MiB (16u << 20 bytes) of memory, with a fresh engine for
    // each loop.
    ScriptEngine engine(ScriptBudget{0.05, 16u << 20});
    auto r = engine.Evaluate(source, "loop.js");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.timed_out);
    // The engine stays usable for the next evaluation.
    auto next = engine.Evaluate("40+2", "t");
    ASSERT_TRUE(next.ok) << next.ErrorText();
    EXPECT_EQ(next.value, Value(42));
  }
}

TEST(ScriptEngineTest, MemoryBudgetFailsTheScriptNotTheHost) {
  ScriptEngine engine(ScriptBudget{5.0, 2u << 20});
  // Seventeen doublings make `s` 131072 characters long (2^17), and the endless push keeps adding
  // copies until memory runs out. With 5 seconds allowed, the memory limit is reached first, so
  // timed_out stays false.
  auto r = engine.Evaluate("var s='x'; for (var i = 0; i < 17; i++) s += s; var a=[]; for(;;){ a.push(s + a.length); }", "grow.js");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.timed_out);
  // Use stays within the 2 MiB (2u << 20) limit after the failure.
  EXPECT_LE(engine.memory_in_use(), 2u << 20);
  // Dropping the array lets the engine evaluate again after the memory failure.
  auto next = engine.Evaluate("a = null; 'ok'", "t");
  ASSERT_TRUE(next.ok) << next.ErrorText();
  EXPECT_EQ(next.value, Value("ok"));
}

TEST(ScriptEngineTest, ReEntryIsRefused) {
  ScriptEngine engine(ScriptBudget{});
  ScriptEngine* self = &engine;
  engine.DefineNative("again", [self](const std::vector<Value>&) {
    // Evaluating from inside a native call made by this engine is refused, so `again` answers
    // false.
    auto inner = self->Evaluate("1", "inner");
    return Value(inner.ok);
  });
  auto r = engine.Evaluate("__native.again()", "t");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, Value(false));
}

TEST(ParseDocumentTest, FindsTitleAndInlineScripts) {
  // <TITLE> is matched without regard to case. Only inline classic scripts are kept, in order; the
  // external script with src, the JSON block and the <scripts> element are left out.
  auto doc = plat::webview::ParseDocument(
      "<html><head><TITLE>Shop</TITLE><script src='x.js'></script>"
      "<script type=\"application/json\">{}</script></head>"
      "<body><script>a=1</script><scripts>no</scripts><script type='text/javascript'>b=2</script></body></html>");
  EXPECT_EQ(doc.title, "Shop");
  EXPECT_EQ(doc.scripts, (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(WKWebViewTest, UserScriptsRunAtDocumentStartAndPagesPostMessages) {
  Fixture f;
  // Run at document start, so it stores readyState "loading", which the page posts first.
  f.config->userContentController()->addUserScript(std::make_shared<WKUserScript>(
      "window.injected = document.readyState;", WKUserScriptInjectionTime::kAtDocumentStart, true));
  ASSERT_TRUE(LoadAndWait(f.view,
                          "<title>T</title><script>"
                          "webkit.messageHandlers.t.postMessage(window.injected);"
                          "webkit.messageHandlers.t.postMessage({a:[1,2],u:undefined});"
                          "document.addEventListener('DOMContentLoaded', function(){ webkit.messageHandlers.t.postMessage('dcl:' + document.readyState); });"
                          "window.addEventListener('load', function(){ webkit.messageHandlers.t.postMessage('load:' + location.pathname); });"
                          "</script>"));
  EXPECT_EQ(f.view->title(), "T");
  ASSERT_TRUE(RunMainUntil([&] { return f.handler->received.size() == 4; }));
  // The undefined member is dropped from the object. DOMContentLoaded sees "interactive", and load
  // reports the path of the default URL given by LoadAndWait.
  EXPECT_EQ(f.Texts(), (std::vector<std::string>{"loading", R"({"a":[1,2]})", "dcl:interactive", "load:/index.html"}));
  EXPECT_EQ(f.handler->received[0].web_view.lock(), f.view);
  // The page is reachable from the native side.
  EXPECT_EQ(Eval(f.view, "document.title + ':' + location.host"), Value("T:app.example"));
  std::optional<std::string> error;
  Eval(f.view, "throw new TypeError('bad')", &error);
  ASSERT_TRUE(error);
  // A thrown error reaches the caller as "name: message".
  EXPECT_EQ(*error, "TypeError: bad");
}

TEST(WKWebViewTest, UncaughtErrorsReachErrorListenersAndTimersAndRoutesWork) {
  Fixture f;
  ASSERT_TRUE(LoadAndWait(f.view,
                          "<script>"
                          "var post = function(m){ webkit.messageHandlers.t.postMessage(m); };"
                          "window.addEventListener('error', function(e){ post('error:' + e.message + '@' + e.lineno); });"
                          // The late timer is set once the pop has arrived: a timer set up
                          // front could come due before the queued back navigation.
                          "window.addEventListener('popstate', function(){ post('pop:' + location.pathname);"
                          "  setTimeout(function(){ location.hash = 'top'; throw new Error('late'); }, 1); });"
                          "window.addEventListener('hashchange', function(){ post('hash:' + location.hash); });"
                          "setTimeout(function(){ history.pushState({}, '', '/cart'); post('push:' + location.href);"
                          "  history.back(); }, 1);"
                          "setTimeout(function(){ post('never'); }, 1e300); setTimeout(function(){}, NaN);"
                          "__native.setTimer(1e300, -1e300, 'x'); __native.clearTimer(NaN);"
                          "</script><script>\nundefinedFunction();</script>"));
  // Waits for at least five messages, then asserts exactly five. The 1e300 timer must not have
  // posted "never", and the NaN delays and out-of-range native timer calls add nothing.
  ASSERT_TRUE(RunMainUntil([&] { return f.handler->received.size() >= 5; }));
  auto texts = f.Texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "error:ReferenceError: identifier 'undefinedFunction' undefined@2");
  EXPECT_EQ(texts[1], "push:https://app.example/cart");
  EXPECT_EQ(texts[2], "pop:/index.html");
  EXPECT_EQ(texts[3], "error:Error: late@1");
  // The hash is set before the throw, but the hashchange event is delivered after the error is
  // reported.
  EXPECT_EQ(texts[4], "hash:#top");
}

// What a page writes to its console, its uncaught errors included, is the
// page's own diagnostics: logged at debug level (shown when the host asks
// for debugging), never as a warning of the host's process.
TEST(WKWebViewTest, ThePagesConsoleIsLoggedAtDebugLevel) {
  Fixture f;
  // Collects the log entries written while it exists.
  tarvo_test::LogCapture log;
  ASSERT_TRUE(LoadAndWait(f.view,
                          "<script>console.error('boom'); console.warn('careful'); console.log('hello');</script>"
                          "<script>throw new Error('thrown');</script>"
                          "<script>webkit.messageHandlers.t.postMessage('done');</script>"));
  ASSERT_TRUE(RunMainUntil([&] { return f.handler->received.size() == 1; }));
  for (const char* line : {"console.error: boom", "console.warn: careful", "console.log: hello",
                           "console.error: Uncaught Error: thrown"}) {
    // Each console line, and the uncaught error, is logged exactly once at debug level.
    EXPECT_EQ(log.CountAt(plat::LogLevel::kDebug, line), 1u) << line;
  }
  for (const auto& entry : log.entries()) {
    // No captured entry may sit at kInfo or on the side of it that compares lower.
    EXPECT_GT(static_cast<int>(entry.level), static_cast<int>(plat::LogLevel::kInfo)) << entry.line;
  }
}

TEST(WKWebViewTest, EndlessPageIsStoppedAndTheMainThreadGoesOn) {
  Fixture f;
  // Each evaluation gets 0.1 seconds, so both the inline loop and the timer's loop are stopped.
  f.view->setScriptBudget(ScriptBudget{0.1, 16u << 20});
  ASSERT_TRUE(LoadAndWait(f.view,
                          "<script>for(;;){}</script>"
                          "<script>setTimeout(function(){ while(true){ try { for(;;){} } catch(e){} } }, 0);"
                          "webkit.messageHandlers.t.postMessage('after');</script>"));
  // The timer's loop is stopped too; then the page still answers.
  std::atomic<bool> ticked{false};
  // A task posted to the main loop shows that the loop kept running after the page's loops were
  // stopped.
  plat::RunLoop::Main().PostTask([&] { ticked = true; });
  ASSERT_TRUE(RunMainUntil([&] { return ticked.load() && f.handler->received.size() == 1; }));
  // Runs a little longer, so any extra message would show up before the check.
  plat::RunLoop::Main().RunFor(0.1);
  EXPECT_EQ(f.Texts(), std::vector<std::string>{"after"});
  EXPECT_EQ(Eval(f.view, "'alive'"), Value("alive"));
  // The budget stops scripts, not the page's content.
  EXPECT_FALSE(f.view->webContentTerminated());
}

TEST(WKWebViewTest, HandlersAreLookedUpAtDeliveryAndAMessageKnowsItsWebView) {
  Fixture f;
  // Shares the configuration, and with it the same content controller and handler.
  auto second = std::make_shared<WKWebView>(f.config);
  ASSERT_TRUE(LoadAndWait(f.view, "<script>webkit.messageHandlers.t.postMessage('one')</script>"));
  ASSERT_TRUE(LoadAndWait(second, "<script>webkit.messageHandlers.t.postMessage('two')</script>"));
  ASSERT_TRUE(RunMainUntil([&] { return f.handler->received.size() == 2; }));
  EXPECT_EQ(f.handler->received[0].web_view.lock(), f.view);
  EXPECT_EQ(f.handler->received[1].web_view.lock(), second);
  // A message posted after its handler was removed is dropped.
  f.config->userContentController()->removeScriptMessageHandlerForName("t");
  Eval(f.view, "webkit.messageHandlers.t.postMessage('late')");
  // Gives a delivery the chance to happen; none should.
  plat::RunLoop::Main().RunFor(0.05);
  EXPECT_EQ(f.handler->received.size(), 2u);
  // A duplicate name is refused: the first handler stays.
  auto other = std::make_shared<RecordingHandler>();
  // After the removal, "t" is free again, so this add succeeds; the next add under the same name
  // is refused.
  f.config->userContentController()->addScriptMessageHandler(f.handler, "t");
  f.config->userContentController()->addScriptMessageHandler(other, "t");
  EXPECT_EQ(f.config->userContentController()->scriptMessageHandlerForName("t"), f.handler);
}

TEST(WKWebViewTest, LoadAndDeallocAreRuntimeMethodsHooksSee) {
  // Static so the capture-free replacement blocks can reach them.
  static std::atomic<int> loads{0};
  static std::atomic<int> deallocs{0};
  plat::Class* cls = WKWebView::StaticClass();
  plat::Imp old_load = cls->ReplaceMethod(
      "loadHTMLString:baseURL:",
      plat::ImpWithBlock([](plat::Object*, std::string, std::optional<plat::URL>) -> std::shared_ptr<plat::WKNavigation> {
        ++loads;
        return nullptr;
      }));
  // Replacing dealloc counts the view's destruction.
  plat::Imp old_dealloc = cls->ReplaceMethod("dealloc", plat::ImpWithBlock([](plat::Object*) { ++deallocs; }));
  {
    auto view = std::make_shared<WKWebView>(nullptr);
    view->loadHTMLString("<p>", std::nullopt);
    EXPECT_EQ(loads.load(), 1);
    // The replaced load did not start a navigation, so the view is not loading.
    EXPECT_FALSE(view->isLoading());
  }
  // The replaced dealloc ran when the view went out of scope.
  EXPECT_EQ(deallocs.load(), 1);
  cls->ReplaceMethod("loadHTMLString:baseURL:", old_load);
  cls->ReplaceMethod("dealloc", old_dealloc);
}

TEST(WKWebViewTest, ALaterLoadReplacesThePageAndAFreedViewDropsLateWork) {
  Fixture f;
  // The 30 ms timer belongs to the first page.
  ASSERT_TRUE(LoadAndWait(f.view, "<script>window.v = 1; setTimeout(function(){ webkit.messageHandlers.t.postMessage('old'); }, 30);</script>"));
  ASSERT_TRUE(LoadAndWait(f.view, "<script>webkit.messageHandlers.t.postMessage(String(window.v));</script>"));
  plat::RunLoop::Main().RunFor(0.1);
  // Only "undefined": the second load replaced the page, so window.v is gone and the old page's
  // timer never posted.
  EXPECT_EQ(f.Texts(), std::vector<std::string>{"undefined"});
  Eval(f.view, "setTimeout(function(){ webkit.messageHandlers.t.postMessage('gone'); }, 1)");
  // The view is released before its 1 ms timer can fire, so "gone" must never arrive.
  f.view.reset();
  plat::RunLoop::Main().RunFor(0.05);
  EXPECT_EQ(f.Texts(), std::vector<std::string>{"undefined"});
}

}  // namespace
}  // namespace webview_test
