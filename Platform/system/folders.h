// Per-user folders of the application: the application-support folder and
// the caches folder. On Linux they follow the XDG base directories:
//   application support = ($XDG_DATA_HOME  or ~/.local/share)/<app>
//   caches              = ($XDG_CACHE_HOME or ~/.cache)/<app>
// where <app> is the main bundle's identifier, or the executable's name when
// the host set no identifier (Platform/system/bundle.h). A relative XDG
// variable is ignored, as the XDG rules require. Without a home folder (no
// HOME and no password entry) the bases are "data" and "cache" in this
// user's private folder below /tmp (PrivateUserFolder), never a folder other
// users can write to. Tests redirect both bases with
// SetFolderRootsForTesting().
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plat {

// The application-support folder. With `create`, the folder and every
// missing parent are made (mode 0700); nullopt when no home folder is known
// or the folder cannot be made.
std::optional<std::string> ApplicationSupportDirectory(bool create);

// The caches folder; same rules as ApplicationSupportDirectory().
std::optional<std::string> CachesDirectory(bool create);

// Replaces the data and cache bases (the XDG_DATA_HOME / XDG_CACHE_HOME
// level; the application's own folder is still appended). nullopt restores
// the environment-derived base.
void SetFolderRootsForTesting(std::optional<std::string> data_home,
                              std::optional<std::string> cache_home);

// Encodes an arbitrary name as exactly one path component that cannot
// leave its parent folder:
//  - "%", "/", "\\" and NUL become "%" and two upper-case hex digits;
//  - a result of "." or ".." has every "." written as "%2E";
//  - the empty name becomes "%" alone (no encoded name is "%" otherwise).
// Every other byte is kept, so ordinary names ("my-service_01", "a.b")
// come out unchanged. The mapping is deterministic and one-to-one.
std::string EncodePathComponent(std::string_view name);

// "<parent>/tarvo-<user id>", made with mode 0700 when missing, when it is
// a folder (not a link) that this user owns and no one else may enter;
// nullopt, with an error line, otherwise (another user made it first, or
// it cannot be made). Nothing below it can then be planted or read by
// another user.
std::optional<std::string> PrivateUserFolder(const std::string& parent);

// Makes `path` and every missing parent folder with `mode`. Answers true
// when `path` is a folder afterwards; on failure `error` (when given) gets
// the system's error text.
bool CreateDirectories(const std::string& path, unsigned mode, std::string* error = nullptr);

}  // namespace plat
