#include "core/event/TVKTextMapPropagator.h"

#include <cctype>
#include <cstring>
#include <utility>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/bundle.h"
#include "core/utils/NSBundle+TVK.h"
#include "core/utils/NSString+TVK.h"
#include "core/utils/TVKTypes.h"

namespace {

constexpr char kTraceParent[] = "traceparent";
constexpr char kSw8[] = "sw8";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a malformed escape stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "00-<trace id>-<span id>-01".
void WriteTraceparent(std::string_view trace_id, std::string_view span_id, std::string& out) {
  out.reserve(3 + trace_id.size() + 1 + span_id.size() + 3);
  out.append("00-").append(trace_id).append("-").append(span_id).append("-01");
}

// The parts of an absolute URL as views into it: the host without
// brackets, the port when one is named (empty otherwise), and the path as
// written, before percent-decoding ("" when the URL has none).
struct URLPartViews {
  std::string_view host;
  std::string_view port;
  std::string_view path;
};

// The first of the characters `Stops` in `text` at or after `from`
// (text.size() when none). A plain scan: the sets are two or three
// characters and URLs are short.
template <char... Stops>
size_t FindFirstOf(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (((c == Stops) || ...)) return i;
  }
  return text.size();
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

std::optional<URLPartViews> ParseURLViews(std::string_view url) {
  // The scheme: scheme characters up to "://".
  size_t scheme_end = 0;
  while (scheme_end < url.size() && IsSchemeChar(url[scheme_end])) ++scheme_end;
  if (scheme_end == 0 || url.substr(scheme_end, 3) != "://") return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  const size_t authority_end = FindFirstOf<'/', '?', '#'>(rest, 0);
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = rest.substr(authority_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  URLPartViews parts;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = authority.substr(1, close - 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      parts.port = tail.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) parts.port = authority.substr(colon + 1);
  }
  if (!parts.port.empty() && !AllDigits(parts.port)) return std::nullopt;
  if (!after.empty() && after.front() == '/') parts.path = after.substr(0, FindFirstOf<'?', '#'>(after, 0));
  return parts;
}

// The length of `n` bytes in base64 (with padding).
constexpr size_t Base64Size(size_t n) { return (n + 2) / 3 * 4; }

// What the sw8 value says after the span id, for the absolute URL `url` and
// the application's texts `app`: "-0-<identifier>-<version>-<endpoint>-
// <address>"; false (and `out` as it was) when `url` is not absolute. The
// URL is read in place: only a path with escapes, or a long "host:port", is
// copied.
bool AppendSw8Tail(std::string_view url, const TVKTraceAppTexts& app, std::string& out) {
  std::optional<URLPartViews> parts = ParseURLViews(url);
  if (!parts) return false;  // not an absolute URL: no target to name
  std::string decoded;
  std::string_view path = parts->path;
  if (path.find('%') != std::string_view::npos) {
    decoded = PercentDecode(path);
    path = decoded;
  }
  if (path.empty()) path = "/";
  // The target address: "host:port", or the host alone.
  std::string_view target = parts->host;
  char joined[128];
  std::string long_joined;
  if (!parts->port.empty()) {
    const size_t size = parts->host.size() + 1 + parts->port.size();
    char* at = joined;
    if (size > sizeof joined) {
      long_joined.resize(size);
      at = long_joined.data();
    }
    std::memcpy(at, parts->host.data(), parts->host.size());
    at[parts->host.size()] = ':';
    std::memcpy(at + parts->host.size() + 1, parts->port.data(), parts->port.size());
    target = std::string_view(size > sizeof joined ? long_joined.data() : joined, size);
  }
  out.reserve(out.size() + 3 + app.identifier_base64.size() + 1 + app.version_base64.size() + 1 +
              Base64Size(path.size()) + 1 + Base64Size(target.size()));
  out += "-0-";
  out += app.identifier_base64;
  out += '-';
  out += app.version_base64;
  out += '-';
  NSStringTVK::tvk_base64Append(path, out);
  out += '-';
  NSStringTVK::tvk_base64Append(target, out);
  return true;
}

// The tail a thread wrote last, with what it was made from: a thread's
// requests mostly go to one address after another, and only the ids
// change from one to the next.
struct Sw8Tail {
  bool made = false;
  std::string url;
  std::string identifier_base64;
  std::string version_base64;
  std::string text;
};

// The sw8 value, with the application's texts `app`; false (and `out` as
// it was) when `url` is not absolute.
bool WriteSw8(std::string_view trace_id, std::string_view span_id, std::string_view url, const TVKTraceAppTexts& app,
              std::string& out) {
  thread_local Sw8Tail last;
  if (!last.made || last.url != url || last.identifier_base64 != app.identifier_base64 ||
      last.version_base64 != app.version_base64) {
    last.made = false;
    last.text.clear();
    if (!AppendSw8Tail(url, app, last.text)) return false;
    last.url.assign(url);
    last.identifier_base64 = app.identifier_base64;
    last.version_base64 = app.version_base64;
    last.made = true;
  }
  out.reserve(out.size() + 2 + Base64Size(trace_id.size()) + 1 + Base64Size(span_id.size()) + last.text.size());
  out += "1-";
  NSStringTVK::tvk_base64Append(trace_id, out);
  out += '-';
  NSStringTVK::tvk_base64Append(span_id, out);
  out += last.text;
  return true;
}

struct AppTextsSlot {
  plat::Mutex mu;
  std::shared_ptr<const TVKTraceAppTexts> texts GUARDED_BY(mu);
};
AppTextsSlot& AppTexts() {
  static plat::NoDestructor<AppTextsSlot> slot;
  return *slot;
}

}  // namespace

void TVKTraceProtocols::add(const std::vector<std::string>& protocols) {
  for (const std::string& protocol : protocols) {
    if (protocol == "w3c" || protocol == "tracecontext") {
      traceparent = true;
    } else if (protocol == "sw8") {
      sw8 = true;
    }
  }
}

namespace {

// TVKWriteTraceHeaders(), with the application's texts `app` or, when it is
// null, the current ones (read only when "sw8" is written).
void WriteTraceHeaders(std::string_view trace_id, std::string_view span_id, std::string_view url,
                       TVKTraceProtocols protocols, const TVKTraceAppTexts* app, TVKTraceHeaders& out) {
  out.sw8.clear();
  out.traceparent.clear();
  if (trace_id.empty() || span_id.empty()) return;
  if (protocols.traceparent) WriteTraceparent(trace_id, span_id, out.traceparent);
  if (protocols.sw8) WriteSw8(trace_id, span_id, url, app != nullptr ? *app : *TVKCurrentTraceAppTexts(), out.sw8);
}

}  // namespace

void TVKWriteTraceHeaders(std::string_view trace_id, std::string_view span_id, std::string_view url,
                          TVKTraceProtocols protocols, TVKTraceHeaders& out) {
  WriteTraceHeaders(trace_id, span_id, url, protocols, nullptr, out);
}

void TVKWriteTraceHeaders(std::string_view trace_id, std::string_view span_id, std::string_view url,
                          TVKTraceProtocols protocols, const TVKTraceAppTexts& app, TVKTraceHeaders& out) {
  WriteTraceHeaders(trace_id, span_id, url, protocols, &app, out);
}

std::shared_ptr<const TVKTraceAppTexts> TVKCurrentTraceAppTexts() {
  // The generation is read before the bundle: texts made from a newer
  // bundle than their number says are only made again once more.
  const uint64_t generation = plat::MainBundleInfoGeneration();
  // The texts this thread read last, while they still hold: no lock.
  thread_local std::shared_ptr<const TVKTraceAppTexts> last;
  if (last && last->bundle_generation == generation) return last;
  AppTextsSlot& slot = AppTexts();
  std::shared_ptr<const TVKTraceAppTexts> current;
  {
    plat::MutexLock lock(slot.mu);
    current = slot.texts;
  }
  if (!current || current->bundle_generation != generation) {
    auto made = std::make_shared<TVKTraceAppTexts>();
    made->bundle_generation = generation;
    made->version = NSBundleTVK::tvk_AppVersion();
    made->identifier_base64 = TVKBase64Encode(NSBundleTVK::tvk_packageName());
    made->version_base64 = TVKBase64Encode(made->version);
    current = made;
    plat::MutexLock lock(slot.mu);
    slot.texts = std::move(made);
  }
  last = current;
  return current;
}

std::string TVKBase64Encode(std::string_view text) { return NSStringTVK::tvk_base64Encode(text); }

std::optional<TVKURLParts> TVKParseURL(std::string_view url) {
  std::optional<URLPartViews> views = ParseURLViews(url);
  if (!views) return std::nullopt;
  TVKURLParts parts;
  parts.host = std::string(views->host);
  if (!views->port.empty()) parts.port = std::string(views->port);
  parts.path = PercentDecode(views->path);
  return parts;
}

// ---- W3C trace context ----

std::shared_ptr<TVKW3CTextMapPropagator> TVKW3CTextMapPropagator::propagator() {
  return std::make_shared<TVKW3CTextMapPropagator>();
}

void TVKW3CTextMapPropagator::inject(const VynContext* context, TVKHeaderMap& carrier,
                                     const TVKTextMapSetter& setter) const {
  if (!context || context->traceId().empty() || context->spanId().empty() || !setter) return;
  std::string value;
  WriteTraceparent(context->traceId(), context->spanId(), value);
  setter(carrier, kTraceParent, value);
}

// ---- SkyWalking v3 ----

TVKSkywalkingV3TextMapPropagator::TVKSkywalkingV3TextMapPropagator(TVKOptionalString url)
    : url_(std::move(url)) {}

std::shared_ptr<TVKSkywalkingV3TextMapPropagator> TVKSkywalkingV3TextMapPropagator::propagator(
    TVKOptionalString url) {
  return std::make_shared<TVKSkywalkingV3TextMapPropagator>(std::move(url));
}

void TVKSkywalkingV3TextMapPropagator::inject(const VynContext* context, TVKHeaderMap& carrier,
                                              const TVKTextMapSetter& setter) const {
  if (!url_ || !context || context->traceId().empty() || context->spanId().empty() || !setter) {
    return;
  }
  std::string value;
  if (!WriteSw8(context->traceId(), context->spanId(), *url_, *TVKCurrentTraceAppTexts(), value)) return;
  setter(carrier, kSw8, value);
}
