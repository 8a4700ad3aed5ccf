// NSObject(TVK): the agent's helpers on runtime objects. Associated objects
// with the agent's default policy (kept alive, non-atomic), and
// limitOverride(), a re-entrancy guard per target object.
//
// Keys are stable addresses, usually that of an exported string constant
// (the constant's identity is the key, not its text).
//
// Thread safety: every function may be called from any thread (associated
// objects are guarded per object; the guard's set has its own lock).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/runtime/object.h"

// The key of the set of operations now running on a target.
extern const char TVK_OPERATIONS_IN_EXECUTION[];

namespace NSObjectTVK {

// The object associated with `object` under `key`, as a T (null when there
// is none or it is not a T).
template <typename T>
std::shared_ptr<T> getAssociatedObject(const plat::Object* object, const void* key) {
  return object != nullptr ? object->GetAssociatedObject<T>(key) : nullptr;
}

// Associates `value` with `object` under `key` with `policy` (a null value
// removes the association).
template <typename T>
void setAssociatedObject(plat::Object* object, std::shared_ptr<T> value, const void* key,
                         plat::AssociationPolicy policy) {
  if (object != nullptr) object->SetAssociatedObject(key, std::move(value), policy);
}

// Associates `value` with `object` under `key`, kept alive, non-atomic.
template <typename T>
void setAssocialtedObject(plat::Object* object, std::shared_ptr<T> value, const void* key) {
  setAssociatedObject(object, std::move(value), key, plat::AssociationPolicy::kRetainNonatomic);
}

// Re-entrancy guard: runs `block` once, with false when no call for
// `identifier` is running on `target`, with true when one is (a nested
// call). During a non-nested call the identifier is marked running in the
// target's set under TVK_OPERATIONS_IN_EXECUTION (made on first use). A null
// target runs the block with false.
void limitOverride(const std::string& identifier, plat::Object* target,
                   const std::function<void(bool nested)>& block);

}  // namespace NSObjectTVK
