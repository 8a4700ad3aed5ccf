#include "core/event/TVKCommonAttributes.h"

#include <sys/utsname.h>

#include "Platform/foundation/no_destructor.h"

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
  static plat::NoDestructor<TVKCommonAttributeStore> store;
  return *store;
}
