/*
 * Keeps a resource's key-sorted entries behind an immutable shared vector that each change
 * replaces with a new one under the resource's lock, so snapshots already handed out never change.
 */
#include "core/event/VynResource.h"

#include <algorithm>

#include "Platform/foundation/no_destructor.h"
#include "core/utils/TVKTypes.h"

namespace {

const std::shared_ptr<const VynResource::Attributes>& EmptyAttributes() {
  // Never destroyed: shared by every empty resource, also during exit.
  static plat::NoDestructor<std::shared_ptr<const VynResource::Attributes>> empty(
      std::make_shared<VynResource::Attributes>());
  return *empty;
}

// Binary search keeps the vector sorted: in ["a","c"] the key "b" lands before "c"; an equal key
// has its value replaced instead, so keys stay unique.
void Put(VynResource::Attributes& a, std::string key, std::string value) {
  auto it = std::lower_bound(a.begin(), a.end(), key,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  if (it != a.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    a.emplace(it, std::move(key), std::move(value));
  }
}

}  // namespace

VynResource::VynResource() = default;

std::shared_ptr<VynResource> VynResource::resource() { return std::make_shared<VynResource>(); }

std::shared_ptr<VynResource> VynResource::of(std::string key, std::string value) {
  auto r = resource();
  r->add(std::move(value), std::move(key));
  return r;
}

std::shared_ptr<VynResource> VynResource::withAttributes(std::shared_ptr<const Attributes> sorted) {
  auto r = resource();
  if (sorted) {
    plat::MutexLock lock(r->lock_);
    r->attributes_ = std::move(sorted);
  }
  return r;
}

// Copies the current entries rather than editing them, because readers may still hold the old
// snapshot.
VynResource& VynResource::add(std::string value, std::string key) {
  plat::MutexLock lock(lock_);
  auto next =
      attributes_ ? std::make_shared<Attributes>(*attributes_) : std::make_shared<Attributes>();
  Put(*next, std::move(key), std::move(value));
  attributes_ = std::move(next);
  return *this;
}

VynResource& VynResource::merge(const VynResource* other) {
  if (!other || other == this) return *this;
  std::shared_ptr<const Attributes> theirs;
  {
    plat::MutexLock lock(other->lock_);
    theirs = other->attributes_;
  }
  if (!theirs || theirs->empty()) return *this;
  plat::MutexLock lock(lock_);
  if (!attributes_ || attributes_->empty()) {
    attributes_ = std::move(theirs);  // adopt: both are immutable
    return *this;
  }
  auto next = std::make_shared<Attributes>(*attributes_);
  for (const auto& [k, v] : *theirs) Put(*next, k, v);
  attributes_ = std::move(next);
  return *this;
}

std::shared_ptr<const VynResource::Attributes> VynResource::attributes() const {
  plat::MutexLock lock(lock_);
  // A null vector stands for empty; the shared empty one keeps the never-null promise without an
  // allocation per resource.
  return attributes_ ? attributes_ : EmptyAttributes();
}

TVKOptionalString VynResource::get(std::string_view key) const {
  // One snapshot serves the whole search, so a concurrent add cannot change the vector under it.
  auto a = attributes();
  auto it = std::lower_bound(a->begin(), a->end(), key,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  if (it != a->end() && it->first == key) return it->second;
  return std::nullopt;
}

size_t VynResource::size() const { return attributes()->size(); }
