// Message dispatch of the object runtime.
//
// Send<R>(obj, "selector:", args...) finds the implementation of the
// selector starting at the object's class and walking up the superclasses,
// checks its signature and calls it. When no class has one, the object's
// forwarding target (the "forwardingTargetForSelector:" method, which a
// class may implement) gets the message instead; a message nobody handles is
// logged and answers R{}, never a crash. A null receiver answers R{}
// silently.
//
// Argument types are those of the method, by value: Send deduces them from
// the arguments, so pass exactly the declared types (std::string, not a
// string literal) or name them: Send<void, bool>(obj, "viewWillAppear:", 1).
//
// Thread safety: any thread may send; lookups copy the implementation, so a
// concurrent replacement never frees code that is running. The look-up
// takes no lock (see class.h).
#pragma once

#include <memory>

#include "Platform/foundation/visibility.h"
#include "Platform/runtime/class.h"
#include "Platform/runtime/imp.h"
#include "Platform/runtime/object.h"
#include "Platform/runtime/selector.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

// Well-known selectors the root class implements.
//   "respondsToSelector:"           bool(Selector)
//   "forwardingTargetForSelector:"  std::shared_ptr<Object>(Selector)
inline constexpr const char* kRespondsToSelector = "respondsToSelector:";
inline constexpr const char* kForwardingTargetForSelector = "forwardingTargetForSelector:";

// Whether `self` answers `sel`: dispatched through "respondsToSelector:"
// (the root class answers whether the object's class has a method for it).
bool RespondsToSelector(Object* self, Selector sel);

// The object that should receive `sel` instead of `self`, through
// "forwardingTargetForSelector:"; null when there is none (the root class
// answers null).
std::shared_ptr<Object> ForwardingTargetForSelector(Object* self, Selector sel);

namespace internal {
// How many forwarding targets one message may pass through (stops cycles).
inline constexpr int kMaxForwardingHops = 16;
void LogUnrecognizedSelector(const Object* self, Selector sel);
void LogNoSuperImplementation(const Class* current, Selector sel);
}  // namespace internal

template <typename R = void, typename... Args>
R Send(Object* self, Selector sel, Args... args) {
  std::shared_ptr<Object> keep_alive;  // holds a forwarding target
  Object* receiver = self;
  for (int hop = 0; receiver != nullptr && hop <= internal::kMaxForwardingHops; ++hop) {
    if (Imp imp = receiver->GetClass()->MethodImplementation(sel)) {
      return internal::InvokeMoving<R, Args...>(imp, receiver, sel, std::move(args)...);
    }
    std::shared_ptr<Object> target = ForwardingTargetForSelector(receiver, sel);
    if (!target || target.get() == receiver) break;
    keep_alive = std::move(target);
    receiver = keep_alive.get();
  }
  if (self != nullptr) internal::LogUnrecognizedSelector(self, sel);
  return internal::DefaultValue<R>();
}

template <typename R = void, typename T, typename... Args>
R Send(const std::shared_ptr<T>& self, Selector sel, Args... args) {
  return Send<R, Args...>(static_cast<Object*>(self.get()), sel, std::move(args)...);
}

// Calls the implementation that `current`'s superclass chain has for `sel`
// on `self` (what "super" means inside a method of `current`).
template <typename R = void, typename... Args>
R SendSuper(const Class* current, Object* self, Selector sel, Args... args) {
  Class* super = current != nullptr ? current->superclass() : nullptr;
  Imp imp = super != nullptr ? super->MethodImplementation(sel) : nullptr;
  if (!imp) {
    internal::LogNoSuperImplementation(current, sel);
    return internal::DefaultValue<R>();
  }
  return internal::InvokeMoving<R, Args...>(imp, self, sel, std::move(args)...);
}

}  // namespace tarvo::plat
PLAT_VISIBLE_END
