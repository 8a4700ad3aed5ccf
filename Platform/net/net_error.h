// NetError is the one error type of the URL loading layer: a domain, a
// code and a human-readable description, plus libcurl's own detail text.
// Every transfer ends in exactly one outcome: a response or a NetError.
//
// Codes of kURLErrorDomain use the numbering that hosts of the URL loading
// system already know (-999 cancelled, -1001 timed out, ...), so code that
// branches on them (the upload bridge maps -1011 and -1012) keeps working.
//
// Thread safety: a value type.
#pragma once

#include <string>

#include "Platform/foundation/visibility.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

inline constexpr const char* kURLErrorDomain = "URLErrorDomain";

enum URLErrorCode : long {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorUnsupportedURL = -1002,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorHTTPTooManyRedirects = -1007,
  kURLErrorResourceUnavailable = -1008,
  kURLErrorNotConnectedToInternet = -1009,
  kURLErrorBadServerResponse = -1011,
  kURLErrorUserCancelledAuthentication = -1012,
  kURLErrorZeroByteResource = -1014,
  kURLErrorCannotDecodeContentData = -1016,
  kURLErrorDataLengthExceedsMaximum = -1103,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateUntrusted = -1202,
  kURLErrorClientCertificateRejected = -1205,
  kURLErrorCannotCreateFile = -3000,
  kURLErrorCannotOpenFile = -3001,
  kURLErrorCannotWriteToFile = -3003,
};

struct NetError {
  std::string domain = kURLErrorDomain;
  long code = kURLErrorUnknown;
  // A short, stable sentence for the code (what a host shows or records).
  std::string description;
  // Extra detail for logs (libcurl's message), may be empty.
  std::string detail;

  // `description` filled with the standard sentence for `code`.
  static NetError Make(long code, std::string detail = {});
  // The standard sentence for a code of kURLErrorDomain.
  static const char* DescriptionForCode(long code);
  // "domain: <domain>, code: <code>, description: <description>".
  std::string ToString() const;
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
