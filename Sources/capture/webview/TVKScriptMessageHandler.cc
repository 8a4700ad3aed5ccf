#include "capture/webview/TVKScriptMessageHandler.h"

#include <cmath>
#include <limits>

#include "capture/action/TVKActionModel.h"
#include "capture/view/TVKViewModel.h"
#include "capture/webview/TVKWebConfig.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/options/TVKOptions.h"
#include "core/utils/NSNumber+TVK.h"
#include "core/utils/NSString+TVK.h"
#include "core/utils/TVKDispatchQueue.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKUUID.h"
#include "core/config/TVKRemoteConfig.h"

namespace {

const plat::Value* Field(const plat::Value& obj, const char* key) { return obj.is_object() ? obj.Find(key) : nullptr; }

// Text of a page value: strings as they are, objects and arrays as JSON
// text, numbers and booleans by their text; `fallback` when missing or null.
std::string Text(const plat::Value& obj, const char* key, const std::string& fallback = "") {
  const plat::Value* v = Field(obj, key);
  if (!v || v->is_null()) return fallback;
  return NSStringTVK::tvk_toString(v).value_or(fallback);
}

double Number(const plat::Value& obj, const char* key) {
  const plat::Value* v = Field(obj, key);
  return v && v->is_number() ? v->AsDouble() : 0.0;
}

// Nearest integer, halves away from zero, clamped to the attribute's range.
int32_t Rounded(double d) {
  if (!std::isfinite(d)) return 0;
  double r = std::round(d);
  if (r > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (r < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

using Builder = VynEventBuilder;

void Record(TVKTelemetry& otel, const std::string& name, const char* event_type,
            const std::function<void(Builder&)>& fill) {
  auto builder = otel.obtainEventBuilder(name, {{kTVKEventType, event_type}});
  if (!builder) return;
  fill(*builder);
  otel.recordEvent(builder, false, true, nullptr, nullptr);
}

void RecordView(TVKTelemetry& otel, const plat::Value& item, const std::string& view_id, const std::string& view_name) {
  plat::Value items = plat::Value::MakeArray();
  items.Push(item);
  const TVKViewModel view = TVKViewModel::modelWithScriptMessage(items);
  Record(otel, view_name, kTVKEventTypeView, [&](Builder& b) {
    b.setAttribute("view.view_type", "h5");
    b.setAttribute("view.id", view.screenId().value_or(view_id));
    b.setAttribute("view.name", view.screenName().value_or(view_name));
    b.setAttribute("view.type", view.screenType().value_or(""));
    b.setAttribute("view.loading_type", view.screenLoadType());
    b.setAttribute("view.url", view.screenURL());
    b.setAttribute("view.referrer", view.screenLastURL());
    b.setAttribute("view.dom_content_loaded", Rounded(view.screenDomContentLoad()));
    b.setAttribute("view.dom_interactive", Rounded(view.screenDomInteractive()));
    b.setAttribute("view.first_paint", Rounded(view.screenPaintFirst()));
    b.setAttribute("view.load_event", Rounded(view.screenLoadDuration()));
    b.setAttribute("view.dom_complete", Rounded(view.screenDomDuration()));
    b.setAttribute("view.first_contentful_paint", Rounded(view.screenContentfulPaintFirst()));
    b.setAttribute("view.snapshots", view.screenSnapshots());
    b.setAttribute("view.largest_contentful_paint", Rounded(view.screenContentfulPaintLargest()));
    b.setAttribute("view.first_input_delay", Rounded(view.screenFirstInputDelay()));
    b.setAttribute("view.first_input_time", Rounded(view.screenFirstInputTime()));
    b.setAttribute("view.cumulative_layout_shift", Rounded(view.screenCLS()));
  });
}

void RecordResource(TVKTelemetry& otel, const plat::Value& item, const std::string& view_id,
                    const std::string& view_name) {
  const std::string url = Text(item, "url");
  auto parsed = plat::URL::URLWithString(url);
  const std::string method = Text(item, "method");
  const plat::Value* success_v = Field(item, "success");
  // Its integer value is 1: [1, 2) (no conversion of a number out of range).
  const bool success = success_v && success_v->is_number() && success_v->AsDouble() >= 1 && success_v->AsDouble() < 2;
  double status = -1;
  if (Field(item, "status_code")) {
    status = Number(item, "status_code");
  } else if (success_v) {
    status = success ? 200 : -1;
  }
  Record(otel, method + " " + Text(item, "name"), kTVKEventTypeResource, [&](Builder& b) {
    // As the request record reads a URL: text that is no URL leaves the
    // address and host empty and the path "/", as does a URL without path.
    b.setAttribute("resource.url", parsed ? parsed->absoluteString() : std::string());
    b.setAttribute("resource.name", parsed && !parsed->path().empty() ? parsed->path() : std::string("/"));
    b.setAttribute("resource.domain", parsed ? parsed->host().value_or("") : std::string());
    b.setAttribute("resource.method", method);
    b.setAttribute("resource.type", Text(item, "type", "api"));
    b.setAttribute("resource.success", success ? "1" : "0");
    b.setAttribute("resource.status_code", Rounded(status));
    b.setAttribute("resource.message", Text(item, "message"));
    b.setAttribute("resource.duration", Rounded(Number(item, "duration")));
    b.setAttribute("resource.dns_duration", Rounded(Number(item, "dns_duration")));
    b.setAttribute("resource.connect_duration", Rounded(Number(item, "connect_duration")));
    b.setAttribute("resource.ssl_duration", Rounded(Number(item, "ssl_duration")));
    b.setAttribute("resource.redirect_duration", Rounded(Number(item, "redirect_duration")));
    b.setAttribute("resource.download_duration", Rounded(Number(item, "download_duration")));
    b.setAttribute("resource.first_byte_duration", Rounded(Number(item, "first_byte_duration")));
    b.setAttribute("resource.timing_data", Text(item, "timing_data"));
    b.setAttribute("resource.trace_data", Text(item, "trace_data"));
    const std::string trace_id = Text(item, "trace_id");
    if (!trace_id.empty()) b.setAttribute("resource.trace_id", trace_id);
    b.setAttribute("resource.times", Rounded(Number(item, "times")));
    b.setAttribute("view.id", view_id);
    b.setAttribute("view.name", view_name);
  });
}

void RecordAction(TVKTelemetry& otel, const plat::Value& item, const std::string& view_id,
                  const std::string& view_name) {
  TVKActionModel action = TVKActionModel::modelWithScriptMessage(item);
  action.setScreenId(view_id);
  action.setScreenName(view_name);
  Record(otel, "Action: " + Text(item, "name"), kTVKEventTypeAction, [&](Builder& b) {
    b.setAttribute("action.type", action.actionType());
    b.setAttribute("action.name", action.actionName());
    b.setAttribute("action.method_info", action.actionInfo());
    b.setAttribute("action.target_name", action.actionXPath());
    b.setAttribute("action.snapshots", action.actionSnapshots());
    b.setAttribute("action.duration", Rounded(action.actionDuration()));
    b.setAttribute("view.id", action.screenId().value_or(""));
    b.setAttribute("view.name", action.screenName().value_or(""));
  });
}

void RecordException(TVKTelemetry& otel, const plat::Value& item) {
  Record(otel, "exception", kTVKEventTypeException, [&](Builder& b) {
    b.setAttribute("exception.type", Text(item, "type", "crash"));
    for (const char* key : {"name", "message", "file", "stack", "source"})
      b.setAttribute(std::string("exception.") + key, Text(item, key));
    b.setAttribute("exception.line", Rounded(Number(item, "line")));
    b.setAttribute("exception.column", Rounded(Number(item, "column")));
    b.setAttribute("exception.times", Rounded(Number(item, "times")));
  });
}

// Whether `text` nests arrays and objects at most `limit` deep. The JSON
// reader recurses per level, so a page could otherwise exhaust the main
// thread's stack with a body of brackets.
bool NestingWithin(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string WebConfigText(const TVKOptions& options) {
  auto config = options.remoteConfig();
  return TVKToWebConfig(config.get()).ToJson();
}

}  // namespace

PLAT_DEFINE_CLASS(TVKScriptMessageHandler, plat::Object) {
  builder.Method(plat::kWKDidReceiveScriptMessageSelector,
                 [](TVKScriptMessageHandler* self, std::shared_ptr<plat::WKUserContentController> controller,
                    std::shared_ptr<plat::WKScriptMessage> message) {
                   self->userContentController(controller, message);
                 });
}

std::shared_ptr<TVKScriptMessageHandler> TVKScriptMessageHandler::scriptMessageHandler(
    std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel,
    const std::shared_ptr<plat::WKWebView>& webView) {
  return std::make_shared<TVKScriptMessageHandler>(std::move(options), std::move(otel), webView);
}

TVKScriptMessageHandler::TVKScriptMessageHandler(std::shared_ptr<TVKOptions> options,
                                                 std::shared_ptr<TVKTelemetry> otel,
                                                 std::weak_ptr<plat::WKWebView> webView)
    : options_(std::move(options)), otel_(std::move(otel)), web_view_(std::move(webView)) {}

void TVKScriptMessageHandler::userContentController(const std::shared_ptr<plat::WKUserContentController>&,
                                                    const std::shared_ptr<plat::WKScriptMessage>& message) {
  TVKLogger::debug("[CaptureWKWebView] [ScriptMessageHandler] userContentController. start");
  if (!message || message->name() != kTVKBridgeHandlerName) {
    TVKLogger::debug("[CaptureWKWebView] [ScriptMessageHandler] userContentController. message.name: %s is not supported",
                     message ? message->name().c_str() : "(null)");
    return;
  }
  const plat::Value& body = message->body();
  if (!body.is_string() || body.str().size() > kTVKMaxScriptMessageBytes) {
    TVKLogger::debug("[CaptureWKWebView] [ScriptMessageHandler] userContentController. message.body is not supported");
    return;
  }
  // Text that is not a JSON object (or nests deeper than any page message
  // needs) reads as an empty object.
  plat::Value dict = NestingWithin(body.str(), kTVKMaxScriptMessageDepth)
                         ? plat::Value::ParseJson(body.str()).value_or(plat::Value::MakeObject())
                         : plat::Value::MakeObject();
  if (!dict.is_object()) dict = plat::Value::MakeObject();
  const plat::Value* type = dict.Find("type");
  if (!type || !type->is_string()) {
    TVKLogger::debug("[CaptureWKWebView] [ScriptMessageHandler] userContentController. method is nil");
    return;
  }
  const plat::Value* data = dict.Find("data");
  if (!data) {
    TVKLogger::debug("[CaptureWKWebView] [ScriptMessageHandler] userContentController. data is nil");
    return;
  }
  const plat::Value* cb = dict.Find("callback_id");
  const std::string callback_id = cb && (cb->is_string() || cb->is_number()) ? NSStringTVK::tvk_toString(cb).value_or("") : "";
  if (TVKLogger::level() & TVKLogger::kVerbose) {  // the data's JSON only when the line is written
    TVKLogger::verbose("[CaptureWKWebView] [ScriptMessageHandler] userContentController. type: %s, callbackId: %s, data: %s",
                       type->str().c_str(), callback_id.c_str(), data->ToJson().c_str());
  }
  auto web_view = message->webView();
  if (!web_view) return;
  auto self = std::static_pointer_cast<TVKScriptMessageHandler>(shared_from_this());
  auto queue = options_ ? options_->dispatchQueue() : nullptr;
  auto run = [&](const std::function<void()>& work) {
    if (queue) {
      queue->dispatchSync(work);
    } else {
      work();
    }
  };
  if (type->str() == "getConfig") {
    run([&] { self->handleGetConfig(web_view, callback_id); });
  } else if (type->str() == "event") {
    run([&] { self->handleEvent(web_view, callback_id, *data); });
  } else {
    TVKLogger::debug("[CaptureWKWebView] [ScriptMessageHandler] userContentController. type '%s' not support",
                     type->str().c_str());
  }
}

void TVKScriptMessageHandler::handleGetConfig(const std::shared_ptr<plat::WKWebView>& webView,
                                              const std::string& callbackId) {
  const plat::Value data(options_ ? WebConfigText(*options_) : TVKDefaultWebConfigText());
  callJavaScript(webView, callbackId, &data, "getConfig", nullptr);
}

void TVKScriptMessageHandler::handleEvent(const std::shared_ptr<plat::WKWebView>& webView,
                                          const std::string& callbackId, const plat::Value& data) {
  const plat::Value* user = Field(data, "user");
  const plat::Value* view = Field(data, "view");
  const plat::Value* events = Field(data, "events");
  if (!user || user->is_null() || !view || !view->is_object() || !events || !events->is_array()) {
    TVKLogger::warn("[CaptureWKWebView] [ScriptMessageHandler] userContentController. user: %s or view: %s or events: %s is nil",
                    user ? user->ToJson().c_str() : "(null)", view ? view->ToJson().c_str() : "(null)",
                    events ? events->ToJson().c_str() : "(null)");
    const plat::Value error = plat::Value::MakeObject(
        {{"code", "InvalidArguments"}, {"message", "user or view or events is nil"}});
    callJavaScript(webView, callbackId, nullptr, "event", &error);
    return;
  }
  const std::string view_id = Text(*view, "id");
  const std::string view_name = Text(*view, "name");
  if (otel_) {
    for (const auto& item : events->array()) {
      if (!item.is_object()) continue;  // not an item: skipped
      const std::string event_type = Text(item, "event_type");
      if (event_type == "view") {
        RecordView(*otel_, item, view_id, view_name);
      } else if (event_type == "resource") {
        RecordResource(*otel_, item, view_id, view_name);
      } else if (event_type == "action") {
        RecordAction(*otel_, item, view_id, view_name);
      } else if (event_type == "exception") {
        RecordException(*otel_, item);
      } else if (event_type == "longTask") {
        TVKLogger::verbose("[CaptureWKWebView] [ScriptMessageHandler] userContentController. longTask not support now");
      }
    }
  }
  // A page that sent no callback id cannot match a success reply to
  // anything: none is evaluated (a flood of page reports would otherwise
  // cost one script evaluation each).
  if (callbackId.empty()) return;
  const plat::Value empty = plat::Value::MakeObject();
  callJavaScript(webView, callbackId, &empty, "event", nullptr);
}

void TVKScriptMessageHandler::onModuleConfigChanged(const std::vector<std::shared_ptr<plat::WKWebView>>& webViews) {
  const plat::Value data(options_ ? WebConfigText(*options_) : TVKDefaultWebConfigText());
  for (const auto& web_view : webViews) callJavaScript(web_view, TVKUUID::compactUUID(), &data, "updateConfig", nullptr);
}

void TVKScriptMessageHandler::callJavaScript(const std::shared_ptr<plat::WKWebView>& webView,
                                             const std::string& callbackId, const plat::Value* data,
                                             const std::string& type, const plat::Value* error) {
  plat::Value message = plat::Value::MakeObject({{"callback_id", callbackId}, {"type", type}});
  if (data) message.Set("data", *data);
  if (error) {
    message.Set("error", plat::Value::MakeObject({{"code", Text(*error, "code")}, {"message", Text(*error, "message")}}));
  }
  evaluateJavaScriptFunction(message.ToJson(), webView);
}

namespace {

// The length of the UTF-8 sequence at `i`, or 0 when the bytes there are
// not one. Encoded surrogates are accepted: the engine writes a lone
// surrogate of a page string that way.
size_t Utf8Length(const std::string& t, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > t.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
  if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // past U+10FFFF
  return n;
}

}  // namespace

std::string TVKScriptMessageHandler::escapeForScript(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\'': out += "\\'"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    const size_t n = Utf8Length(text, i);
    if (n == 0) {
      // Not text: the page gets a replacement character, not a broken script.
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && static_cast<unsigned char>(c) == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line in a script.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

void TVKScriptMessageHandler::evaluateJavaScriptFunction(const std::string& message,
                                                         const std::shared_ptr<plat::WKWebView>& webView) {
  if (!webView) return;
  const std::string script = "window.__TVKBridge.handleMessageFromNative('" + escapeForScript(message) + "')";
  std::weak_ptr<plat::WKWebView> weak = webView;
  TVKDispatchQueue::dispatchSyncOnMainQueue([weak, script] {
    auto view = weak.lock();
    if (!view) return;
    view->evaluateJavaScript(script, [](plat::Value result, std::optional<std::string> error) {
      TVKLogger::verbose("[CaptureWKWebView] [ScriptMessageHandler] evaluateJavaScriptFunction. result: %s error: %s",
                         result.ToJson().c_str(), error.value_or("(null)").c_str());
    });
  });
}
