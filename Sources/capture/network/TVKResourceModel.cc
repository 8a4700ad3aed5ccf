/*
 * Holds one network request's record and is filled in stages: reset from the request (URL parts
 * and method), recordRequestDuration around the request, receivedMetrics from the task's timing
 * metrics, and completeWithResponse for the outcome. clear returns every field to its default
 * while keeping string buffers, so one record can be reused across requests.
 */
#include "capture/network/TVKResourceModel.h"

#include <cctype>
#include <string_view>

#include "Platform/foundation/clock.h"
#include "core/utils/TVKLogger.h"

namespace {

// (later - earlier) in milliseconds; 0 when either is absent.
double Millis(const std::optional<double>& earlier, const std::optional<double>& later) {
  // A missing timestamp yields 0, not an error.
  if (!earlier || !later) return 0;
  // E.g. earlier 10.25 and later 10.5 give (10.5 - 10.25) * 1000 = 250 ms.
  return (*later - *earlier) * 1000.0;
}

}  // namespace

TVKResourceModel::TVKResourceModel(const std::optional<plat::URLRequest>& request) { reset(request); }

void TVKResourceModel::reset(const std::optional<plat::URLRequest>& request) {
  if (request) {
    reset(*request);
  } else {
    clear();
  }
}

void TVKResourceModel::reset(const plat::URLRequest& request) {
  clear();
  recordURL(request.URL());
  http_method_original_.assign(request.HTTPMethod());
  http_method_.assign(request.HTTPMethod());
  // Only the copy in http_method_ is uppercased: "post" becomes "POST" while http_method_original_
  // keeps "post".
  for (char& c : http_method_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void TVKResourceModel::clear() {
  // Assignments and clear() keep each string's buffer.
  resetBaseModel();
  url_full_.clear();
  url_fragment_.clear();
  // A cleared record reads as a GET of "/" with no host.
  url_path_.assign("/");
  url_query_.clear();
  url_host_.clear();
  url_scheme_.clear();
  http_method_.assign("GET");
  http_method_original_.assign("GET");
  request_headers_.clear();
  response_headers_.clear();
  server_address_.clear();
  server_port_ = 0;
  network_protocol_name_.clear();
  network_protocol_version_.clear();
  // -1 marks "no status"; completeWithResponse keeps it on errors or a missing response.
  status_code_ = -1;
  error_type_.reset();
  success_ = false;
  dns_look_up_ = tcp_connect_ = tls_connect_ = 0;
  response_duration_ = ttfb_duration_ = 0;
  request_size_ = request_body_size_ = response_size_ = response_body_size_ = 0;
  request_duration_ = 0;
  start_nanos_ = 0;
  metric_is_valid_ = false;
}

void TVKResourceModel::recordURL(const plat::URL& url) {
  // An empty URL leaves the cleared defaults in place.
  if (url.empty()) return;
  // Assigned from references, not from temporaries, so a reused record
  // keeps its buffers.
  static const std::string kNone;
  url_full_.assign(url.absoluteString());
  url_fragment_.assign(url.fragment() ? *url.fragment() : kNone);
  url_query_.assign(url.query() ? *url.query() : kNone);
  url_host_.assign(url.host() ? *url.host() : kNone);
  url_scheme_.assign(url.scheme());
  if (url.path().empty()) {
    url_path_.assign("/");
  } else {
    url_path_.assign(url.path());
  }
}

void TVKResourceModel::recordRequestDuration(bool end) {
  // Called once with end=false to stamp the start, then with end=true; an end call without a start
  // measures from 0.
  int64_t now = plat::GetClock().MonotonicNanos();
  if (!end) {
    start_nanos_ = now;
    return;
  }
  // Nanoseconds to milliseconds: 2,500,000 ns gives 2.5 ms.
  request_duration_ = static_cast<double>(now - start_nanos_) / 1e6;
  metric_is_valid_ = true;
}

void TVKResourceModel::receivedMetrics(const plat::URLSessionTaskMetrics* metrics, const void* task) {
  if (metrics == nullptr || metrics->transactionMetrics.empty()) {
    TVKLogger::debug("[ResourceModel] receivedMetrics.<task#%p> no TransactionMetrics found", task);
    return;
  }
  // The last transaction that went to the network counts (no list of them
  // is built: this runs for every request).
  const plat::URLSessionTaskTransactionMetrics* last = nullptr;
  const auto& all = metrics->transactionMetrics;
  // Walks backwards; `i-- > 0` stops after index 0 without wrapping. The first non-cache entry
  // found is the last one that went to the network.
  for (size_t i = all.size(); i-- > 0;) {
    auto type = all[i].resourceFetchType;
    if (type == plat::URLSessionTaskMetricsResourceFetchType::kLocalCache ||
        type == plat::URLSessionTaskMetricsResourceFetchType::kUnknown) {
      TVKLogger::verbose("[ResourceModel] receivedMetrics.<task#%p> remove TransactionMetrics by idx: %d", task,
                         static_cast<int>(i));
      continue;
    }
    if (last == nullptr) last = &all[i];
  }
  // Seconds to milliseconds, set even when no network transaction exists; this overrides a
  // duration from recordRequestDuration.
  request_duration_ = metrics->taskInterval.duration * 1000.0;
  metric_is_valid_ = true;
  if (last == nullptr) {
    TVKLogger::debug("[ResourceModel] receivedMetrics.<task#%p> no valid TransactionMetrics found", task);
    return;
  }
  const plat::URLSessionTaskTransactionMetrics& t = *last;
  dns_look_up_ = Millis(t.domainLookupStartDate, t.domainLookupEndDate);
  tcp_connect_ = Millis(t.connectStartDate, t.connectEndDate);
  tls_connect_ = Millis(t.secureConnectionStartDate, t.secureConnectionEndDate);
  response_duration_ = Millis(t.responseStartDate, t.responseEndDate);
  // Time to first byte runs from request end to response start.
  ttfb_duration_ = Millis(t.requestEndDate, t.responseStartDate);
  // Sizes include headers; the body-only counts are kept separately.
  request_size_ = static_cast<double>(t.countOfRequestHeaderBytesSent + t.countOfRequestBodyBytesSent);
  request_body_size_ = static_cast<double>(t.countOfRequestBodyBytesSent);
  response_size_ = static_cast<double>(t.countOfResponseHeaderBytesReceived + t.countOfResponseBodyBytesReceived);
  response_body_size_ = static_cast<double>(t.countOfResponseBodyBytesReceived);
  if (t.remoteAddress) server_address_.assign(*t.remoteAddress);
  if (t.remotePort) server_port_ = *t.remotePort;
  if (t.networkProtocolName) {
    const std::string_view name = *t.networkProtocolName;
    // "h2" has no slash and leaves the version empty; "http/1.1" gives name "http" and version
    // "1.1".
    size_t slash = name.find('/');
    if (slash == std::string_view::npos) {
      network_protocol_name_.assign(name);
    } else {
      network_protocol_name_.assign(name.substr(0, slash));
      network_protocol_version_.assign(name.substr(slash + 1));
    }
  }
}

void TVKResourceModel::completeWithResponse(const std::optional<plat::HTTPURLResponse>& response,
                                            const std::optional<plat::NetError>& error) {
  if (error) {
    success_ = false;
    // An error wins even when a response is present.
    error_type_ = error->description;
    status_code_ = -1;
    return;
  }
  success_ = true;
  // With no error but no response, success is true while the status stays -1.
  status_code_ = response ? response->statusCode() : -1;
}
