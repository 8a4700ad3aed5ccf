#include "core/utils/TVKFileSystem.h"

#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "core/utils/TVKLogger.h"

std::optional<std::string> TVKFileSystem::rootDirectory() {
  return plat::ApplicationSupportDirectory(true);
}

std::optional<std::string> TVKFileSystem::directoryURL(std::string_view name,
                                                       std::string_view scope, bool create) {
  std::optional<std::string> root = rootDirectory();
  if (!root) return std::nullopt;
  std::string path = *root + "/TarvoRUM/v1/" + plat::EncodePathComponent(name) + "/" +
                     plat::EncodePathComponent(scope);
  if (create) {
    if (!plat::file::Exists(path)) {
      std::string error;
      if (!plat::CreateDirectories(path, 0700, &error)) {
        TVKLogger::warn("[FileSystem] <directoryURL> create directory error: %s", error.c_str());
      }
    }
  }
  return path;
}

std::optional<std::string> TVKFileSystem::captureDirectoryURL(std::string_view name) {
  return directoryURL(name, "Capture", true);
}

std::optional<std::string> TVKFileSystem::dataDirectoryURL(std::string_view name) {
  return directoryURL(name, "Data", true);
}

std::optional<std::string> TVKFileSystem::cacheDirectoryURL(std::string_view name) {
  return directoryURL(name, "Cache", true);
}
