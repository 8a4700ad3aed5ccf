// Trace-header propagators: each writes one distributed-tracing header for
// an event's context into a header map through a setter.
//   W3C trace context: "traceparent" = "00-<trace id>-<span id>-01".
//   SkyWalking v3: "sw8" = eight fields joined by "-": "1" (sampled),
//     Base64(trace id), Base64(span id) as the segment id, "0" (parent span
//     id), Base64(bundle id) as parent service, Base64("<short version>
//     (<build>)") as parent service instance, Base64(URL path, "/" when the
//     URL has none) as parent endpoint, Base64("host:port", or the host
//     alone without an explicit port) as the target address.
// Base64 is the standard alphabet with padding and no line breaks.
//
// Thread safety: propagators are immutable; inject() may run on any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/event/VynContext.h"
#include "core/utils/TVKTypes.h"

using TVKHeaderMap = std::map<std::string, std::string>;
using TVKTextMapSetter =
    std::function<void(TVKHeaderMap& carrier, const std::string& key, const std::string& value)>;

class TVKTextMapPropagator {
 public:
  virtual ~TVKTextMapPropagator() = default;
  // Writes the header when the context has non-empty ids and a setter is
  // given; otherwise does nothing.
  virtual void inject(const VynContext* context, TVKHeaderMap& carrier,
                      const TVKTextMapSetter& setter) const = 0;
};

class TVKW3CTextMapPropagator : public TVKTextMapPropagator {
 public:
  static std::shared_ptr<TVKW3CTextMapPropagator> propagator();
  void inject(const VynContext* context, TVKHeaderMap& carrier,
              const TVKTextMapSetter& setter) const override;
};

class TVKSkywalkingV3TextMapPropagator : public TVKTextMapPropagator {
 public:
  // The URL of the request (nullopt: no URL, nothing is injected).
  explicit TVKSkywalkingV3TextMapPropagator(TVKOptionalString url);
  static std::shared_ptr<TVKSkywalkingV3TextMapPropagator> propagator(
      TVKOptionalString url);
  void inject(const VynContext* context, TVKHeaderMap& carrier,
              const TVKTextMapSetter& setter) const override;
  const TVKOptionalString& url() const { return url_; }

 private:
  const TVKOptionalString url_;
};

// Standard Base64 of the bytes of `text`, padded, without line breaks.
std::string TVKBase64Encode(std::string_view text);

// The parts of an absolute URL the propagators read. host is empty when the
// URL has none; port is set only when the URL names one; path is the
// percent-decoded path ("" when the URL has none).
struct TVKURLParts {
  std::string host;
  TVKOptionalString port;
  std::string path;
};
std::optional<TVKURLParts> TVKParseURL(std::string_view url);
