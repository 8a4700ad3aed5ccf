#include "Platform/keychain/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "Platform/foundation/no_destructor.h"
#include "Platform/system/folders.h"

namespace plat::keychain {
namespace {

struct State {
  std::mutex mu;        // guards root_override
  std::mutex write_mu;  // serialises the check-then-write of Add()
  std::optional<std::string> root_override;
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

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAtomically(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, data) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  std::string dir = path.substr(0, path.rfind('/'));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

}  // namespace

std::optional<std::string> Root() {
  {
    std::lock_guard<std::mutex> lock(TheState().mu);
    if (TheState().root_override) return TheState().root_override;
  }
  std::optional<std::string> support = ApplicationSupportDirectory(false);
  if (!support) return std::nullopt;
  auto slash = support->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return support->substr(0, slash) + "/keychains/" + support->substr(slash + 1);
}

void SetRootForTesting(std::optional<std::string> root) {
  std::lock_guard<std::mutex> lock(TheState().mu);
  TheState().root_override = std::move(root);
}

Status Add(const std::string& account, const std::string& service, const std::string& data) {
  std::optional<std::string> path = ItemPath(account, service, true);
  if (!path) return Status::kError;
  std::lock_guard<std::mutex> lock(TheState().write_mu);
  struct stat st;
  if (stat(path->c_str(), &st) == 0) return Status::kDuplicate;
  return WriteAtomically(*path, data) ? Status::kOk : Status::kError;
}

Status Copy(const std::string& account, const std::string& service, std::string* data) {
  std::optional<std::string> path = ItemPath(account, service, false);
  if (!path) return Status::kError;
  int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Status::kNotFound : Status::kError;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return Status::kError;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (data) *data = std::move(out);
  return Status::kOk;
}

Status Delete(const std::string& account, const std::string& service) {
  std::optional<std::string> path = ItemPath(account, service, false);
  if (!path) return Status::kError;
  std::lock_guard<std::mutex> lock(TheState().write_mu);
  if (unlink(path->c_str()) == 0) return Status::kOk;
  return errno == ENOENT ? Status::kNotFound : Status::kError;
}

}  // namespace plat::keychain
