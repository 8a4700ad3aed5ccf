#include "Platform/keychain/keychain.h"

#include <cerrno>
#include <mutex>

#include "Platform/foundation/no_destructor.h"
#include "Platform/system/file.h"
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

// Items are small; a larger file at an item's path is not read.
constexpr size_t kMaxItemSize = 16 * 1024 * 1024;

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
  if (file::Exists(*path)) return Status::kDuplicate;
  return file::WriteFileAtomically(*path, data, 0600).ok() ? Status::kOk : Status::kError;
}

Status Copy(const std::string& account, const std::string& service, std::string* data) {
  std::optional<std::string> path = ItemPath(account, service, false);
  if (!path) return Status::kError;
  file::FileStatus status = file::ReadFile(*path, kMaxItemSize, data);
  if (status.ok()) return Status::kOk;
  return status.error_number() == ENOENT ? Status::kNotFound : Status::kError;
}

Status Delete(const std::string& account, const std::string& service) {
  std::optional<std::string> path = ItemPath(account, service, false);
  if (!path) return Status::kError;
  std::lock_guard<std::mutex> lock(TheState().write_mu);
  file::FileStatus status = file::Remove(*path);
  if (status.ok()) return Status::kOk;
  return status.error_number() == ENOENT ? Status::kNotFound : Status::kError;
}

}  // namespace plat::keychain
