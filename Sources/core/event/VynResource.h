// VynResource holds the attributes of the emitting application (key ->
// string) that every event carries beside its own attributes. The entries
// are shared copy-on-write: merging a resource into an empty one adopts the
// other's entries without copying them, which keeps the per-event cost of
// the hub's resource low.
//
// Thread safety: every method may be called from any thread; changes are
// serialised by the resource's own lock and readers get an immutable
// snapshot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "core/utils/TVKTypes.h"

class VynResource {
 public:
  // Sorted by key, keys unique.
  using Attributes = std::vector<std::pair<std::string, std::string>>;

  VynResource();
  // A new empty resource.
  static std::shared_ptr<VynResource> resource();
  // A new resource holding one entry.
  static std::shared_ptr<VynResource> of(std::string key, std::string value);
  // A new resource over already sorted, unique entries (shared, not copied).
  static std::shared_ptr<VynResource> withAttributes(std::shared_ptr<const Attributes> sorted);

  // Adds `value` under `key` (value first, as the agent names it); answers
  // this resource.
  VynResource& add(std::string value, std::string key);
  // Adds every entry of `other` (its values replace equal keys); a null
  // `other` changes nothing. Answers this resource.
  VynResource& merge(const VynResource* other);
  VynResource& merge(const std::shared_ptr<VynResource>& other) { return merge(other.get()); }

  // An immutable snapshot of the entries (never null).
  std::shared_ptr<const Attributes> attributes() const;
  TVKOptionalString get(std::string_view key) const;
  size_t size() const;

 private:
  mutable plat::Mutex lock_;
  // Null while empty (saves touching a shared empty instance for every new
  // event).
  std::shared_ptr<const Attributes> attributes_ GUARDED_BY(lock_);
};
