/*
 * Builds folder paths of the form root/TarvoRUM/v1/<name>/<scope> under the application-support
 * root and can create them. The Capture, Data and Cache helpers all go through directoryURL with
 * create set.
 */
#include "core/utils/TVKFileSystem.h"

#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

TVKOptionalString TVKFileSystem::rootDirectory() {
  return plat::ApplicationSupportDirectory(true);
}

TVKOptionalString TVKFileSystem::directoryURL(std::string_view name,
                                              std::string_view scope, bool create) {
  TVKOptionalString root = rootDirectory();
  if (!root) return std::nullopt;
  // Each of name and scope is encoded as a single path component, so name "svc" with scope "Data"
  // gives <root>/TarvoRUM/v1/svc/Data.
  std::string path = *root + "/TarvoRUM/v1/" + plat::EncodePathComponent(name) + "/" +
                     plat::EncodePathComponent(scope);
  if (create) {
    if (!plat::file::Exists(path)) {
      std::string error;
      // A failed creation is only logged; the path is still returned, so callers find out when
      // they write into it.
      if (!plat::CreateDirectories(path, 0700, &error)) {
        TVKLogger::warn("[FileSystem] <directoryURL> create directory error: %s", error.c_str());
      }
    }
  }
  return path;
}

TVKOptionalString TVKFileSystem::captureDirectoryURL(std::string_view name) {
  return directoryURL(name, "Capture", true);
}

TVKOptionalString TVKFileSystem::dataDirectoryURL(std::string_view name) {
  return directoryURL(name, "Data", true);
}

TVKOptionalString TVKFileSystem::cacheDirectoryURL(std::string_view name) {
  return directoryURL(name, "Cache", true);
}
