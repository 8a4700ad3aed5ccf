// Declaring a C++ class to the object runtime.
//
// A platform class (or a host class deriving from one) is a C++ class that
// derives from plat::Object. It names itself to the runtime with two macros:
//
//   // header
//   class UIViewController : public plat::Object {
//     PLAT_OBJECT(UIViewController)   // first in the class body; leaves
//                                     // the access at public
//     explicit UIViewController(plat::Class* cls = nullptr) : Object(cls) {}
//     // Public methods are thin calls into dispatch, so whatever the
//     // method table holds (a host override, a hook) is what runs:
//     void viewDidLoad();
//     void viewWillAppear(bool animated);
//   };
//
//   // source file, inside the class's namespace
//   void UIViewController::viewDidLoad() { plat::Send<void>(this, "viewDidLoad"); }
//   void UIViewController::viewWillAppear(bool animated) {
//     plat::Send<void>(this, "viewWillAppear:", animated);
//   }
//   PLAT_DEFINE_CLASS(UIViewController, plat::Object) {
//     // The built-in implementations, registered in the class's table.
//     builder.Method("viewDidLoad", [](UIViewController* self) { ... });
//     builder.Method("viewWillAppear:", &UIViewController::BuiltInViewWillAppear);
//     builder.ClassMethod("new", [](plat::Class* cls) { ... });
//   }
//
// A host subclass does the same with its superclass, and registers only the
// methods it implements itself; the runtime then knows that it implements
// those and inherits the rest. It overrides through its table, never through
// C++ virtual functions (a virtual override would bypass hooks placed on the
// table). Calling the superclass's implementation:
//   plat::SendSuper<void>(HostController::StaticClass(), self, "viewDidLoad");
//
// The runtime name is the C++ class name as written (unqualified), and the
// image path is the image whose code holds the definition. Classes are
// registered when their image is initialised (and at the latest on first
// use of StaticClass()).
#pragma once

#include <string>
#include <utility>

#include "Platform/foundation/visibility.h"
#include "Platform/runtime/class.h"
#include "Platform/runtime/imp.h"
#include "Platform/runtime/message.h"
#include "Platform/runtime/object.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

// Fills the method tables of one class while it is being defined. Method()
// adds an instance method, ClassMethod() a class method (on the metaclass);
// each takes a block (receiver pointer first, then the method's arguments)
// or a member function pointer. Adding a selector twice is refused with a
// log line.
template <typename Self>
class ClassBuilder {
 public:
  explicit ClassBuilder(Class* cls) : cls_(cls) {}
  Class* cls() const { return cls_; }

  template <typename F>
  ClassBuilder& Method(Selector sel, F fn, std::string types = {}) {
    Add(cls_, sel, ImpWithBlock(std::move(fn)), std::move(types));
    return *this;
  }
  template <typename F>
  ClassBuilder& ClassMethod(Selector sel, F fn, std::string types = {}) {
    Add(cls_->metaClass(), sel, ImpWithBlock(std::move(fn)), std::move(types));
    return *this;
  }

 private:
  static void Add(Class* cls, Selector sel, Imp imp, std::string types);
  Class* const cls_;
};

namespace internal {

// Registers a class defined in C++; a name that is taken gets a log line and
// a class that cannot be found by name.
Class* RegisterDefinedClass(const char* name, Class* superclass, const void* address_in_image);
void LogDuplicateMethod(const Class* cls, Selector sel);

template <typename Cls>
Class* DefineClass(const char* name, Class* superclass, void (*define)(ClassBuilder<Cls>&)) {
  Class* cls = RegisterDefinedClass(name, superclass, reinterpret_cast<const void*>(define));
  ClassBuilder<Cls> builder(cls);
  define(builder);
  return cls;
}

}  // namespace internal

template <typename Self>
void ClassBuilder<Self>::Add(Class* cls, Selector sel, Imp imp, std::string types) {
  if (!cls->AddMethod(sel, std::move(imp), std::move(types))) internal::LogDuplicateMethod(cls, sel);
}

}  // namespace tarvo::plat
PLAT_VISIBLE_END

// In the class body (first): declares StaticClass() and answers it (or the
// class the object was constructed with) as the object's runtime class.
#define PLAT_OBJECT(Cls)                                                     \
 public:                                                                     \
  static ::tarvo::plat::Class* StaticClass();                                       \
  ::tarvo::plat::Class* GetClass() const override { return ExplicitClassOr(StaticClass()); }

// In one source file, in the class's namespace, followed by the body that
// registers the class's own methods through `builder`.
#define PLAT_DEFINE_CLASS(Cls, Super)                                                     \
  static void PlatDefineMethods_##Cls(::tarvo::plat::ClassBuilder<Cls>& builder);               \
  ::tarvo::plat::Class* Cls::StaticClass() {                                                     \
    static ::tarvo::plat::Class* const plat_class =                                              \
        ::tarvo::plat::internal::DefineClass<Cls>(#Cls, Super::StaticClass(), &PlatDefineMethods_##Cls); \
    return plat_class;                                                                    \
  }                                                                                       \
  [[maybe_unused]] static ::tarvo::plat::Class* const plat_registered_##Cls = Cls::StaticClass(); \
  static void PlatDefineMethods_##Cls([[maybe_unused]] ::tarvo::plat::ClassBuilder<Cls>& builder)
