#include "Platform/runtime/class.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <mutex>

#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/path.h"
#include "Platform/runtime/class_definition.h"
#include "Platform/runtime/method_cache.h"

namespace tarvo::plat {
namespace {

// Counts the changes of every method table. A cache is published only when
// no change happened between the start of its resolution and its
// publication (so a resolution that read a table before a change, then lost
// the race with the change's invalidation, is not kept).
std::atomic<uint64_t> g_table_changes{0};

// The classes that have published a cache at some time: the only ones an
// invalidation visits (most classes are made, and get their methods, before
// anything is sent to them).
struct CachingClasses {
  plat::Mutex mu;
  std::vector<const Class*> classes GUARDED_BY(mu);
};
CachingClasses& Caching() {
  static plat::NoDestructor<CachingClasses> caching;
  return *caching;
}

}  // namespace

// Owns every class and metaclass for the life of the process.
class ClassRegistry {
 public:
  static ClassRegistry& Get() {
    static plat::NoDestructor<ClassRegistry> registry;
    return *registry;
  }

  Class* Lookup(std::string_view name) {
    plat::MutexLock lock(mu_);
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : it->second;
  }

  // Makes a class and its metaclass. With `must_be_new`, a taken name
  // answers null; otherwise the class is made but not findable by name.
  Class* Create(std::string_view name, Class* superclass, std::string image_path, bool must_be_new) {
    plat::MutexLock lock(mu_);
    bool taken = by_name_.count(std::string(name)) != 0;
    if (taken && must_be_new) return nullptr;
    std::shared_ptr<Class> cls(new Class(std::string(name), superclass, image_path, false));
    // A root class's metaclass inherits from the root class itself.
    Class* meta_super = superclass != nullptr ? superclass->meta_ : cls.get();
    std::shared_ptr<Class> meta(new Class(std::string(name), meta_super, image_path, true));
    cls->meta_ = meta.get();
    meta->meta_ = superclass != nullptr ? superclass->meta_->meta_ : meta.get();
    if (!taken) by_name_.emplace(std::string(name), cls.get());
    classes_.push_back(cls.get());
    owned_.push_back(std::move(cls));
    owned_.push_back(std::move(meta));
    return classes_.back();
  }

  std::vector<std::string> NamesForImage(std::string_view image_path) {
    std::vector<std::string> names;
    plat::MutexLock lock(mu_);
    for (Class* cls : classes_) {
      if (cls->imagePath() == image_path) names.push_back(cls->name());
    }
    return names;
  }

  std::vector<Class*> All() {
    plat::MutexLock lock(mu_);
    return classes_;
  }


 private:
  plat::Mutex mu_;
  std::unordered_map<std::string, Class*> by_name_ GUARDED_BY(mu_);
  std::vector<Class*> classes_ GUARDED_BY(mu_);  // registration order
  std::vector<std::shared_ptr<Class>> owned_ GUARDED_BY(mu_);
};

Class::Class(std::string name, Class* superclass, std::string image_path, bool is_meta)
    : name_(std::move(name)), superclass_(superclass), image_path_(std::move(image_path)), is_meta_(is_meta) {}

std::optional<Method> Class::OwnMethod(Selector sel) const {
  plat::MutexLock lock(mu_);
  auto it = methods_.find(sel);
  if (it == methods_.end()) return std::nullopt;
  return it->second;
}

std::vector<Selector> Class::OwnSelectors() const {
  std::vector<Selector> out;
  plat::MutexLock lock(mu_);
  out.reserve(methods_.size());
  for (const auto& [sel, method] : methods_) out.push_back(sel);
  return out;
}

std::optional<Method> Class::InstanceMethod(Selector sel) const {
  for (const Class* cls = this; cls != nullptr; cls = cls->superclass_) {
    if (auto method = cls->OwnMethod(sel)) return method;
  }
  return std::nullopt;
}

Imp Class::MethodImplementation(Selector sel) const {
  if (internal::GuardSlot* slot = internal::CurrentGuardSlot()) {
    const internal::MethodCache* cache = internal::GuardCache(slot, cache_);
    if (cache != nullptr) {
      if (const internal::MethodCache::Entry* entry = cache->Find(sel.key())) {
        Imp imp = entry->imp;
        internal::ReleaseGuard(slot);
        return imp;
      }
    }
    internal::ReleaseGuard(slot);
  }
  return ResolveAndCache(sel);
}

Imp Class::ResolveUncached(Selector sel) const {
  for (const Class* cls = this; cls != nullptr; cls = cls->superclass_) {
    plat::MutexLock lock(cls->mu_);
    auto it = cls->methods_.find(sel);
    if (it != cls->methods_.end()) return it->second.imp;
  }
  return nullptr;
}

Imp Class::ResolveAndCache(Selector sel) const {
  const uint64_t changes = g_table_changes.load(std::memory_order_acquire);
  Imp imp = ResolveUncached(sel);
  if (sel.IsNull()) return imp;
  const internal::MethodCache* replaced = nullptr;
  {
    plat::MutexLock lock(cache_mu_);
    // Listed before the check below: a change that copies the list without
    // this class has counted itself before it copied, so the check sees it.
    if (!cache_listed_) {
      CachingClasses& caching = Caching();
      plat::MutexLock listed(caching.mu);
      caching.classes.push_back(this);
      cache_listed_ = true;
    }
    // A table changed while this resolved: the answer may be stale, and the
    // change's invalidation may already have passed this class.
    if (g_table_changes.load(std::memory_order_acquire) != changes) return imp;
    const internal::MethodCache* current = cache_.load(std::memory_order_relaxed);
    const size_t kept = current != nullptr ? current->size() : 0;
    if (current != nullptr && current->Find(sel.key()) != nullptr) return imp;
    if (kept >= internal::MethodCache::kMaxEntries) return imp;
    internal::MethodCache* next = internal::MethodCache::Make(kept + 1);
    if (current != nullptr) {
      current->ForEach([next](const internal::MethodCache::Entry& entry) { next->Put(entry.key, entry.imp); });
    }
    next->Put(sel.key(), imp);
    cache_.store(next, std::memory_order_seq_cst);
    replaced = current;
  }
  internal::Retire(replaced);
  return imp;
}

void Class::InvalidateCaches() const {
  // Published before the caches are dropped: a resolution that started
  // before the change no longer publishes (see ResolveAndCache).
  g_table_changes.fetch_add(1, std::memory_order_acq_rel);
  std::vector<const Class*> caching;
  {
    CachingClasses& all = Caching();
    plat::MutexLock lock(all.mu);
    caching = all.classes;
  }
  for (const Class* cls : caching) {
    if (!cls->IsSubclassOf(this)) continue;
    const internal::MethodCache* dropped = nullptr;
    {
      plat::MutexLock lock(cls->cache_mu_);
      dropped = cls->cache_.exchange(nullptr, std::memory_order_seq_cst);
    }
    internal::Retire(dropped);
  }
}

bool Class::IsSubclassOf(const Class* other) const {
  if (other == nullptr) return false;
  for (const Class* cls = this; cls != nullptr; cls = cls->superclass_) {
    if (cls == other) return true;
  }
  return false;
}

bool Class::AddMethod(Selector sel, Imp imp, std::string types) {
  if (sel.IsNull() || !imp) return false;
  if (types.empty()) types = imp->SignatureName();
  // Refused, it is destroyed here after the lock is dropped (its destructor
  // may send to this class).
  Method method{std::move(imp), std::move(types)};
  {
    plat::MutexLock lock(mu_);
    if (methods_.find(sel) != methods_.end()) return false;
    methods_.emplace(sel, std::move(method));
  }
  InvalidateCaches();
  return true;
}

Imp Class::ReplaceMethod(Selector sel, Imp imp, std::string types) {
  if (sel.IsNull() || !imp) return nullptr;
  if (types.empty()) types = imp->SignatureName();
  Imp previous;  // released after the lock is dropped
  {
    plat::MutexLock lock(mu_);
    auto it = methods_.find(sel);
    if (it == methods_.end()) {
      methods_.emplace(sel, Method{std::move(imp), std::move(types)});
    } else {
      previous = std::exchange(it->second.imp, std::move(imp));
    }
  }
  InvalidateCaches();
  return previous;
}

Class* LookUpClass(std::string_view name) { return ClassRegistry::Get().Lookup(name); }

Class* AllocateClass(std::string_view name, Class* superclass, std::string image_path) {
  if (name.empty()) {
    RuntimeLog("cannot make a class without a name");
    return nullptr;
  }
  Class* cls = ClassRegistry::Get().Create(name, superclass, std::move(image_path), true);
  if (cls == nullptr) RuntimeLog("cannot make class " + std::string(name) + ": the name is taken");
  return cls;
}

std::vector<std::string> ClassNamesForImage(std::string_view image_path) {
  return ClassRegistry::Get().NamesForImage(image_path);
}

std::vector<Class*> AllClasses() { return ClassRegistry::Get().All(); }

std::string ImagePathOfAddress(const void* address) {
  Dl_info info{};
  struct link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
    return std::string();
  }
  if (map->l_name != nullptr && map->l_name[0] != '\0') return map->l_name;
  // The main program has no name in the loader's list: use its real path.
  static const plat::NoDestructor<std::string> exe(plat::ProcessExecutablePath());
  return *exe;
}

namespace internal {

Class* RegisterDefinedClass(const char* name, Class* superclass, const void* address_in_image) {
  std::string image = ImagePathOfAddress(address_in_image);
  Class* cls = ClassRegistry::Get().Create(name, superclass, image, true);
  if (cls != nullptr) return cls;
  RuntimeLog(std::string("class ") + name + " is defined twice; the later one cannot be found by name");
  return ClassRegistry::Get().Create(name, superclass, std::move(image), false);
}

}  // namespace internal
}  // namespace tarvo::plat
