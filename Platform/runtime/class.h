// plat::Class is a class of the object runtime: a name, a superclass, the
// path of the image (executable or shared object) that defines it, and a
// method table mapping selectors to implementations. Every class has a
// metaclass whose method table holds the class methods, so a class method is
// an instance method of the metaclass and replacing one means replacing it
// on the metaclass. A Class is itself an Object: a class method receives the
// Class as its receiver, and dispatch on a Class starts at its metaclass.
// The metaclass chain follows the class chain and ends at the root class,
// so the root class's instance methods also answer for classes.
//
// Classes are never destroyed. Name, superclass, image path and metaclass
// are constant once the class is registered.
//
// Thread safety: every method may be called from any thread. A method table
// is guarded by its own mutex, held only for the table operation itself.
// The look-up that dispatch makes (MethodImplementation, and so the
// responds-to check) reads a per-class cache of what the chain resolves to
// without taking a lock: an immutable table published with release/acquire,
// rebuilt on a miss under a per-class lock, and dropped from the class and
// every subclass by AddMethod/ReplaceMethod before they return, so every
// look-up that starts after they return sees the new implementation. A
// dropped cache is freed once no thread is reading it (each thread publishes
// the cache it reads in a slot of its own, which the freeing thread checks).
// A lookup answers a shared copy of the implementation, so replacing a
// method while another thread runs it is safe. The registry of classes has
// its own lock.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/visibility.h"
#include "Platform/runtime/imp.h"
#include "Platform/runtime/object.h"
#include "Platform/runtime/selector.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

namespace internal {
class MethodCache;
}  // namespace internal

// One entry of a method table: the implementation and its type encoding (a
// text describing the signature; the readable signature when none is given).
struct Method {
  Imp imp;
  std::string types;
};

class Class final : public Object {
 public:
  const std::string& name() const { return name_; }
  // Null for a root class.
  Class* superclass() const { return superclass_; }
  // The image that defines the class; empty for a class made at run time.
  const std::string& imagePath() const { return image_path_; }
  bool isMetaClass() const { return is_meta_; }
  // For a class: its metaclass (the table of its class methods). For a
  // metaclass: the root metaclass.
  Class* metaClass() const { return meta_; }
  // Dispatch on a Class object starts at its metaclass.
  Class* GetClass() const override { return meta_; }

  // The method this class has in its own table (not inherited).
  std::optional<Method> OwnMethod(Selector sel) const;
  // Whether this class implements `sel` itself rather than inheriting it.
  bool ImplementsItself(Selector sel) const { return OwnMethod(sel).has_value(); }
  // The selectors of this class's own table, in no particular order.
  std::vector<Selector> OwnSelectors() const;

  // The method for `sel`, from this class or the nearest superclass.
  std::optional<Method> InstanceMethod(Selector sel) const;
  // The implementation that an instance of this class runs for `sel`
  // (walking superclasses); null when no class in the chain has one.
  // Answered from the class's cache without a lock once asked before.
  Imp MethodImplementation(Selector sel) const;
  // Whether instances of this class have a method for `sel`.
  bool InstancesRespondToSelector(Selector sel) const { return MethodImplementation(sel) != nullptr; }
  // Whether this class is `other` or inherits from it.
  bool IsSubclassOf(const Class* other) const;

  // Adds `sel` to this class's own table. Answers false (and changes
  // nothing) when the class already has its own method for it, or for a
  // null selector or implementation. Empty `types` records the readable
  // signature. Like ReplaceMethod, drops the caches of this class and its
  // subclasses before it returns.
  bool AddMethod(Selector sel, Imp imp, std::string types = {});
  // Sets this class's own implementation of `sel` and answers the one it
  // replaced, or null when the class had none of its own (the method is
  // then added, with `types`). An existing method keeps its types.
  Imp ReplaceMethod(Selector sel, Imp imp, std::string types = {});

 private:
  friend class ClassRegistry;
  Class(std::string name, Class* superclass, std::string image_path, bool is_meta);

  // The implementation the chain has for `sel`, walking the tables under
  // their locks (no cache).
  Imp ResolveUncached(Selector sel) const;
  // The slow path of MethodImplementation: resolves and adds the answer to
  // this class's cache.
  Imp ResolveAndCache(Selector sel) const;
  // Drops the cache of this class and of every class that inherits from it
  // (after a change of this class's table).
  void InvalidateCaches() const;

  const std::string name_;
  Class* const superclass_;
  const std::string image_path_;
  const bool is_meta_;
  Class* meta_ = nullptr;  // set by the registry before the class is published

  mutable plat::Mutex mu_;
  std::unordered_map<Selector, Method> methods_ GUARDED_BY(mu_);

  // What this class's instances run per selector (null: none), as the chain
  // resolved it; read without a lock, replaced under cache_mu_.
  mutable std::atomic<const internal::MethodCache*> cache_{nullptr};
  mutable plat::Mutex cache_mu_;
  // Whether the class is in the list of classes an invalidation visits.
  mutable bool cache_listed_ GUARDED_BY(cache_mu_) = false;
};

// ---------------------------------------------------------------------------
// The registry of classes.

// The class registered under `name`, or null.
Class* LookUpClass(std::string_view name);

// Makes and registers a new class (and its metaclass) deriving from
// `superclass` (null makes a new root class). Answers null, with a log line,
// when the name is empty or already taken. A class made here has no image
// unless one is given.
Class* AllocateClass(std::string_view name, Class* superclass, std::string image_path = {});

// Names of the classes defined by the image at `image_path`, in the order in
// which they were registered.
std::vector<std::string> ClassNamesForImage(std::string_view image_path);

// Every registered class (not metaclasses).
std::vector<Class*> AllClasses();

// The path of the loaded image that contains `address`: the executable's
// real path (/proc/self/exe) for the main program, the loader's name of the
// shared object otherwise; empty when no image contains it.
std::string ImagePathOfAddress(const void* address);

}  // namespace tarvo::plat
PLAT_VISIBLE_END
