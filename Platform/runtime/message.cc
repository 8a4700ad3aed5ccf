#include "Platform/runtime/message.h"

namespace tarvo::plat {

bool RespondsToSelector(Object* self, Selector sel) {
  if (self == nullptr) return false;
  Class* cls = self->GetClass();
  Imp imp = cls->MethodImplementation(kRespondsToSelector);
  if (HasSignature<bool, Selector>(imp)) return Invoke<bool, Selector>(imp, self, kRespondsToSelector, sel);
  return cls->InstancesRespondToSelector(sel);
}

std::shared_ptr<Object> ForwardingTargetForSelector(Object* self, Selector sel) {
  if (self == nullptr) return nullptr;
  Imp imp = self->GetClass()->MethodImplementation(kForwardingTargetForSelector);
  if (!HasSignature<std::shared_ptr<Object>, Selector>(imp)) return nullptr;
  return Invoke<std::shared_ptr<Object>, Selector>(imp, self, kForwardingTargetForSelector, sel);
}

}  // namespace tarvo::plat
