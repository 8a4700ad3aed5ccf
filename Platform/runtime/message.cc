/*
 * Answers the two root-class queries by sending them through the receiver's own method table, so a
 * class that overrides them is asked before any default.
 */
#include "Platform/runtime/message.h"

namespace tarvo::plat {
namespace {

// The root class's selectors, interned once (a send per request asks them).
Selector RespondsSelector() {
  // The function-local static interns the selector once, on first use, with thread-safe
  // initialization.
  static const Selector sel(kRespondsToSelector);
  return sel;
}
Selector ForwardingSelector() {
  static const Selector sel(kForwardingTargetForSelector);
  return sel;
}

}  // namespace

bool RespondsToSelector(Object* self, Selector sel) {
  if (self == nullptr) return false;
  Class* cls = self->GetClass();
  Imp imp = cls->MethodImplementation(RespondsSelector());
  // Only an implementation typed exactly bool(Selector) is called; any other falls back to the
  // class's own table check.
  if (HasSignature<bool, Selector>(imp)) return Invoke<bool, Selector>(imp, self, RespondsSelector(), sel);
  return cls->InstancesRespondToSelector(sel);
}

std::shared_ptr<Object> ForwardingTargetForSelector(Object* self, Selector sel) {
  if (self == nullptr) return nullptr;
  Imp imp = self->GetClass()->MethodImplementation(ForwardingSelector());
  // A missing or differently typed method means no target, so Send stops forwarding.
  if (!HasSignature<std::shared_ptr<Object>, Selector>(imp)) return nullptr;
  return Invoke<std::shared_ptr<Object>, Selector>(imp, self, ForwardingSelector(), sel);
}

}  // namespace tarvo::plat
