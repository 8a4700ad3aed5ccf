// The keychain: generic-password items (account, service) -> bytes, kept in
// a per-user file store that outlives the application's own folders, so an
// item survives removing and reinstalling the application's data.
//
// Store: <data home>/keychains/<application>/<account>/<service>, where data
// home and application are those of the application-support folder
// (Platform/system/folders.h); every name is one encoded path component.
// Folders are 0700 and item files 0600; an item is written to a temporary
// file, synced and renamed, so a crash never leaves a torn item.
//
// Thread safety: every function may be called from any thread; writes of
// one process are serialised.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarvo::plat::keychain {

// kTooLarge: an item over kMaxItemSize bytes, which is not read.
enum class Status { kOk, kNotFound, kDuplicate, kError, kTooLarge };

// Items are small strings; a larger file at an item's path is not read.
inline constexpr size_t kMaxItemSize = 64 * 1024;

// Adds an item; kDuplicate when one with the same account and service exists.
Status Add(const std::string& account, const std::string& service, const std::string& data);
// Reads an item: only a regular file at the item's path is one. kNotFound
// when nothing is there, or something that is not an item: a symbolic link
// (never followed), a FIFO, a device or a socket (opened without waiting,
// never read). kTooLarge over kMaxItemSize. kError when it cannot be read
// (no permission, an input/output error, a folder in the item's place): the
// item may well be there, so a caller must not take it for missing.
// `data` is only changed on kOk.
Status Copy(const std::string& account, const std::string& service, std::string* data);
// Deletes an item; kNotFound when there was none.
Status Delete(const std::string& account, const std::string& service);

// Replaces the store's root folder (nullopt restores the default).
void SetRootForTesting(std::optional<std::string> root);
// The store's root folder, nullopt when no home folder is known.
std::optional<std::string> Root();

}  // namespace tarvo::plat::keychain
