// TVKResourceModel is the record of one network request: URL parts and
// method, outcome, phase durations and sizes. The resource pipeline makes one
// when capture starts a request, fills it from the task metrics and the
// response, and copies its values into the request's "resource" event.
//
// Durations are milliseconds, sizes bytes. The start stamp and the fallback
// duration are read on the monotonic clock (plat::GetClock()), never on the
// calibrated event clock, so a calibration while a request runs does not
// change its duration.
//
// Thread safety: none; a record belongs to one request, whose callbacks
// arrive one after another.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Platform/net/net_error.h"
#include "Platform/net/url_request.h"
#include "Platform/net/url_session_task_metrics.h"
#include "capture/network/TVKBaseModel.h"
#include "core/utils/TVKTypes.h"

class TVKResourceModel : public TVKBaseModel {
 public:
  TVKResourceModel() = default;
  // The URL parts and the method of `request` (absent: the defaults).
  explicit TVKResourceModel(const std::optional<plat::URLRequest>& request);
  static TVKResourceModel modelWithRequest(const std::optional<plat::URLRequest>& request) {
    return TVKResourceModel(request);
  }

  // Makes this record what TVKResourceModel(request) would be, keeping the
  // storage its texts already have (a reused record allocates nothing for
  // URLs no longer than those it held before).
  void reset(const std::optional<plat::URLRequest>& request);
  void reset(const plat::URLRequest& request);

  void recordURL(const plat::URL& url);
  // false: stamps the start; true: the milliseconds since the stamp become
  // requestDuration and the metrics count as valid.
  void recordRequestDuration(bool end);
  void recordRequestSize(int64_t size) { request_size_ = static_cast<double>(size); }
  void recordResponseSize(uint64_t size) { response_size_ += static_cast<double>(size); }
  void receivedMetrics(const plat::URLSessionTaskMetrics* metrics, const void* task);
  void completeWithResponse(const std::optional<plat::HTTPURLResponse>& response,
                            const std::optional<plat::NetError>& error);

  const std::string& urlFull() const { return url_full_; }
  const std::string& urlFragment() const { return url_fragment_; }
  const std::string& urlPath() const { return url_path_; }
  const std::string& urlQuery() const { return url_query_; }
  const std::string& urlHost() const { return url_host_; }
  const std::string& urlScheme() const { return url_scheme_; }
  const std::string& httpMethod() const { return http_method_; }
  const std::string& httpMethodOriginal() const { return http_method_original_; }
  const std::map<std::string, std::string>& requestHeaders() const { return request_headers_; }
  const std::map<std::string, std::string>& responseHeaders() const { return response_headers_; }
  const std::string& serverAddress() const { return server_address_; }
  int64_t serverPort() const { return server_port_; }
  const std::string& networkProtocolName() const { return network_protocol_name_; }
  const std::string& networkProtocolVersion() const { return network_protocol_version_; }
  int64_t statusCode() const { return status_code_; }
  const TVKOptionalString& errorType() const { return error_type_; }
  bool isSuccess() const { return success_; }
  double dnsLookUp() const { return dns_look_up_; }
  double tcpConnect() const { return tcp_connect_; }
  double tlsConnect() const { return tls_connect_; }
  double responseDuration() const { return response_duration_; }
  double ttfbDuration() const { return ttfb_duration_; }
  double requestSize() const { return request_size_; }
  double requestBodySize() const { return request_body_size_; }
  double responseSize() const { return response_size_; }
  double responseBodySize() const { return response_body_size_; }
  double requestDuration() const { return request_duration_; }
  bool metricIsValid() const { return metric_is_valid_; }

 private:
  // Every field back to its default, buffers kept.
  void clear();

  std::string url_full_;
  std::string url_fragment_;
  std::string url_path_ = "/";
  std::string url_query_;
  std::string url_host_;
  std::string url_scheme_;
  std::string http_method_ = "GET";
  std::string http_method_original_ = "GET";
  std::map<std::string, std::string> request_headers_;   // nothing fills it
  std::map<std::string, std::string> response_headers_;  // nothing fills it
  std::string server_address_;
  int64_t server_port_ = 0;
  std::string network_protocol_name_;
  std::string network_protocol_version_;
  int64_t status_code_ = -1;
  TVKOptionalString error_type_;
  bool success_ = false;
  double dns_look_up_ = 0;
  double tcp_connect_ = 0;
  double tls_connect_ = 0;
  double response_duration_ = 0;
  double ttfb_duration_ = 0;
  double request_size_ = 0;
  double request_body_size_ = 0;
  double response_size_ = 0;
  double response_body_size_ = 0;
  double request_duration_ = 0;
  int64_t start_nanos_ = 0;  // monotonic start stamp
  bool metric_is_valid_ = false;
};
