#include "Platform/keychain/keychain.h"

#include <fcntl.h>

#include <cerrno>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"

namespace plat::keychain {
namespace {

struct State {
  plat::Mutex mu;
  plat::Mutex write_mu;  // serialises the check-then-write of Add()
  std::optional<std::string> root_override GUARDED_BY(mu);
};

State& TheState() {
  static plat::NoDestructor<State> s;
  return *s;
}

std::optional<std::string> ItemPath(const std::string& account, const std::string& service, bool create) {
  std::optional<std::string> root = Root();
  if (!root) return std::nullopt;
  std::string folder = *root + "/" + EncodePathComponent(account);
  if (create && !CreateDirectories(folder, 0700)) return std::nullopt;
  return folder + "/" + EncodePathComponent(service);
}

// Closes a descriptor of the raw layer when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) file::raw::Close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the regular file at `path` itself (see Copy()).
Status ReadItem(const std::string& path, std::string* data) {
  namespace raw = file::raw;
  // A link at the item's name is not an item, nor is a FIFO (whose open
  // would otherwise wait for a writer); a folder is an error.
  ScopedFd fd(raw::OpenStateFile(path.c_str(), O_RDONLY));
  if (fd.get() == -ENOENT || fd.get() == -ELOOP || fd.get() == raw::kNotRegularFile) return Status::kNotFound;
  if (fd.get() < 0) return Status::kError;
  raw::Info info;
  if (raw::StatFd(fd.get(), &info) != 0) return Status::kError;
  if (info.size > kMaxItemSize) return Status::kTooLarge;
  // One byte more than allowed tells a file that grew past the limit.
  std::string buffer(kMaxItemSize + 1, '\0');
  ssize_t n = raw::ReadFull(fd.get(), buffer.data(), buffer.size());
  if (n < 0) return Status::kError;
  if (static_cast<size_t>(n) > kMaxItemSize) return Status::kTooLarge;
  buffer.resize(static_cast<size_t>(n));
  *data = std::move(buffer);
  return Status::kOk;
}

}  // namespace

std::optional<std::string> Root() {
  {
    State& s = TheState();
    plat::MutexLock lock(s.mu);
    if (s.root_override) return s.root_override;
  }
  std::optional<std::string> support = ApplicationSupportDirectory(false);
  if (!support) return std::nullopt;
  auto slash = support->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return support->substr(0, slash) + "/keychains/" + support->substr(slash + 1);
}

void SetRootForTesting(std::optional<std::string> root) {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.root_override = std::move(root);
}

Status Add(const std::string& account, const std::string& service, const std::string& data) {
  std::optional<std::string> path = ItemPath(account, service, true);
  if (!path) return Status::kError;
  plat::MutexLock lock(TheState().write_mu);
  if (file::Exists(*path)) return Status::kDuplicate;
  return file::WriteFileAtomically(*path, data, 0600).ok() ? Status::kOk : Status::kError;
}

Status Copy(const std::string& account, const std::string& service, std::string* data) {
  std::optional<std::string> path = ItemPath(account, service, false);
  if (!path) return Status::kError;
  return ReadItem(*path, data);
}

Status Delete(const std::string& account, const std::string& service) {
  std::optional<std::string> path = ItemPath(account, service, false);
  if (!path) return Status::kError;
  plat::MutexLock lock(TheState().write_mu);
  file::FileStatus status = file::Remove(*path);
  if (status.ok()) return Status::kOk;
  return status.error_number() == ENOENT ? Status::kNotFound : Status::kError;
}

}  // namespace plat::keychain
