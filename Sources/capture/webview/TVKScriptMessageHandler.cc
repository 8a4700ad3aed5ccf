#include "capture/webview/TVKScriptMessageHandler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory_resource>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/action/TVKActionModel.h"
#include "capture/base/TVKItemFields.h"
#include "capture/view/TVKViewModel.h"
#include "capture/webview/TVKPageAddress.h"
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

// The same text of a member `v` (nullptr when missing), read in place where
// the value is a string (most are).
class PageText {
 public:
  explicit PageText(const plat::Value* v, std::string_view fallback = {}) : view_(fallback) {
    if (!v || v->is_null()) return;
    if (v->is_string()) {
      view_ = v->str();
    } else {
      Convert(*v);
    }
  }
  PageText(const PageText&) = delete;
  PageText& operator=(const PageText&) = delete;
  std::string_view view() const { return view_; }

 private:
  // The text of a value that is not a string (rare in a page item): one
  // copy of the conversion, not one inlined where each member is read.
  [[gnu::noinline]] void Convert(const plat::Value& v) {
    if (TVKOptionalString text = NSStringTVK::tvk_toString(&v)) {
      owned_ = std::move(*text);
      view_ = owned_;
    }
  }

  std::string owned_;
  std::string_view view_;
};

double Number(const plat::Value* v) { return v && v->is_number() ? v->AsDouble() : 0.0; }

// What an item of a page report is, by its "event_type".
enum class ItemKind : uint8_t { kNone, kView, kResource, kAction, kException, kLongTask };

// An item's "event_type", read by the in-order walk over its first members
// (an item's keys that sort before it are few) rather than a search from
// the root of the members' tree.
constexpr auto kKindKeys = TVKItemKeyTable<1>({"event_type"});

ItemKind KindOf(const plat::Value& item) {
  if (!item.is_object()) return ItemKind::kNone;  // not an item: skipped
  const PageText type(TVKItemFields<1>(item, kKindKeys)[0]);
  const std::string_view t = type.view();
  if (t == "view") return ItemKind::kView;
  if (t == "resource") return ItemKind::kResource;
  if (t == "action") return ItemKind::kAction;
  if (t == "exception") return ItemKind::kException;
  if (t == "longTask") return ItemKind::kLongTask;
  return ItemKind::kNone;
}

constexpr auto kResourceKeys = TVKItemKeyTable<18>(
    {"connect_duration", "dns_duration", "download_duration", "duration", "first_byte_duration", "message", "method",
     "name", "redirect_duration", "ssl_duration", "status_code", "success", "times", "timing_data", "trace_data",
     "trace_id", "type", "url"});
consteval size_t ResourceKey(std::string_view name) { return TVKItemKey(kResourceKeys, name); }

constexpr auto kExceptionKeys =
    TVKItemKeyTable<9>({"column", "file", "line", "message", "name", "source", "stack", "times", "type"});
consteval size_t ExceptionKey(std::string_view name) { return TVKItemKey(kExceptionKeys, name); }

// Nearest integer, halves away from zero, clamped to the attribute's range.
int32_t Rounded(double d) {
  if (!std::isfinite(d)) return 0;
  double r = std::round(d);
  if (r > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (r < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

std::string_view Or(const TVKOptionalString& text, std::string_view fallback) {
  return text ? std::string_view(*text) : fallback;
}

// An attribute read from a member of a page item: the text of the member
// (`fallback` when missing or null), or its number rounded (0 when missing
// or not a number).
struct MemberRow {
  std::string_view key;  // a constant
  uint8_t field;         // the member's index in the item's key table
  bool integer;
  std::string_view fallback;
};

// The event of one page item: a builder on this stack that starts with the
// item's "event_type" and takes the attributes in the order they are set
// (the keys of one item's event are constants and distinct, so each is
// appended without a lookup), recorded once: not active, ended at once.
// Nothing is recorded before the hub is wired.
class ItemEvent {
 public:
  // `attributes`: how many the item sets ("event_type" included).
  ItemEvent(TVKTelemetry& otel, std::string name, const char* event_type, size_t attributes)
      : otel_(otel), builder_(otel.stackBuilder(std::move(name))) {
    if (!builder_) return;
    builder_->mutableAttributes().reserve(attributes + kRoom);
    Text(kTVKEventType, event_type);
  }
  // `key` names a constant (kept by address; a literal's length is known
  // where it is written).
  void Text(std::string_view key, std::string_view value) {
    if (builder_) builder_->mutableAttributes().appendAbsentStatic(key, value);
  }
  void Int(std::string_view key, int32_t value) {
    if (builder_) builder_->mutableAttributes().appendAbsentStaticInt(key, value);
  }
  // One attribute per row of `rows`, read from the item's member the row
  // names, in the rows' order (one loop for a run of plain members instead
  // of a copy of the reading code per member).
  template <size_t N>
  void Members(const TVKItemFields<N>& item, std::span<const MemberRow> rows) {
    if (!builder_) return;
    for (const MemberRow& row : rows) {
      // Every row names a member of the item's table; the check only lets
      // the compiler see the read stays within it.
      const plat::Value* v = row.field < N ? item[row.field] : nullptr;
      if (row.integer) {
        Int(row.key, Rounded(Number(v)));
      } else {
        Text(row.key, PageText(v, row.fallback).view());
      }
    }
  }
  void Record() {
    if (builder_) otel_.recordBuilt(*builder_);
  }

 private:
  // Room for the few attributes an event takes after its start.
  static constexpr size_t kRoom = 4;
  TVKTelemetry& otel_;
  std::optional<VynEventBuilder> builder_;
};

// The view items of one message grouped by the page view they report on:
// the item's "id", else the message's view id. The page agent reports one
// page view as several items (the view itself, its timings, its web
// vitals); each group is read into one record, so one page view makes one
// event, where the first of its items stands. Items of different views
// stay apart.
class PageViews {
 public:
  // `memory`: where the groups are kept.
  PageViews(const plat::Value::Array& items, std::span<const ItemKind> kinds, std::string_view view_id,
            std::pmr::memory_resource* memory)
      : items_(items), first_(memory), next_(memory) {
    const size_t views = static_cast<size_t>(std::count(kinds.begin(), kinds.end(), ItemKind::kView));
    if (views < 2) return;  // one view item at most (the common case): nothing to group
    // The view items by their view's id, in message order within one id.
    std::pmr::vector<std::pair<std::string_view, size_t>> by_id(memory);
    by_id.reserve(views);
    std::list<std::string> owned;  // ids that are not strings, as text
    for (size_t i = 0; i < items.size(); ++i) {
      if (kinds[i] != ItemKind::kView) continue;
      const plat::Value* v = items[i].Find("id");
      const PageText id(v, view_id);
      const bool in_place = !v || v->is_null() || v->is_string();
      by_id.emplace_back(in_place ? id.view() : std::string_view(owned.emplace_back(id.view())), i);
    }
    std::sort(by_id.begin(), by_id.end());  // by id, then position
    first_.assign(items.size(), kNone);
    next_.assign(items.size(), kNone);
    for (size_t k = 0; k < by_id.size(); ++k) {
      const bool starts = k == 0 || by_id[k - 1].first != by_id[k].first;
      first_[by_id[k].second] = starts ? by_id[k].second : first_[by_id[k - 1].second];
      if (!starts) next_[by_id[k - 1].second] = by_id[k].second;
    }
  }

  // Whether the view item at `i` is the first of its page view.
  bool Starts(size_t i) const { return first_.empty() || first_[i] == i; }
  // The record of the page view whose first item is at `i`.
  TVKViewModel ModelAt(size_t i) const {
    TVKViewModel model;
    for (size_t j = i; j != kNone; j = first_.empty() ? kNone : next_[j]) model.readScriptItem(items_[j]);
    return model;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  const plat::Value::Array& items_;
  // Per view item, when grouped (both empty otherwise): the index of its
  // view's first item, and of the view's next item (kNone after the last).
  std::pmr::vector<size_t> first_;
  std::pmr::vector<size_t> next_;
};

// Scratch memory for the bookkeeping of one message (its items' kinds, its
// page views' groups): on the stack for a message of a few dozen items,
// from the heap past that.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::pmr::memory_resource* memory() { return &arena_; }

 private:
  alignas(std::max_align_t) std::byte buffer_[2048];
  // Past the buffer, memory comes from the heap, never from the process's
  // default resource, which the host may set.
  std::pmr::monotonic_buffer_resource arena_{buffer_, sizeof buffer_, std::pmr::new_delete_resource()};
};

// The members a resource item's event takes as they are, from its message
// on (after its type, success and status).
constexpr MemberRow kResourceRows[] = {
    {"resource.message", ResourceKey("message"), false, {}},
    {"resource.duration", ResourceKey("duration"), true, {}},
    {"resource.dns_duration", ResourceKey("dns_duration"), true, {}},
    {"resource.connect_duration", ResourceKey("connect_duration"), true, {}},
    {"resource.ssl_duration", ResourceKey("ssl_duration"), true, {}},
    {"resource.redirect_duration", ResourceKey("redirect_duration"), true, {}},
    {"resource.download_duration", ResourceKey("download_duration"), true, {}},
    {"resource.first_byte_duration", ResourceKey("first_byte_duration"), true, {}},
    {"resource.timing_data", ResourceKey("timing_data"), false, {}},
    {"resource.trace_data", ResourceKey("trace_data"), false, {}},
};

// The attributes of an exception item's event, all members as they are.
constexpr MemberRow kExceptionRows[] = {
    {"exception.type", ExceptionKey("type"), false, "crash"},
    {"exception.name", ExceptionKey("name"), false, {}},
    {"exception.message", ExceptionKey("message"), false, {}},
    {"exception.file", ExceptionKey("file"), false, {}},
    {"exception.stack", ExceptionKey("stack"), false, {}},
    {"exception.source", ExceptionKey("source"), false, {}},
    {"exception.line", ExceptionKey("line"), true, {}},
    {"exception.column", ExceptionKey("column"), true, {}},
    {"exception.times", ExceptionKey("times"), true, {}},
};

void RecordView(TVKTelemetry& otel, const TVKViewModel& view, std::string_view view_id, std::string_view view_name) {
  ItemEvent e(otel, std::string(view_name), kTVKEventTypeView, 19);
  e.Text("view.view_type", "h5");
  e.Text("view.id", Or(view.screenId(), view_id));
  e.Text("view.name", Or(view.screenName(), view_name));
  e.Text("view.type", Or(view.screenType(), ""));
  e.Text("view.loading_type", view.screenLoadType());
  e.Text("view.url", view.screenURL());
  e.Text("view.referrer", view.screenLastURL());
  e.Int("view.dom_content_loaded", Rounded(view.screenDomContentLoad()));
  e.Int("view.dom_interactive", Rounded(view.screenDomInteractive()));
  e.Int("view.first_paint", Rounded(view.screenPaintFirst()));
  e.Int("view.load_event", Rounded(view.screenLoadDuration()));
  e.Int("view.dom_complete", Rounded(view.screenDomDuration()));
  e.Int("view.first_contentful_paint", Rounded(view.screenContentfulPaintFirst()));
  e.Text("view.snapshots", view.screenSnapshots());
  e.Int("view.largest_contentful_paint", Rounded(view.screenContentfulPaintLargest()));
  e.Int("view.first_input_delay", Rounded(view.screenFirstInputDelay()));
  e.Int("view.first_input_time", Rounded(view.screenFirstInputTime()));
  e.Int("view.cumulative_layout_shift", Rounded(view.screenCLS()));
  e.Record();
}

void RecordResource(TVKTelemetry& otel, const plat::Value& object, std::string_view view_id,
                    std::string_view view_name) {
  const TVKItemFields<kResourceKeys.size()> item(object, kResourceKeys);
  const PageText url(item[ResourceKey("url")]);
  const TVKPageAddress address(url.view());
  const PageText method(item[ResourceKey("method")]);
  const plat::Value* success_v = item[ResourceKey("success")];
  // Its integer value is 1: [1, 2) (no conversion of a number out of range).
  const bool success = success_v && success_v->is_number() && success_v->AsDouble() >= 1 && success_v->AsDouble() < 2;
  double status = -1;
  if (const plat::Value* status_v = item[ResourceKey("status_code")]) {
    status = Number(status_v);
  } else if (success_v) {
    status = success ? 200 : -1;
  }
  const PageText name(item[ResourceKey("name")]);
  std::string event_name;
  event_name.reserve(method.view().size() + 1 + name.view().size());
  event_name.append(method.view()).append(" ").append(name.view());
  ItemEvent e(otel, std::move(event_name), kTVKEventTypeResource, 23);
  e.Text("resource.url", address.url());
  e.Text("resource.name", address.path());
  e.Text("resource.domain", address.host());
  e.Text("resource.method", method.view());
  e.Text("resource.type", PageText(item[ResourceKey("type")], "api").view());
  e.Text("resource.success", success ? "1" : "0");
  e.Int("resource.status_code", Rounded(status));
  e.Members(item, kResourceRows);
  const PageText trace_id(item[ResourceKey("trace_id")]);
  if (!trace_id.view().empty()) e.Text("resource.trace_id", trace_id.view());
  e.Int("resource.times", Rounded(Number(item[ResourceKey("times")])));
  e.Text("view.id", view_id);
  e.Text("view.name", view_name);
  e.Record();
}

void RecordAction(TVKTelemetry& otel, const plat::Value& item, std::string_view view_id,
                  std::string_view view_name) {
  const TVKActionModel action = TVKActionModel::modelWithScriptMessage(item);
  std::string event_name = "Action: ";
  event_name.append(action.actionName());
  ItemEvent e(otel, std::move(event_name), kTVKEventTypeAction, 9);
  e.Text("action.type", action.actionType());
  e.Text("action.name", action.actionName());
  e.Text("action.method_info", action.actionInfo());
  e.Text("action.target_name", action.actionXPath());
  e.Text("action.snapshots", action.actionSnapshots());
  e.Int("action.duration", Rounded(action.actionDuration()));
  e.Text("view.id", view_id);
  e.Text("view.name", view_name);
  e.Record();
}

void RecordException(TVKTelemetry& otel, const plat::Value& object) {
  const TVKItemFields<kExceptionKeys.size()> item(object, kExceptionKeys);
  ItemEvent e(otel, "exception", kTVKEventTypeException, 10);
  e.Members(item, kExceptionRows);
  e.Record();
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
  plat::Value dict =
      plat::ParseJsonWithin(body.str(), kTVKMaxScriptMessageDepth).value_or(plat::Value::MakeObject());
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
  // The work is handed over by reference (a block made of it holds no
  // copy): the dispatch is synchronous.
  auto run = [&](const auto& work) {
    if (queue) {
      queue->dispatchSync(std::cref(work));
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
  const PageText view_id_text(view->Find("id"));
  const PageText view_name_text(view->Find("name"));
  const std::string_view view_id = view_id_text.view();
  const std::string_view view_name = view_name_text.view();
  if (otel_) {
    const plat::Value::Array& items = events->array();
    Scratch scratch;
    std::pmr::vector<ItemKind> kinds(items.size(), ItemKind::kNone, scratch.memory());
    for (size_t i = 0; i < items.size(); ++i) kinds[i] = KindOf(items[i]);
    const PageViews page_views(items, kinds, view_id, scratch.memory());
    for (size_t i = 0; i < items.size(); ++i) {
      const plat::Value& item = items[i];
      switch (kinds[i]) {
        case ItemKind::kView:
          if (page_views.Starts(i)) RecordView(*otel_, page_views.ModelAt(i), view_id, view_name);
          break;
        case ItemKind::kResource:
          RecordResource(*otel_, item, view_id, view_name);
          break;
        case ItemKind::kAction:
          RecordAction(*otel_, item, view_id, view_name);
          break;
        case ItemKind::kException:
          RecordException(*otel_, item);
          break;
        case ItemKind::kLongTask:
          TVKLogger::verbose("[CaptureWKWebView] [ScriptMessageHandler] userContentController. longTask not support now");
          break;
        case ItemKind::kNone:
          break;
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

// `text` escaped for a single-quoted script string, appended to `out`.
void AppendEscaped(const std::string& text, std::string& out) {
  // Bytes copied as they are: ASCII but for the quotes, the backslash and
  // the line breaks.
  static constexpr struct Plain {
    bool of[256] = {};
    constexpr Plain() {
      for (int c = 0; c < 0x80; ++c) of[c] = true;
      for (unsigned char c : {'\\', '"', '\'', '\n', '\r', '\f'}) of[c] = false;
    }
  } kPlain;
  for (size_t i = 0; i < text.size();) {
    const size_t run = i;
    while (i < text.size() && kPlain.of[static_cast<unsigned char>(text[i])]) ++i;
    out.append(text.data() + run, i - run);
    if (i == text.size()) break;
    const char c = text[i];
    // A two-character escape: a backslash and this.
    char escape = 0;
    switch (c) {
      case '\\': escape = '\\'; break;
      case '"': escape = '"'; break;
      case '\'': escape = '\''; break;
      case '\n': escape = 'n'; break;
      case '\r': escape = 'r'; break;
      case '\f': escape = 'f'; break;
      default: break;
    }
    if (escape != 0) {
      out.push_back('\\');
      out.push_back(escape);
      ++i;
      continue;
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
}

// The page agent's entry for native messages; its argument is a message's
// JSON text in a single-quoted script string.
constexpr std::string_view kCallStart = "window.__TVKBridge.handleMessageFromNative('";

// Evaluates `script` in `webView` on the main thread. The dispatch is
// synchronous, so the block holds the view and the script by reference
// (the caller's reference keeps the view alive through it), and the script
// is moved into the evaluation. The result is only logged: a completion is
// passed only when the line would be written.
void EvaluateScript(std::string script, const std::shared_ptr<plat::WKWebView>& webView) {
  TVKDispatchQueue::dispatchSyncOnMainQueue([&webView, &script] {
    plat::WKEvaluateCompletion completion;
    if (TVKLogger::level() & TVKLogger::kVerbose) {
      completion = [](plat::Value result, std::optional<std::string> error) {
        TVKLogger::verbose("[CaptureWKWebView] [ScriptMessageHandler] evaluateJavaScriptFunction. result: %s error: %s",
                           result.ToJson().c_str(), error.value_or("(null)").c_str());
      };
    }
    webView->evaluateJavaScript(std::move(script), std::move(completion));
  });
}

}  // namespace

std::string TVKScriptMessageHandler::escapeForScript(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  AppendEscaped(text, out);
  return out;
}

std::string TVKScriptMessageHandler::replyScript(const std::string& callbackId, const plat::Value* data,
                                                 const std::string& type, const plat::Value* error) {
  // The call with the native message's JSON text (its members in key
  // order, as the object of them writes it) as a script string. The
  // members' names and the punctuation are written already escaped; only
  // the members' values are escaped here, each as a whole JSON text (which
  // ends in an ASCII byte, so no sequence is split between two of them and
  // the script is the one the whole message escaped at once would make).
  std::string script;
  script.reserve(kCallStart.size() + 64 + 2 * (callbackId.size() + type.size()));
  script.append(kCallStart);
  std::string json;  // one member's JSON text
  const auto member = [&](std::string_view escaped_name, const plat::Value& value) {
    script.append(escaped_name);
    json.clear();
    plat::AppendJson(value, json);
    AppendEscaped(json, script);
  };
  // A string member (the callback id and the type): written between
  // escaped quotes as it is when every byte is printable ASCII that neither
  // JSON nor the script escapes (what the page agent's ids and the types
  // are), else as any other member.
  const auto string_member = [&](std::string_view escaped_name, const std::string& text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '\'';
    });
    if (!plain) {
      member(escaped_name, plat::Value(text));
      return;
    }
    script.append(escaped_name).append(R"(\")").append(text).append(R"(\")");
  };
  string_member(R"({\"callback_id\":)", callbackId);
  if (data) member(R"(,\"data\":)", *data);
  if (error) {
    member(R"(,\"error\":)",
           plat::Value::MakeObject({{"code", Text(*error, "code")}, {"message", Text(*error, "message")}}));
  }
  string_member(R"(,\"type\":)", type);
  script.append("}')");
  return script;
}

void TVKScriptMessageHandler::callJavaScript(const std::shared_ptr<plat::WKWebView>& webView,
                                             const std::string& callbackId, const plat::Value* data,
                                             const std::string& type, const plat::Value* error) {
  if (!webView) return;
  EvaluateScript(replyScript(callbackId, data, type, error), webView);
}
