#include "core/event/TVKTextMapPropagator.h"

#include <cctype>
#include <utility>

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

}  // namespace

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
  setter(carrier, kTraceParent, "00-" + context->traceId() + "-" + context->spanId() + "-01");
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
  std::optional<TVKURLParts> url = TVKParseURL(*url_);
  if (!url) return;  // not an absolute URL: no target to name
  const std::string version = NSBundleTVK::tvk_AppVersion();
  std::string path = url->path.empty() ? std::string("/") : url->path;
  std::string target = url->port ? url->host + ":" + *url->port : url->host;
  std::string value;
  value += "1-";
  value += TVKBase64Encode(context->traceId()) + "-";
  value += TVKBase64Encode(context->spanId()) + "-";
  value += "0-";
  value += TVKBase64Encode(NSBundleTVK::tvk_packageName()) + "-";
  value += TVKBase64Encode(version) + "-";
  value += TVKBase64Encode(path) + "-";
  value += TVKBase64Encode(target);
  setter(carrier, kSw8, value);
}
