// URLRequest describes one HTTP request: URL, method, header fields, body
// and time-out interval. HTTPURLResponse is the answer's status line and
// header fields. Bodies are bytes held in a std::string (plat::Data).
//
// Thread safety: value types; copy them to hand them to another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/net/http_header_fields.h"
#include "Platform/net/url.h"

namespace plat {

// Bytes (not necessarily text).
using Data = std::string;

// The time-out interval a request has unless it is given another one.
inline constexpr double kDefaultTimeoutInterval = 60.0;

class URLRequest {
 public:
  URLRequest() = default;
  explicit URLRequest(plat::URL url) : url_(std::move(url)) {}
  static URLRequest requestWithURL(plat::URL url) { return URLRequest(std::move(url)); }

  const plat::URL& URL() const { return url_; }
  void setURL(plat::URL url) { url_ = std::move(url); }

  // "GET" unless set.
  const std::string& HTTPMethod() const { return method_; }
  void setHTTPMethod(std::string_view method) { method_.assign(method); }

  const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }
  void setAllHTTPHeaderFields(HTTPHeaderFields fields) { headers_ = std::move(fields); }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const {
    return headers_.Get(field);
  }
  // Replaces the field's value (adds the field when absent).
  void setValue(std::string_view value, std::string_view field) { headers_.Set(field, value); }
  // Appends to the field's value, comma-separated (adds it when absent).
  void addValue(std::string_view value, std::string_view field) { headers_.Add(field, value); }

  const Data& HTTPBody() const { return body_; }
  void setHTTPBody(Data body) { body_ = std::move(body); }

  // A body read piece by piece when the request is sent by an upload task
  // made with uploadTaskWithStreamedRequest: the function answers the next
  // piece, and an empty piece at the end. Shared between copies.
  const std::function<Data()>& HTTPBodyStream() const { return body_stream_; }
  void setHTTPBodyStream(std::function<Data()> stream) { body_stream_ = std::move(stream); }

  // Longest time, in seconds, the request may stay idle (nothing sent or
  // received) before it fails with a time-out error.
  double timeoutInterval() const { return timeout_; }
  void setTimeoutInterval(double seconds) { timeout_ = seconds; }

  // Most bytes of response body the request takes; 0: no limit. An answer
  // that declares (Content-Length) or sends more ends the task with a
  // kURLErrorDataLengthExceedsMaximum error, and what was received of its
  // body is dropped; its response (status and headers) is still given.
  int64_t maximumResponseBodyLength() const { return max_response_body_; }
  void setMaximumResponseBodyLength(int64_t bytes) { max_response_body_ = bytes > 0 ? bytes : 0; }

 private:
  plat::URL url_;
  std::string method_ = "GET";
  HTTPHeaderFields headers_;
  Data body_;
  std::function<Data()> body_stream_;
  double timeout_ = kDefaultTimeoutInterval;
  int64_t max_response_body_ = 0;
};

class HTTPURLResponse {
 public:
  HTTPURLResponse() = default;
  HTTPURLResponse(plat::URL url, int status_code, std::string http_version, HTTPHeaderFields headers)
      : rep_(std::make_shared<const Rep>(Rep{std::move(url), status_code, std::move(http_version),
                                              std::move(headers)})) {}

  // The URL the response came from.
  const plat::URL& URL() const { return rep().url; }
  int statusCode() const { return rep().status; }
  // Header fields as received; repeated lines are joined with ", ".
  const HTTPHeaderFields& allHeaderFields() const { return rep().headers; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const {
    return rep().headers.Get(field);
  }
  // "HTTP/1.1", "HTTP/2", ...
  const std::string& HTTPVersion() const { return rep().version; }
  // The Content-Length header, or -1 when absent or not a number.
  long long expectedContentLength() const;

 private:
  // A response never changes once made: copies share it, so handing a
  // response on (to a task, a handler, a delegate) allocates nothing.
  struct Rep {
    plat::URL url;
    int status = 0;
    std::string version;
    HTTPHeaderFields headers;
  };
  static const Rep& EmptyRep();
  const Rep& rep() const { return rep_ ? *rep_ : EmptyRep(); }

  std::shared_ptr<const Rep> rep_;  // null: the default response
};

}  // namespace plat
