#include "core/event/TVKTextMapPropagator.h"

#include <cctype>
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

// The sw8 value; false (and `out` as it was) when `url` is not absolute.
bool WriteSw8(std::string_view trace_id, std::string_view span_id, std::string_view url, std::string& out) {
  std::optional<TVKURLParts> parts = TVKParseURL(url);
  if (!parts) return false;  // not an absolute URL: no target to name
  const std::shared_ptr<const TVKTraceAppTexts> app = TVKCurrentTraceAppTexts();
  const std::string_view path = parts->path.empty() ? std::string_view("/") : std::string_view(parts->path);
  auto base64_size = [](size_t n) { return (n + 2) / 3 * 4; };
  const size_t target_size = parts->host.size() + (parts->port ? 1 + parts->port->size() : 0);
  out.reserve(out.size() + 2 + base64_size(trace_id.size()) + 1 + base64_size(span_id.size()) + 3 +
              app->identifier_base64.size() + 1 + app->version_base64.size() + 1 + base64_size(path.size()) + 1 +
              base64_size(target_size) + 1);
  out += "1-";
  NSStringTVK::tvk_base64Append(trace_id, out);
  out += '-';
  NSStringTVK::tvk_base64Append(span_id, out);
  out += "-0-";
  out += app->identifier_base64;
  out += '-';
  out += app->version_base64;
  out += '-';
  NSStringTVK::tvk_base64Append(path, out);
  out += '-';
  if (parts->port) {
    parts->host += ':';
    parts->host += *parts->port;
  }
  NSStringTVK::tvk_base64Append(parts->host, out);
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

void TVKWriteTraceHeaders(std::string_view trace_id, std::string_view span_id, std::string_view url,
                          TVKTraceProtocols protocols, TVKTraceHeaders& out) {
  out.sw8.clear();
  out.traceparent.clear();
  if (trace_id.empty() || span_id.empty()) return;
  if (protocols.traceparent) WriteTraceparent(trace_id, span_id, out.traceparent);
  if (protocols.sw8) WriteSw8(trace_id, span_id, url, out.sw8);
}

std::shared_ptr<const TVKTraceAppTexts> TVKCurrentTraceAppTexts() {
  // The generation is read before the bundle: texts made from a newer
  // bundle than their number says are only made again once more.
  const uint64_t generation = plat::MainBundleInfoGeneration();
  AppTextsSlot& slot = AppTexts();
  {
    plat::MutexLock lock(slot.mu);
    if (slot.texts && slot.texts->bundle_generation == generation) return slot.texts;
  }
  auto made = std::make_shared<TVKTraceAppTexts>();
  made->bundle_generation = generation;
  made->version = NSBundleTVK::tvk_AppVersion();
  made->identifier_base64 = TVKBase64Encode(NSBundleTVK::tvk_packageName());
  made->version_base64 = TVKBase64Encode(made->version);
  plat::MutexLock lock(slot.mu);
  slot.texts = made;
  return made;
}

std::string TVKBase64Encode(std::string_view text) { return NSStringTVK::tvk_base64Encode(text); }

std::optional<TVKURLParts> TVKParseURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (size_t i = 0; i < scheme_end; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(scheme_end + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  TVKURLParts parts;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      port = tail.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    parts.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    if (!AllDigits(port)) return std::nullopt;
    parts.port = std::string(port);
  }
  if (!after.empty() && after.front() == '/') {
    parts.path = PercentDecode(after.substr(0, after.find_first_of("?#")));
  }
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
  if (!WriteSw8(context->traceId(), context->spanId(), *url_, value)) return;
  setter(carrier, kSw8, value);
}
