// Task metrics: timing and size facts of one task, collected from libcurl's
// timers and counters when the task ends and handed to the session
// delegate's didFinishCollectingMetrics before the task's completion.
//
// Dates are wall-clock seconds since 1970 (plat::GetClock().Now() at the
// start of the transfer plus libcurl's monotonic offsets, so the dates of
// one transaction never go backwards). A date is nullopt when the phase did
// not happen (no name lookup or connection on a reused connection, no TLS
// for plain HTTP, no response after a failure).
//
// Thread safety: value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/visibility.h"
#include "Platform/net/url_request.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

enum class URLSessionTaskMetricsResourceFetchType {
  kUnknown = 0,
  kNetworkLoad = 1,
  kServerPush = 2,
  kLocalCache = 3,
};

struct URLSessionTaskTransactionMetrics {
  URLRequest request;
  std::optional<HTTPURLResponse> response;

  std::optional<double> fetchStartDate;
  std::optional<double> domainLookupStartDate;
  std::optional<double> domainLookupEndDate;
  std::optional<double> connectStartDate;
  std::optional<double> secureConnectionStartDate;
  std::optional<double> secureConnectionEndDate;
  std::optional<double> connectEndDate;  // includes the TLS handshake
  std::optional<double> requestStartDate;
  std::optional<double> requestEndDate;
  std::optional<double> responseStartDate;
  std::optional<double> responseEndDate;

  // "http/1.0", "http/1.1", "h2" or "h3"; nullopt when nothing was received.
  std::optional<std::string> networkProtocolName;
  bool reusedConnection = false;
  URLSessionTaskMetricsResourceFetchType resourceFetchType =
      URLSessionTaskMetricsResourceFetchType::kNetworkLoad;

  int64_t countOfRequestHeaderBytesSent = 0;
  int64_t countOfRequestBodyBytesSent = 0;
  int64_t countOfResponseHeaderBytesReceived = 0;
  int64_t countOfResponseBodyBytesReceived = 0;

  std::optional<std::string> remoteAddress;
  std::optional<int> remotePort;
  std::optional<std::string> localAddress;
  std::optional<int> localPort;
};

struct DateInterval {
  double startDate = 0;  // seconds since 1970
  double duration = 0;   // seconds
  double endDate() const { return startDate + duration; }
};

struct URLSessionTaskMetrics {
  // One entry per request sent on the network for the task (empty when the
  // task was cancelled before it started).
  std::vector<URLSessionTaskTransactionMetrics> transactionMetrics;
  // From resume() to completion.
  DateInterval taskInterval;
  int redirectCount = 0;
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
