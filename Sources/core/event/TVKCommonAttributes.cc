/*
 * Builds the store's starting snapshot, filling osName and osVersion from the kernel identity when
 * the platform reports one, and keeps one never-destroyed shared store.
 */
#include "core/event/TVKCommonAttributes.h"

#include "Platform/foundation/no_destructor.h"
#include "Platform/system/process_info.h"

namespace {

TVKCommonAttributes Defaults() {
  TVKCommonAttributes a;
  if (std::optional<plat::KernelIdentity> kernel = plat::GetKernelIdentity()) {
    a.osName = kernel->name;
    a.osVersion = kernel->release;
  }
  return a;
}

}  // namespace

TVKCommonAttributeStore::TVKCommonAttributeStore() : value_(Defaults()) {}

TVKCommonAttributeStore& TVKCommonAttributeStore::shared() {
  static plat::NoDestructor<TVKCommonAttributeStore> store;
  return *store;
}
