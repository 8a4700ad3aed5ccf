// Method implementations of the object runtime.
//
// An Imp is a type-erased, immutable implementation: a shared pointer to an
// ImpBase whose dynamic type is TypedImp<R, Args...>, wrapping a function
// R(Object* self, Selector sel, Args... args). Args are plain value types
// (decayed: no references, no top-level const). The signature R(Args...) is
// kept as run-time type information, so Invoke() checks it before calling
// and a caller that guessed the wrong signature gets a log line and a
// default-constructed result instead of undefined behaviour.
//
// Imps are shared: a method table hands out a copy of the pointer, so an
// implementation that is replaced while another thread runs it stays alive
// until that call returns.
//
// Arguments are moved, never copied, from the sender to the code that runs:
// Send hands its own arguments down by reference and the block receives
// them by value, so a method that takes a large value (a request) moves it
// once per implementation it passes through.
//
// Thread safety: an Imp is immutable; any thread may invoke it. The runtime
// log sink may be swapped at any time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "Platform/foundation/visibility.h"
#include "Platform/runtime/selector.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

class Object;

// Lines about misuse of the runtime (unknown selector, signature mismatch,
// missing implementation). They go to the process log sink
// (Platform/foundation/log_sink.h) at error level, prefixed "[plat.runtime] ".
void RuntimeLog(const std::string& line);

class ImpBase {
 public:
  virtual ~ImpBase() = default;
  // typeid(R(Args...)): the method's signature without receiver and selector.
  virtual const std::type_info& signature() const = 0;
  // The signature as readable text, for log lines.
  std::string SignatureName() const;
};

using Imp = std::shared_ptr<const ImpBase>;

// The implementations of one signature R(Args...). Run() takes the
// arguments by rvalue reference and moves them on.
template <typename R, typename... Args>
class TypedImp : public ImpBase {
  static_assert((std::is_same_v<Args, std::decay_t<Args>> && ...),
                "method arguments are plain value types (no references, no const)");

 public:
  using Function = std::function<R(Object* self, Selector sel, Args... args)>;

  const std::type_info& signature() const final { return typeid(R(Args...)); }
  virtual R Run(Object* self, Selector sel, Args&&... args) const = 0;
};

// An implementation made from a function that also receives the selector.
template <typename R, typename... Args>
class FunctionImp final : public TypedImp<R, Args...> {
 public:
  explicit FunctionImp(typename TypedImp<R, Args...>::Function fn) : fn_(std::move(fn)) {}
  R Run(Object* self, Selector sel, Args&&... args) const override { return fn_(self, sel, std::move(args)...); }

 private:
  const typename TypedImp<R, Args...>::Function fn_;
};

namespace internal {

template <typename R>
R DefaultValue() {
  if constexpr (!std::is_void_v<R>) return R{};
}

std::string Demangle(const std::type_info& type);
void LogNullImp(Selector sel);
void LogSignatureMismatch(Selector sel, const ImpBase& imp, const std::type_info& wanted);
void LogSelfMismatch(Selector sel, const Object* self, const std::type_info& wanted);

// Return and argument types of a callable: a function pointer, a member
// function pointer (its object first) or an object with one operator()
// (a lambda: its own closure is not an argument).
template <typename M>
struct OperatorTraits;
template <typename F>
struct CallableTraits : OperatorTraits<decltype(&std::decay_t<F>::operator())> {};
template <typename R, typename... A>
struct CallableTraits<R (*)(A...)> {
  using Return = R;
  using Arguments = std::tuple<A...>;
};
template <typename R, typename... A>
struct CallableTraits<R (*)(A...) noexcept> : CallableTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...)> : CallableTraits<R (*)(C*, A...)> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) noexcept> : CallableTraits<R (*)(C*, A...)> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) const> : CallableTraits<R (*)(const C*, A...)> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) const noexcept> : CallableTraits<R (*)(const C*, A...)> {};
template <typename C, typename R, typename... A>
struct OperatorTraits<R (C::*)(A...)> : CallableTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct OperatorTraits<R (C::*)(A...) const> : CallableTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct OperatorTraits<R (C::*)(A...) noexcept> : CallableTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct OperatorTraits<R (C::*)(A...) const noexcept> : CallableTraits<R (*)(A...)> {};

// Whether Object* converts to Self* with static_cast (Object is a
// non-virtual, unambiguous base of Self).
template <typename Self, typename = void>
struct CanDowncast : std::false_type {};
template <typename Self>
struct CanDowncast<Self, std::void_t<decltype(static_cast<Self*>(std::declval<Object*>()))>> : std::true_type {};

// Converts the receiver to the block's type, as dynamic_cast does. The
// dynamic type of the last receiver that was converted is kept as a hint:
// a receiver of that type whose Object part starts the object converts with
// static_cast (same type, same layout: the same answer), which skips the
// walk of the class hierarchy. The hint is only ever a type verified so.
template <typename Self>
class SelfCaster {
 public:
  // O is Object: a template parameter so that the receiver's type is
  // complete where the cast is instantiated (Object is only declared here).
  template <typename O>
  Self* Cast(O* self) const {
    if constexpr (std::is_same_v<std::remove_cv_t<Self>, Object>) {
      return self;
    } else if constexpr (!CanDowncast<Self>::value) {
      return dynamic_cast<Self*>(self);
    } else {
      if (self == nullptr) return nullptr;
      const std::type_info* type = &typeid(*self);
      const bool starts_object = dynamic_cast<const void*>(self) == static_cast<const void*>(self);
      // The hint's address alone could name a type of a library unloaded
      // since, whose place another type took: the types are compared too
      // (only when the addresses match, so the hint's object is live).
      const std::type_info* hint = hint_.load(std::memory_order_relaxed);
      if (starts_object && type == hint && *type == *hint) return static_cast<Self*>(self);
      Self* typed = dynamic_cast<Self*>(self);
      if (typed != nullptr && starts_object && typed == static_cast<Self*>(self)) {
        hint_.store(type, std::memory_order_relaxed);
      }
      return typed;
    }
  }

 private:
  mutable std::atomic<const std::type_info*> hint_{nullptr};
};

// An implementation made from a block (see ImpWithBlock).
template <typename R, typename Self, typename F, typename... Args>
class BlockImp final : public TypedImp<R, Args...> {
 public:
  explicit BlockImp(F fn) : fn_(std::move(fn)) {}
  R Run(Object* self, Selector sel, Args&&... args) const override {
    Self* typed = caster_.Cast(self);
    if (self != nullptr && typed == nullptr) {
      LogSelfMismatch(sel, self, typeid(Self));
      return DefaultValue<R>();
    }
    return std::invoke(fn_, typed, std::move(args)...);
  }

 private:
  const F fn_;
  SelfCaster<Self> caster_;
};

template <typename R, typename Self, typename F, typename... Args>
Imp MakeBlockImp(F fn, std::tuple<Self*, Args...>*) {
  static_assert((std::is_same_v<Args, std::decay_t<Args>> && ...),
                "method arguments are plain value types (no references, no const)");
  return std::make_shared<const BlockImp<R, Self, F, Args...>>(std::move(fn));
}

// Invoke with the arguments taken by reference and moved into the
// implementation (what Send uses: its own arguments are moved once).
template <typename R, typename... Args>
R InvokeMoving(const Imp& imp, Object* self, Selector sel, Args&&... args) {
  if (!imp) {
    LogNullImp(sel);
    return DefaultValue<R>();
  }
  if (imp->signature() != typeid(R(Args...))) {
    LogSignatureMismatch(sel, *imp, typeid(R(Args...)));
    return DefaultValue<R>();
  }
  return static_cast<const TypedImp<R, Args...>&>(*imp).Run(self, sel, std::move(args)...);
}

}  // namespace internal

// An implementation from a function that also receives the selector:
//   MakeImp<void, bool>([](Object* self, Selector sel, bool animated) {...})
template <typename R, typename... Args>
Imp MakeImp(typename TypedImp<R, Args...>::Function fn) {
  if (!fn) return nullptr;
  return std::make_shared<const FunctionImp<R, Args...>>(std::move(fn));
}

// An implementation from a block: a callable whose first parameter is the
// receiver (a pointer to plat::Object or to a class derived from it),
// followed by the method's own arguments. A member function pointer works
// too (the receiver is the object it is called on). The receiver is
// converted with dynamic_cast; an object of another type is refused with a
// log line and a default result.
//   ImpWithBlock([](UIViewController* self, bool animated) {...})
//   ImpWithBlock(&UIViewController::BuiltinViewWillAppear)
template <typename F>
Imp ImpWithBlock(F fn) {
  using Traits = internal::CallableTraits<F>;
  using Arguments = typename Traits::Arguments;
  static_assert(std::tuple_size_v<Arguments> >= 1, "a block takes the receiver first");
  using SelfPtr = std::tuple_element_t<0, Arguments>;
  static_assert(std::is_pointer_v<SelfPtr>, "a block's first parameter is the receiver pointer");
  return internal::MakeBlockImp<typename Traits::Return, std::remove_pointer_t<SelfPtr>>(
      std::move(fn), static_cast<Arguments*>(nullptr));
}

// Calls `imp` with the receiver, the selector and the arguments, after
// checking that the implementation has the signature R(Args...). A null
// implementation or another signature answers R{} with a log line.
template <typename R, typename... Args>
R Invoke(const Imp& imp, Object* self, Selector sel, Args... args) {
  static_assert((std::is_same_v<Args, std::decay_t<Args>> && ...),
                "method arguments are plain value types (no references, no const)");
  return internal::InvokeMoving<R, Args...>(imp, self, sel, std::move(args)...);
}

// Whether `imp` has the signature R(Args...).
template <typename R, typename... Args>
bool HasSignature(const Imp& imp) {
  return imp && imp->signature() == typeid(R(Args...));
}

}  // namespace tarvo::plat
PLAT_VISIBLE_END
