/*
 * Works out the per-user folders where the agent keeps its data and caches. Each path is a base
 * folder plus one encoded path component naming the application. The base is a test override from
 * the shared, mutex-guarded Roots; else the XDG variable; else a folder under the home folder;
 * else a private per-user folder under /tmp. With `create`, the folder is made with mode 0700.
 * PrivateUserFolder makes that /tmp fallback and only accepts it when it is a real folder owned by
 * this user and closed to others.
 */
#include "Platform/system/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/bundle.h"
#include "Platform/system/file.h"

namespace plat {
namespace {

// Overrides of the data and cache bases; when a field is empty, the base is computed from the
// environment on each call.
struct Roots {
  plat::Mutex mu;
  std::optional<std::string> data_home GUARDED_BY(mu);
  std::optional<std::string> cache_home GUARDED_BY(mu);
};
Roots& TheRoots() {
  static plat::NoDestructor<Roots> r;
  return *r;
}

// HOME counts only when it is absolute; otherwise the password database entry for the real user id
// is used. If 16384 bytes are too small for that entry, getpwuid_r fails and the answer is
// nullopt.
std::optional<std::string> HomeFolder() {
  const char* home = getenv("HOME");
  if (home && home[0] == '/') return std::string(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] == '/') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

// The XDG base: the variable when it holds an absolute path, else
// home + fallback, else (no home folder) `private_name` in this user's
// private folder.
std::optional<std::string> XdgBase(const char* variable, const char* fallback, const char* private_name) {
  const char* value = getenv(variable);
  if (value && value[0] == '/') return std::string(value);
  std::optional<std::string> home = HomeFolder();
  if (home) return *home + "/" + fallback;
  // With no home folder this gives, for example, "/tmp/tarvo-1000/data" for user 1000.
  std::optional<std::string> own = PrivateUserFolder("/tmp");
  if (!own) return std::nullopt;
  return *own + "/" + private_name;
}

std::string ApplicationFolderName() {
  BundleInfo info = MainBundleInfo();
  // The identifier is preferred to the executable name; either is encoded so that it stays a
  // single path component.
  if (info.identifier && !info.identifier->empty()) return EncodePathComponent(*info.identifier);
  if (info.executable && !info.executable->empty()) return EncodePathComponent(*info.executable);
  return "unknown-application";
}

std::optional<std::string> Folder(bool data, bool create) {
  std::optional<std::string> base;
  {
    Roots& r = TheRoots();
    plat::MutexLock lock(r.mu);
    // Only a copy is taken under the lock, so the environment lookups and folder creation below
    // run without holding it.
    base = data ? r.data_home : r.cache_home;
  }
  if (!base) {
    base = data ? XdgBase("XDG_DATA_HOME", ".local/share", "data") : XdgBase("XDG_CACHE_HOME", ".cache", "cache");
  }
  if (!base) return std::nullopt;
  while (base->size() > 1 && base->back() == '/') base->pop_back();
  std::string path = (*base == "/" ? std::string() : *base) + "/" + ApplicationFolderName();
  if (create && !CreateDirectories(path, 0700)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> PrivateUserFolder(const std::string& parent) {
  const uint32_t user = static_cast<uint32_t>(getuid());
  const std::string path = parent + "/tarvo-" + std::to_string(user);
  std::string error;
  (void)CreateDirectories(path, 0700, &error);  // what is there now is judged below, made here or not
  file::raw::Info info;
  const int rc = file::raw::StatNoFollow(path.c_str(), &info);
  if (rc != 0) {
    Logf(LogLevel::kError, "folders", "cannot make %s: %s", path.c_str(), error.empty() ? strerror(-rc) : error.c_str());
    return std::nullopt;
  }
  // Checks the path itself, since lstat does not follow a link. It refuses anything that is not a
  // folder, a folder owned by another user (in a shared parent such as /tmp anyone could have made
  // it first), or a folder with any group or other permission bit set.
  if (info.kind != file::raw::Kind::kFolder || info.owner != user || (info.mode & 077) != 0) {
    Logf(LogLevel::kError, "folders",
         "%s is not a private folder of user %u (a link, another user's, or open to others); "
         "no folder for the agent's files",
         path.c_str(), user);
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> ApplicationSupportDirectory(bool create) { return Folder(true, create); }

std::optional<std::string> CachesDirectory(bool create) { return Folder(false, create); }

void SetFolderRootsForTesting(std::optional<std::string> data_home,
                              std::optional<std::string> cache_home) {
  Roots& r = TheRoots();
  plat::MutexLock lock(r.mu);
  r.data_home = std::move(data_home);
  r.cache_home = std::move(cache_home);
}

std::string EncodePathComponent(std::string_view name) {
  // The result is never empty, "." or "..". Because '%' itself is escaped, "%2E" cannot also come
  // from an ordinary name.
  if (name.empty()) return "%";
  if (name == "." || name == "..") return name.size() == 1 ? "%2E" : "%2E%2E";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Each escaped byte becomes two hex digits: "a/b" gives "a%2Fb", and "%" gives "%25".
    if (c == '%' || c == '/' || c == '\\' || c == '\0') {
      unsigned char b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

bool CreateDirectories(const std::string& path, unsigned mode, std::string* error) {
  file::FileStatus status = file::CreateFolders(path, mode);
  if (!status.ok() && error) *error = status.message();
  return status.ok();
}

}  // namespace plat
