// plat::Object is the base of every object of the runtime (the root class,
// known to the runtime as "NSObject"). An object knows its runtime class
// (GetClass(), the "isa"), which is where message dispatch (message.h)
// starts, and it owns its associated objects: values attached under a key
// (any stable address, usually that of a string constant) with a policy that
// says whether the object keeps them alive.
//
// Objects are held by std::shared_ptr. A C++ class that derives from Object
// declares its runtime class with PLAT_OBJECT / PLAT_DEFINE_CLASS (see
// class_definition.h). A class made at run time (AllocateClass) has no C++
// type of its own: its instances are objects of the nearest C++ class,
// constructed with that runtime class (Object(Class*)).
//
// Thread safety: GetClass() is constant after construction. Associated
// objects may be set, read and replaced from any thread (one mutex per
// object); values are released outside that mutex, and all of them when the
// object is destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/visibility.h"
#include "Platform/runtime/imp.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

class Class;

// How an associated value is held. Reads answer a shared pointer in every
// case; with kAssign and kWeak the object does not keep the value alive and
// reads answer null once the value is gone (never a dangling pointer).
// Atomic and non-atomic forms behave alike here: every access is guarded.
enum class AssociationPolicy : unsigned {
  kAssign = 0,           // not kept alive
  kRetainNonatomic = 1,  // kept alive
  kCopyNonatomic = 2,    // a copy of the value is kept alive
  kRetain = 3,           // kept alive
  kCopy = 4,             // a copy of the value is kept alive
  kWeak = 5,             // not kept alive (zeroing weak reference)
};

class Object : public std::enable_shared_from_this<Object> {
 public:
  // The runtime class "NSObject", root of the platform's classes.
  static Class* StaticClass();

  Object() = default;
  // An instance whose runtime class is `cls` (a class made at run time that
  // derives from this C++ class's runtime class). Null means the C++
  // class's own runtime class.
  explicit Object(Class* cls) : isa_(cls) {}
  virtual ~Object();

  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // The runtime class of this object; dispatch starts here.
  virtual Class* GetClass() const { return ExplicitClassOr(StaticClass()); }

  // Attaches `value` under `key` with `policy`, replacing (and releasing)
  // the previous value. A null value removes the association. With a copy
  // policy the value is copy-constructed; a type that cannot be copied is
  // refused (false and a log line). Answers true when stored or removed.
  template <typename T>
  bool SetAssociatedObject(const void* key, std::shared_ptr<T> value, AssociationPolicy policy);

  // The value attached under `key`, or null when there is none, when a
  // non-owning value is gone, or when it is not a T. A value stored as a
  // class derived from Object may be read as any of its bases; T = void
  // answers any value, untyped.
  template <typename T>
  std::shared_ptr<T> GetAssociatedObject(const void* key) const;

  // Atomically: the T attached under `key` when there is one; otherwise
  // attaches `candidate` with `policy` and answers it. (Create-on-first-use
  // without a race between two threads that both find nothing.)
  template <typename T>
  std::shared_ptr<T> AssociatedObjectOrInsert(const void* key, std::shared_ptr<T> candidate,
                                              AssociationPolicy policy);

  void RemoveAssociatedObject(const void* key) { SetAssociation(key, Association{}); }

 protected:
  Class* ExplicitClassOr(Class* static_class) const { return isa_ != nullptr ? isa_ : static_class; }

 private:
  struct Association {
    AssociationPolicy policy = AssociationPolicy::kRetain;
    std::shared_ptr<void> strong;   // retain and copy policies
    std::weak_ptr<void> weak;       // assign and weak policies
    std::type_index type = typeid(void);
    Object* object = nullptr;       // the value as an Object, when it is one
    bool empty() const { return !strong && weak.expired(); }
  };
  struct Ref {
    std::shared_ptr<void> value;
    std::type_index type = typeid(void);
    Object* object = nullptr;
  };

  template <typename T>
  static bool MakeAssociation(std::shared_ptr<T> value, AssociationPolicy policy, Association* out);
  template <typename T>
  static std::shared_ptr<T> Cast(const Ref& ref);

  static void LogNotCopyable(const std::type_info& type);
  void SetAssociation(const void* key, Association association);
  Ref GetAssociation(const void* key) const;
  // Answers the current value under `key`; when there is none (or
  // `accept` refuses it) stores `association` and answers an empty Ref.
  Ref GetOrSetAssociation(const void* key, Association association,
                          bool (*accept)(const Ref&)) ;

  Class* const isa_ = nullptr;
  mutable plat::Mutex assoc_mu_;
  // Made on first use.
  std::unique_ptr<std::unordered_map<const void*, Association>> associations_ GUARDED_BY(assoc_mu_);
};

// ---------------------------------------------------------------------------
// Template members.

template <typename T>
bool Object::MakeAssociation(std::shared_ptr<T> value, AssociationPolicy policy, Association* out) {
  static_assert(!std::is_const_v<T>, "associate a non-const value");
  out->policy = policy;
  out->type = typeid(T);
  if (!value) return true;
  switch (policy) {
    case AssociationPolicy::kCopy:
    case AssociationPolicy::kCopyNonatomic:
      if constexpr (std::is_copy_constructible_v<T>) {
        value = std::make_shared<T>(*value);
      } else {
        LogNotCopyable(typeid(T));
        return false;
      }
      break;
    default:
      break;
  }
  if constexpr (std::is_base_of_v<Object, T>) out->object = value.get();
  if (policy == AssociationPolicy::kAssign || policy == AssociationPolicy::kWeak) {
    out->weak = value;
  } else {
    out->strong = std::move(value);
  }
  return true;
}

template <typename T>
std::shared_ptr<T> Object::Cast(const Ref& ref) {
  if (!ref.value) return nullptr;
  if constexpr (std::is_void_v<T>) {
    return ref.value;
  } else {
    if (ref.type == typeid(T)) return std::static_pointer_cast<T>(ref.value);
  }
  if constexpr (std::is_base_of_v<Object, T>) {
    if (ref.object != nullptr) {
      return std::dynamic_pointer_cast<T>(std::shared_ptr<Object>(ref.value, ref.object));
    }
  }
  return nullptr;
}

template <typename T>
bool Object::SetAssociatedObject(const void* key, std::shared_ptr<T> value, AssociationPolicy policy) {
  Association association;
  if (!MakeAssociation(std::move(value), policy, &association)) return false;
  SetAssociation(key, std::move(association));
  return true;
}

template <typename T>
std::shared_ptr<T> Object::GetAssociatedObject(const void* key) const {
  return Cast<T>(GetAssociation(key));
}

template <typename T>
std::shared_ptr<T> Object::AssociatedObjectOrInsert(const void* key, std::shared_ptr<T> candidate,
                                                    AssociationPolicy policy) {
  Association association;
  if (!candidate || !MakeAssociation(candidate, policy, &association)) return nullptr;
  // With a copy policy the stored value is the copy: answer that one.
  std::shared_ptr<T> stored = association.strong ? std::static_pointer_cast<T>(association.strong)
                                                 : candidate;
  Ref existing = GetOrSetAssociation(key, std::move(association),
                                     [](const Ref& ref) { return Cast<T>(ref) != nullptr; });
  if (existing.value) return Cast<T>(existing);
  return stored;
}

}  // namespace tarvo::plat
PLAT_VISIBLE_END
