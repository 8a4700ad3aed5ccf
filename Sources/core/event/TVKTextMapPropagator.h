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
// TVKWriteTraceHeaders() writes the headers a request's rules ask for
// straight into two texts, without a carrier map, a setter or a
// propagator object; the propagators' inject() writes through the same
// code. What the sw8 header says about the application (the Base64 of its
// identifier and version) is made once for each state of the main bundle.
//
// Thread safety: propagators are immutable; inject() and the functions may
// run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Which trace headers a request gets: the union of the protocols of the
// rules that apply to it ("w3c" and "tracecontext", the W3C trace context's
// own name and the configuration's default, ask for "traceparent"; "sw8"
// for "sw8"; other names ask for nothing).
struct TVKTraceProtocols {
  bool traceparent = false;
  bool sw8 = false;
  void add(const std::vector<std::string>& protocols);
  // Adds what `other` asks for.
  void merge(const TVKTraceProtocols& other) {
    traceparent = traceparent || other.traceparent;
    sw8 = sw8 || other.sw8;
  }
};

// The trace headers of one request; an empty text is a header not written.
struct TVKTraceHeaders {
  std::string sw8;
  std::string traceparent;
  bool empty() const { return sw8.empty() && traceparent.empty(); }
};

// Writes into `out` (which it clears first) the headers `protocols` ask for,
// for the event ids and the request's absolute URL: nothing when an id is
// empty, and no sw8 when `url` is not an absolute URL.
void TVKWriteTraceHeaders(std::string_view trace_id, std::string_view span_id, std::string_view url,
                          TVKTraceProtocols protocols, TVKTraceHeaders& out);

// What the trace headers say about the application, for one state of the
// main bundle: "<short version> (<build>)" and the Base64 of the bundle
// identifier and of that version text.
struct TVKTraceAppTexts {
  uint64_t bundle_generation = 0;  // plat::MainBundleInfoGeneration() it was made at
  std::string version;
  std::string identifier_base64;
  std::string version_base64;
};
// The texts of the main bundle as it is now (made again only after it
// changed).
std::shared_ptr<const TVKTraceAppTexts> TVKCurrentTraceAppTexts();

// TVKWriteTraceHeaders() with the application's texts the caller read
// (TVKCurrentTraceAppTexts()), for a caller that needs them too: they are
// read once.
void TVKWriteTraceHeaders(std::string_view trace_id, std::string_view span_id, std::string_view url,
                          TVKTraceProtocols protocols, const TVKTraceAppTexts& app, TVKTraceHeaders& out);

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
