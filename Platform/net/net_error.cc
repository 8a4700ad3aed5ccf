/*
 * Builds NetError values. Make sets the code, looks up the code's standard sentence through
 * DescriptionForCode and keeps the caller's detail, leaving the domain at its default. ToString
 * renders domain, code and description on one line.
 */
#include "Platform/net/net_error.h"

namespace tarvo::plat {

NetError NetError::Make(long code, std::string detail) {
  NetError e;
  e.code = code;
  // The description follows the code passed here; if the code is changed afterwards, the error
  // keeps the old sentence.
  e.description = DescriptionForCode(code);
  e.detail = std::move(detail);
  return e;
}

// Returns string literals, which live for the whole program, so callers may keep the pointer.
const char* NetError::DescriptionForCode(long code) {
  switch (code) {
    case kURLErrorCancelled: return "cancelled";
    case kURLErrorBadURL: return "bad URL";
    case kURLErrorTimedOut: return "The request timed out.";
    case kURLErrorUnsupportedURL: return "unsupported URL";
    case kURLErrorCannotFindHost: return "A server with the specified hostname could not be found.";
    case kURLErrorCannotConnectToHost: return "Could not connect to the server.";
    case kURLErrorNetworkConnectionLost: return "The network connection was lost.";
    case kURLErrorHTTPTooManyRedirects: return "too many HTTP redirects";
    case kURLErrorResourceUnavailable: return "resource unavailable";
    case kURLErrorNotConnectedToInternet: return "The Internet connection appears to be offline.";
    case kURLErrorBadServerResponse: return "bad server response";
    case kURLErrorUserCancelledAuthentication: return "cancelled authentication";
    case kURLErrorZeroByteResource: return "zero byte resource";
    case kURLErrorCannotDecodeContentData: return "cannot decode content data";
    case kURLErrorDataLengthExceedsMaximum: return "resource exceeds maximum size";
    case kURLErrorSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case kURLErrorServerCertificateUntrusted:
      return "The certificate for this server is invalid.";
    case kURLErrorClientCertificateRejected: return "client certificate rejected";
    case kURLErrorCannotCreateFile: return "cannot create file";
    case kURLErrorCannotOpenFile: return "cannot open file";
    case kURLErrorCannotWriteToFile: return "cannot write to file";
    // Any code without a case of its own, kURLErrorUnknown among them, gets this sentence.
    default: return "unknown error";
  }
}

std::string NetError::ToString() const {
  // Leaves detail out. Example: Make(kURLErrorTimedOut).ToString() gives "domain: URLErrorDomain,
  // code: -1001, description: The request timed out."
  return "domain: " + domain + ", code: " + std::to_string(code) + ", description: " + description;
}

}  // namespace tarvo::plat
