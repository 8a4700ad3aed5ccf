/*
 * Turns text into URL values with libcurl's URL parser. URLWithString checks the bytes, has a
 * CURLU handle parse them, then copies scheme, host, port, path, query and fragment into one
 * shared Parts block. Resolve lets libcurl apply a reference to a base and sends the combined text
 * back through URLWithString, so a resolved URL passes the same checks as a parsed one.
 */
#include "Platform/net/url.h"

#include <curl/curl.h>

#include <memory>

#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {
namespace {

// Frees the handle when a UrlHandle goes out of scope, including on each early return.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Answers nullopt when libcurl reports an error or no value; otherwise copies the text and frees
// libcurl's buffer.
std::optional<std::string> GetPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

bool HasForbiddenBytes(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::optional<URL> URL::URLWithString(std::string_view text) {
  if (text.empty() || HasForbiddenBytes(text)) return std::nullopt;
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string copy(text);
  // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl cannot fetch still parse.
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto parts = std::make_shared<Parts>();
  std::optional<std::string> scheme = GetPart(u.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = GetPart(u.get(), CURLUPART_HOST);
  // A file URL names no host ("file:///tmp/x"); every other URL does.
  const bool is_file = scheme && *scheme == "file";
  if (!scheme || (!is_file && (!host || host->empty()))) return std::nullopt;
  parts->absolute = copy;
  parts->scheme = *scheme;
  if (host && !host->empty()) parts->host = host;
  if (std::optional<std::string> port = GetPart(u.get(), CURLUPART_PORT)) {
    parts->port = std::stoi(*port);
  }
  std::optional<std::string> path = GetPart(u.get(), CURLUPART_PATH);
  if (path && !path->empty()) {
    parts->path = std::move(*path);
  } else {
    parts->path.assign(1, '/');
  }
  parts->query = GetPart(u.get(), CURLUPART_QUERY);
  parts->fragment = GetPart(u.get(), CURLUPART_FRAGMENT);
  // libcurl drops an empty query or fragment; keep the difference between
  // "?" and no query at all.
  size_t hash = copy.find('#');
  if (!parts->fragment && hash != std::string::npos) parts->fragment = "";
  size_t question = copy.find('?');
  if (!parts->query && question != std::string::npos && question < hash) parts->query = "";
  URL url;
  url.parts_ = std::move(parts);
  return url;
}

std::optional<URL> URL::Resolve(const URL& base, std::string_view reference) {
  if (base.empty() || HasForbiddenBytes(reference)) return std::nullopt;
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string ref(reference);
  // The base is set first so that libcurl resolves the reference relative to it.
  if (curl_url_set(u.get(), CURLUPART_URL, base.absoluteString().c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> full = GetPart(u.get(), CURLUPART_URL);
  if (!full) return std::nullopt;
  return URLWithString(*full);
}

const URL::Parts& URL::EmptyParts() {
  // Never destroyed, so empty URLs can still read it during process exit.
  static const NoDestructor<Parts> empty;
  return *empty;
}

int URL::effectivePort() const {
  const Parts& p = parts();
  if (p.port) return *p.port;
  if (p.scheme == "https") return 443;
  if (p.scheme == "http") return 80;
  return 0;
}

}  // namespace tarvo::plat
