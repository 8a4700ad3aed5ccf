// URLSessionConfiguration holds the settings a URLSession applies to each of
// its tasks: time-outs and header fields added to every request. This layer
// keeps no cache, cookie store or credential store on disk, so every
// configuration behaves as an ephemeral one; the ephemeral/default
// distinction is kept only as a flag.
//
// Thread safety: a value type; a session copies it at creation.
#pragma once

#include "Platform/foundation/visibility.h"
#include "Platform/net/http_header_fields.h"
#include "Platform/net/url_request.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

struct URLSessionConfiguration {
  static URLSessionConfiguration defaultSessionConfiguration();
  static URLSessionConfiguration ephemeralSessionConfiguration();

  // Longest idle time (nothing sent or received) of a task, in seconds. A
  // task uses the smaller of this and its request's timeoutInterval().
  double timeoutIntervalForRequest = kDefaultTimeoutInterval;
  // Longest whole life of a task from resume to completion, in seconds.
  double timeoutIntervalForResource = 7 * 24 * 3600.0;
  // Longest time to establish the connection (TCP and TLS), in seconds.
  double connectTimeout = kDefaultTimeoutInterval;
  // Added to each request that does not carry the same field itself.
  HTTPHeaderFields HTTPAdditionalHeaders;
  // Informational: true for ephemeralSessionConfiguration().
  bool ephemeral = false;
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
