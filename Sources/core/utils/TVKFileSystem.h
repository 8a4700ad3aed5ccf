// TVKFileSystem names the agent's own folders:
//   <application support>/TarvoRUM/v1/<name>/<purpose>
// with purpose "Capture", "Data" or "Cache" and name the service id. Paths
// are answered as plain absolute paths without a trailing "/".
//
// The name and the purpose are each used as exactly ONE path component:
// plat::EncodePathComponent() writes "/", "\\", NUL and "%" as %XX, "." and
// ".." as %2E / %2E%2E and "" as "%", so no name can reach outside
// TarvoRUM/v1; ordinary ids come out unchanged.
//
// Creation failures are logged, not reported: callers find out when they
// write into the folder.
//
// Thread safety: callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/utils/TVKTypes.h"

class TVKFileSystem {
 public:
  // The application-support folder (created if missing); nullopt when the
  // platform cannot provide it.
  static TVKOptionalString rootDirectory();

  // root/TarvoRUM/v1/<name>/<scope>. With `create`, when nothing exists at
  // that path, the folder and its missing parents are made (mode 0700); a
  // failure logs warn "[FileSystem] <directoryURL> create directory error:
  // %@" and the path is still answered. nullopt only without a root.
  static TVKOptionalString directoryURL(std::string_view name, std::string_view scope,
                                        bool create);

  // The "Capture", "Data" and "Cache" folders of `name`, created if needed.
  static TVKOptionalString captureDirectoryURL(std::string_view name);
  static TVKOptionalString dataDirectoryURL(std::string_view name);
  static TVKOptionalString cacheDirectoryURL(std::string_view name);
};
