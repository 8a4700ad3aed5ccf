// TVKKeychainHelper stores small strings as generic-password keychain items
// of the account "com.tarvo.rum", one item per key (the item's service).
// Thread safety: callable from any thread; the store serialises writes.
#pragma once

#include <optional>
#include <string>

#include "Platform/foundation/no_destructor.h"
#include "core/utils/TVKTypes.h"

class TVKKeychainHelper {
 public:
  static TVKKeychainHelper& shared();

  // Replaces any item of the key with the value's bytes.
  void setObject(const std::string& value, const std::string& key);
  // The stored value, nullopt when there is none (or it cannot be read).
  TVKOptionalString objectForKey(const std::string& key);

  // What readObject() found.
  enum class ReadStatus {
    kFound,     // `value` holds the item
    kMissing,   // no item (or something at its place that is not one)
    kTooLarge,  // an item too large to be read: not a value of ours
    kError,     // the item could not be read; it may be there
  };
  // Like objectForKey(), but tells a missing item from a failed read.
  ReadStatus readObject(const std::string& key, std::string* value);
  void deleteObject(const std::string& key);

  const std::string& account() const { return account_; }

 private:
  TVKKeychainHelper() = default;
  friend class plat::NoDestructor<TVKKeychainHelper>;
  const std::string account_ = "com.tarvo.rum";
};
