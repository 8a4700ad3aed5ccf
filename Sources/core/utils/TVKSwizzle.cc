#include "core/utils/TVKSwizzle.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "core/utils/TVKLogger.h"

namespace {

// Which classes were replaced under each key. Its mutex serialises every
// replacement; it is reentrant so that a factory may itself replace.
struct SwizzleBookkeeping {
  plat::RecursiveMutex monitor;
  std::unordered_map<const void*, std::unordered_set<const plat::Class*>> classes_by_key GUARDED_BY(monitor);
};

SwizzleBookkeeping& Bookkeeping() {
  static plat::NoDestructor<SwizzleBookkeeping> bookkeeping;
  return *bookkeeping;
}

// Held by a replacement from the moment its implementation is put into the
// class until the implementation it replaced is published: a call that
// reaches the new implementation before that waits on it.
plat::Mutex& ReplacementLock() {
  static plat::NoDestructor<plat::Mutex> lock;
  return *lock;
}

// What one replacement keeps: the implementation it replaced in its class
// (null when the class only inherited the method). `previous` is written
// once, under the replacement lock, before `published` is set (release);
// after that it never changes, so a call that sees `published` (acquire)
// reads it without a lock. A call that does not see it yet can only have
// reached the replacement while it was being put in, under the lock: it
// takes the lock, which the installer drops only after publishing.
struct ReplacementRecord {
  plat::Class* cls = nullptr;
  plat::Selector selector;
  plat::Imp previous;
  std::atomic<bool> published{false};

  const plat::Imp& Previous() const {
    if (!published.load(std::memory_order_acquire)) {
      plat::MutexLock lock(ReplacementLock());
    }
    return previous;
  }
};

std::string Describe(plat::Selector selector, const plat::Class* cls) {
  std::string text = selector.str() + " of " + (cls != nullptr ? cls->name() : std::string("nil"));
  if (cls != nullptr && cls->isMetaClass()) text += " (class method)";
  return text;
}

}  // namespace

plat::Imp TVKSwizzleInfo::getOriginalImplementation() const {
  if (!imp_provider_block_) {
    TVKSystemLog("_impProviderBlock can't be missing");
    return nullptr;
  }
  return imp_provider_block_();
}

bool TVKSwizzle::swizzleInstanceMethod(plat::Selector selector, plat::Class* classToSwizzle,
                                       TVKSwizzleImpFactory factory, TVKSwizzleMode mode,
                                       const void* key) {
  if (mode != TVKSwizzleModeAlways && key == nullptr) {
    TVKSystemLog("Key may not be NULL if mode is not TVKSwizzleModeAlways.");
    return false;
  }
  if (classToSwizzle == nullptr || selector.IsNull() || !factory) {
    TVKSystemLog("[TVKSwizzle] cannot replace " + Describe(selector, classToSwizzle) +
                 ": class, selector and factory are required");
    return false;
  }

  SwizzleBookkeeping& bookkeeping = Bookkeeping();
  plat::RecursiveMutexLock monitor(bookkeeping.monitor);

  std::unordered_set<const plat::Class*>* replaced = nullptr;
  if (key != nullptr) {
    replaced = &bookkeeping.classes_by_key[key];
    if (mode == TVKSwizzleModeOncePerClass && replaced->count(classToSwizzle) != 0) return false;
    if (mode == TVKSwizzleModeOncePerClassAndSuperclasses) {
      for (const plat::Class* cls = classToSwizzle; cls != nullptr; cls = cls->superclass()) {
        if (replaced->count(cls) != 0) return false;
      }
    }
  }

  // The method may be inherited. When no class in the hierarchy has it there
  // is nothing to call as the previous implementation: refuse.
  std::optional<plat::Method> method = classToSwizzle->InstanceMethod(selector);
  if (!method) {
    TVKSystemLog("[TVKSwizzle] cannot replace " + Describe(selector, classToSwizzle) +
                 ": no class in its hierarchy implements it");
    return false;
  }

  auto record = std::make_shared<ReplacementRecord>();
  record->cls = classToSwizzle;
  record->selector = selector;
  TVKSwizzleInfo::ImpProvider provider = [record]() -> plat::Imp {
    if (const plat::Imp& previous = record->Previous()) return previous;
    plat::Class* super = record->cls->superclass();
    return super != nullptr ? super->MethodImplementation(record->selector) : nullptr;
  };

  plat::Imp replacement = factory(std::make_shared<TVKSwizzleInfo>(selector, std::move(provider)));
  if (!replacement) {
    TVKSystemLog("[TVKSwizzle] cannot replace " + Describe(selector, classToSwizzle) +
                 ": the factory answered no implementation");
    return false;
  }
  if (replacement->signature() != method->imp->signature()) {
    TVKSystemLog("[TVKSwizzle] cannot replace " + Describe(selector, classToSwizzle) + ": the replacement is " +
                 replacement->SignatureName() + " but the method is " + method->imp->SignatureName());
    return false;
  }

  {
    plat::MutexLock lock(ReplacementLock());
    record->previous = classToSwizzle->ReplaceMethod(selector, std::move(replacement), method->types);
    record->published.store(true, std::memory_order_release);
  }

  if (replaced != nullptr) replaced->insert(classToSwizzle);
  return true;
}

void TVKSwizzle::swizzleClassMethod(plat::Selector selector, plat::Class* classToSwizzle,
                                    TVKSwizzleImpFactory factory) {
  if (classToSwizzle == nullptr) {
    TVKSystemLog("[TVKSwizzle] cannot replace class method " + selector.str() + " of nil");
    return;
  }
  swizzleInstanceMethod(selector, classToSwizzle->metaClass(), std::move(factory), TVKSwizzleModeAlways,
                        nullptr);
}
