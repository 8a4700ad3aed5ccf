// Class lookups the capture hooks need: which class really implements a
// selector for an object (following forwarding targets), whether instances
// of a class respond to a selector, and adding a block method.
//
// Thread safety: class methods only, callable from any thread.
#pragma once

#include <string>

#include "Platform/runtime/runtime.h"

class TVKClassHelper {
 public:
  // How many forwarding targets the walk follows at most.
  static constexpr int kMaxForwardingSteps = 16;

  // Starting at `object`: while the object's class (with its superclasses)
  // has no instance method for `sel`, move to the object's forwarding target
  // for `sel`. Answers the class of the object where the walk stopped (no
  // further target), null for a null object. A walk that comes back to an
  // object it already passed, or exceeds kMaxForwardingSteps, stops with a
  // warning and answers the class of the object it started from.
  static plat::Class* findClassWithSelector(plat::Selector sel, plat::Object* object);
  static bool isClass(const plat::Class* cls, plat::Selector respondsToSelector);
  // Adds `imp` as the instance method `sel` of `cls`; an existing method of
  // the class itself is left as it is.
  static void addMethodTo(plat::Class* cls, plat::Selector sel, plat::Imp imp, std::string types = {});
};
