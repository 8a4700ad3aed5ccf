#include "core/event/TVKCommonAttributes.h"

#include <sys/utsname.h>

namespace {

TVKCommonAttributes Defaults() {
  TVKCommonAttributes a;
  struct utsname u {};
  if (uname(&u) == 0) {
    a.osName = u.sysname;
    a.osVersion = u.release;
  }
  return a;
}

}  // namespace

TVKCommonAttributeStore::TVKCommonAttributeStore() : value_(Defaults()) {}

TVKCommonAttributeStore& TVKCommonAttributeStore::shared() {
  static TVKCommonAttributeStore* store = new TVKCommonAttributeStore();
  return *store;
}
