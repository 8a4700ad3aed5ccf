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

#include <optional>
#include <string>

namespace plat::keychain {

enum class Status { kOk, kNotFound, kDuplicate, kError };

// Adds an item; kDuplicate when one with the same account and service exists.
Status Add(const std::string& account, const std::string& service, const std::string& data);
// Reads an item.
Status Copy(const std::string& account, const std::string& service, std::string* data);
// Deletes an item; kNotFound when there was none.
Status Delete(const std::string& account, const std::string& service);

// Replaces the store's root folder (nullopt restores the default).
void SetRootForTesting(std::optional<std::string> root);
// The store's root folder, nullopt when no home folder is known.
std::optional<std::string> Root();

}  // namespace plat::keychain
