// URL is a parsed absolute URL: the text it was made from plus its parts.
// Parsing is done by libcurl's URL parser. Parts that the text does not
// have are nullopt (an empty query "?" is an empty string, no query at all
// is nullopt).
//
// Thread safety: an immutable value type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/foundation/visibility.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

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

  bool empty() const { return parts().absolute.empty(); }
  const std::string& absoluteString() const { return parts().absolute; }
  const std::string& scheme() const { return parts().scheme; }      // lower case
  const std::optional<std::string>& host() const { return parts().host; }
  std::optional<int> port() const { return parts().port; }
  int effectivePort() const;
  const std::string& path() const { return parts().path; }
  const std::optional<std::string>& query() const { return parts().query; }
  const std::optional<std::string>& fragment() const { return parts().fragment; }

  friend bool operator==(const URL& a, const URL& b) { return a.absoluteString() == b.absoluteString(); }

 private:
  // A URL never changes once parsed: copies share its parts, so copying a
  // URL (or a request holding one) allocates nothing.
  struct Parts {
    std::string absolute;
    std::string scheme;
    std::optional<std::string> host;
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  static const Parts& EmptyParts();
  const Parts& parts() const { return parts_ ? *parts_ : EmptyParts(); }

  std::shared_ptr<const Parts> parts_;  // null: the empty URL
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
