// TVKSwizzle replaces methods of runtime classes (platform classes and the
// host's subclasses) with implementations made by the agent, which do their
// work and then call the implementation they replaced.
//
// The factory given to a replacement receives a TVKSwizzleInfo; the
// implementation it answers fetches the previous implementation through
// getOriginalImplementation() each time it runs, and calls it with the
// receiver, the selector and the arguments:
//
//   TVKSwizzle::swizzleInstanceMethod(
//       "viewDidLoad", UIViewController::StaticClass(),
//       [](std::shared_ptr<TVKSwizzleInfo> info) {
//         return plat::ImpWithBlock([info](plat::Object* self) {
//           ... agent work ...
//           plat::Invoke<void>(info->getOriginalImplementation(), self, info->selector());
//         });
//       },
//       TVKSwizzleModeOncePerClass, plat::Selector("viewDidLoad").key());
//
// When the class only inherits the method, the replacement is added to the
// class and the previous implementation is whatever its superclass has for
// the selector at the time of the call (so a later change of the superclass
// is followed).
//
// Thread safety: replacements may be requested from any thread; one
// process-wide lock (reentrant) serialises them. Replaced implementations
// run on any thread and read the stored previous implementation without a
// lock (it is published once, when the replacement is put in); only a call
// that reaches a replacement while it is being put in waits for it.
#pragma once

#include <functional>
#include <memory>

#include "Platform/runtime/class.h"
#include "Platform/runtime/imp.h"
#include "Platform/runtime/selector.h"

// Replacement modes.
using TVKSwizzleMode = unsigned;
enum : TVKSwizzleMode {
  // Always replace; the key is optional (the class is still recorded).
  TVKSwizzleModeAlways = 0,
  // Replace unless this class was already replaced under the same key.
  TVKSwizzleModeOncePerClass = 1,
  // Replace unless this class or one of its superclasses was already
  // replaced under the same key.
  TVKSwizzleModeOncePerClassAndSuperclasses = 2,
};

class TVKSwizzleInfo {
 public:
  // Answers the previous implementation of the replaced method.
  using ImpProvider = std::function<plat::Imp()>;

  TVKSwizzleInfo(plat::Selector selector, ImpProvider impProviderBlock)
      : selector_(selector), imp_provider_block_(std::move(impProviderBlock)) {}

  plat::Selector selector() const { return selector_; }
  const ImpProvider& impProviderBlock() const { return imp_provider_block_; }

  // The implementation the replacement should call now. Without a provider
  // it writes "_impProviderBlock can't be missing" to the system log and
  // answers null (which plat::Invoke turns into a logged no-op).
  plat::Imp getOriginalImplementation() const;

 private:
  const plat::Selector selector_;
  const ImpProvider imp_provider_block_;
};

// Makes the replacement implementation from the info it must call through.
using TVKSwizzleImpFactory = std::function<plat::Imp(std::shared_ptr<TVKSwizzleInfo> swizzleInfo)>;

class TVKSwizzle {
 public:
  // Replaces the instance method `selector` of `classToSwizzle` with the
  // implementation the factory answers. Answers true when replaced. Answers
  // false, with a line in the system log, when the mode needs a key and
  // none is given, when the mode's bookkeeping says the class was already
  // replaced under `key`, when no class in the hierarchy has the method,
  // when the factory answers nothing, or when the answered implementation
  // has another signature than the method it replaces.
  static bool swizzleInstanceMethod(plat::Selector selector, plat::Class* classToSwizzle,
                                    TVKSwizzleImpFactory factory, TVKSwizzleMode mode, const void* key);

  // Replaces the class method `selector` (the instance method of the
  // class's metaclass), mode always, no key.
  static void swizzleClassMethod(plat::Selector selector, plat::Class* classToSwizzle,
                                 TVKSwizzleImpFactory factory);
};
