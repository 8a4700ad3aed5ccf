// URL is a parsed absolute URL: the text it was made from plus its parts.
// Parsing is done by libcurl's URL parser. Parts that the text does not
// have are nullopt (an empty query "?" is an empty string, no query at all
// is nullopt).
//
// Thread safety: an immutable value type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plat {

class URL {
 public:
  // An empty URL: absoluteString() is "" and every part is absent. A
  // request with an empty URL fails with a bad-URL error.
  URL() = default;

  // Parses an absolute URL with a scheme and a host (a "file" URL may have
  // no host: "file:///tmp/x"). Answers nullopt for text that is not one
  // (relative references, spaces, control bytes, missing host).
  static std::optional<URL> URLWithString(std::string_view text);

  // Resolves `reference` (absolute or relative) against `base`.
  static std::optional<URL> Resolve(const URL& base, std::string_view reference);

  bool empty() const { return absolute_.empty(); }
  const std::string& absoluteString() const { return absolute_; }
  const std::string& scheme() const { return scheme_; }      // lower case
  // As written (host names are compared case-insensitively elsewhere).
  const std::optional<std::string>& host() const { return host_; }
  // The explicit port, or nullopt when the text has none.
  std::optional<int> port() const { return port_; }
  // The port used to connect: the explicit one or the scheme's default
  // (443 for https, 80 for http, 0 when unknown).
  int effectivePort() const;
  // The path; "/" when the text has none.
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  friend bool operator==(const URL& a, const URL& b) { return a.absolute_ == b.absolute_; }

 private:
  std::string absolute_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace plat
