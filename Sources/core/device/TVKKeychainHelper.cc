/*
 * A thin wrapper over the platform keychain: every call passes the fixed account_ and uses the key
 * as the item's name.
 */
#include "core/device/TVKKeychainHelper.h"

#include "Platform/foundation/no_destructor.h"
#include "Platform/keychain/keychain.h"
#include "core/utils/TVKTypes.h"

TVKKeychainHelper& TVKKeychainHelper::shared() {
  static plat::NoDestructor<TVKKeychainHelper> helper;
  return *helper;
}

void TVKKeychainHelper::setObject(const std::string& value, const std::string& key) {
  // The old item is removed before the new one is added; the two steps are separate, so a read
  // between them finds no item.
  plat::keychain::Delete(account_, key);
  plat::keychain::Add(account_, key, value);
}

TVKOptionalString TVKKeychainHelper::objectForKey(const std::string& key) {
  std::string data;
  if (plat::keychain::Copy(account_, key, &data) != plat::keychain::Status::kOk) return std::nullopt;
  return data;
}

TVKKeychainHelper::ReadStatus TVKKeychainHelper::readObject(const std::string& key, std::string* value) {
  switch (plat::keychain::Copy(account_, key, value)) {
    case plat::keychain::Status::kOk:
      return ReadStatus::kFound;
    case plat::keychain::Status::kNotFound:
      return ReadStatus::kMissing;
    case plat::keychain::Status::kTooLarge:
      return ReadStatus::kTooLarge;
    // Every platform status other than ok, not-found or too-large becomes kError.
    default:
      return ReadStatus::kError;
  }
}

void TVKKeychainHelper::deleteObject(const std::string& key) { plat::keychain::Delete(account_, key); }
