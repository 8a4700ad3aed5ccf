/*
 * Defines the root class with default respondsToSelector: and forwardingTargetForSelector:
 * methods, and keeps per-object associations in a map that assoc_mu_ guards and that is made on
 * the first store. A replaced or removed association is moved into a local, so its destructor runs
 * only after the lock is released.
 */
#include "Platform/runtime/object.h"

#include <vector>

#include "Platform/runtime/class.h"
#include "Platform/runtime/class_definition.h"
#include "Platform/runtime/message.h"

namespace tarvo::plat {
namespace {

void DefineRootMethods(ClassBuilder<Object>& builder) {
  builder.Method(kRespondsToSelector, [](Object* self, Selector sel) -> bool {
    return self->GetClass()->InstancesRespondToSelector(sel);
  });
  builder.Method(kForwardingTargetForSelector,
                 [](Object*, Selector) -> std::shared_ptr<Object> { return nullptr; });
}

}  // namespace

Class* Object::StaticClass() {
  // The function-local static defines the class once, even when another static initializer asks
  // for it first.
  static Class* const root = internal::DefineClass<Object>("NSObject", nullptr, &DefineRootMethods);
  return root;
}

// Forces the root class to be defined during static initialization rather than on its first use.
[[maybe_unused]] static Class* const g_root_registered = Object::StaticClass();

Object::~Object() = default;

void Object::LogNotCopyable(const std::type_info& type) {
  RuntimeLog("cannot associate a copy of a value of type " + internal::Demangle(type) +
             ": it cannot be copied");
}

void Object::SetAssociation(const void* key, Association association) {
  Association previous;  // released after the lock is dropped
  {
    plat::MutexLock lock(assoc_mu_);
    // An empty association means removal; a missing map or key leaves nothing to do.
    if (association.empty()) {
      if (!associations_) return;
      auto it = associations_->find(key);
      if (it == associations_->end()) return;
      previous = std::move(it->second);
      associations_->erase(it);
      return;
    }
    if (!associations_) associations_ = std::make_unique<std::unordered_map<const void*, Association>>();
    Association& slot = (*associations_)[key];
    previous = std::move(slot);
    slot = std::move(association);
  }
}

Object::Ref Object::GetAssociation(const void* key) const {
  plat::MutexLock lock(assoc_mu_);
  if (!associations_) return Ref{};
  auto it = associations_->find(key);
  if (it == associations_->end()) return Ref{};
  const Association& a = it->second;
  Ref ref;
  // The strong reference wins; otherwise the weak one is locked, and an expired weak value reads
  // as no association.
  ref.value = a.strong ? a.strong : a.weak.lock();
  if (!ref.value) return Ref{};
  ref.type = a.type;
  ref.object = a.object;
  return ref;
}

Object::Ref Object::GetOrSetAssociation(const void* key, Association association,
                                        bool (*accept)(const Ref&)) {
  // Both released after the lock is dropped (a value read through a weak
  // reference may be the last owner by then).
  Association previous;
  Ref current;
  plat::MutexLock lock(assoc_mu_);
  if (!associations_) associations_ = std::make_unique<std::unordered_map<const void*, Association>>();
  // operator[] creates an empty slot for a new key, whose value then reads as null and is replaced
  // below.
  Association& slot = (*associations_)[key];
  current.value = slot.strong ? slot.strong : slot.weak.lock();
  current.type = slot.type;
  current.object = slot.object;
  // A live value that accept approves is kept and returned; otherwise the caller's association
  // takes the slot and the empty Ref tells it that its own value was stored.
  if (current.value && accept(current)) return current;
  previous = std::move(slot);
  slot = std::move(association);
  return Ref{};
}

}  // namespace tarvo::plat
