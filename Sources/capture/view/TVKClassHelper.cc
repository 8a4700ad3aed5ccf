/*
 * Implements the class lookups of the capture hooks: a bounded walk along forwarding targets to
 * the class that answers a selector, a responds-to check that gives false for null, and adding a
 * method.
 */
#include "capture/view/TVKClassHelper.h"

#include <memory>
#include <vector>

#include "core/utils/TVKLogger.h"

plat::Class* TVKClassHelper::findClassWithSelector(plat::Selector sel, plat::Object* object) {
  if (object == nullptr) return nullptr;
  plat::Object* current = object;
  std::shared_ptr<plat::Object> keep_alive;
  // Holds every object visited, the starting one included, so a target equal to any of them is
  // taken as a cycle; a linear search suffices for at most kMaxForwardingSteps plus one entries.
  std::vector<const plat::Object*> passed{object};
  for (int step = 0; step < kMaxForwardingSteps; ++step) {
    if (current->GetClass()->InstancesRespondToSelector(sel)) return current->GetClass();
    std::shared_ptr<plat::Object> target = plat::ForwardingTargetForSelector(current, sel);
    if (!target) return current->GetClass();
    for (const plat::Object* seen : passed) {
      if (seen == target.get()) {
        TVKLogger::warn("[TVKClassHelper] <findClassWithSelector> forwarding of %s cycles at %s",
                        sel.c_str(), target->GetClass()->name().c_str());
        return object->GetClass();
      }
    }
    passed.push_back(target.get());
    // The target is held here so it stays alive while current points at it; moving it in releases
    // the previous target.
    keep_alive = std::move(target);
    current = keep_alive.get();
  }
  TVKLogger::warn("[TVKClassHelper] <findClassWithSelector> forwarding of %s passes more than %d objects",
                  sel.c_str(), kMaxForwardingSteps);
  return object->GetClass();
}

bool TVKClassHelper::isClass(const plat::Class* cls, plat::Selector respondsToSelector) {
  return cls != nullptr && cls->InstancesRespondToSelector(respondsToSelector);
}

void TVKClassHelper::addMethodTo(plat::Class* cls, plat::Selector sel, plat::Imp imp, std::string types) {
  if (cls == nullptr) return;
  (void)cls->AddMethod(sel, std::move(imp), std::move(types));  // an existing method stays, unreported
}
