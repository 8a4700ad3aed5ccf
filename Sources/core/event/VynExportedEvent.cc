/*
 * Flattens an ended event into read-only key/value fields in three layers: own entries (optionally
 * borrowed attributes followed by entries), an optional shared entry list filtered by a 64-bit
 * mask, and a sorted resource list whose entries are hidden where an event key repeats them.
 * VynResourceIndex hashes one resource ahead of time so each event key is found without a binary
 * search. Lookups ask own entries, then shared ones, then the resource.
 */
#include "core/event/VynExportedEvent.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "Platform/foundation/no_destructor.h"
#include "core/utils/TVKTypes.h"

namespace {

// One empty resource list, never destroyed, that every event and index without a resource points
// to, so resource_ is never null.
const std::shared_ptr<const VynResource::Attributes>& NoResource() {
  static plat::NoDestructor<std::shared_ptr<const VynResource::Attributes>> none(
      std::make_shared<VynResource::Attributes>());
  return *none;
}

}  // namespace

// ---- VynResourceIndex ----

uint64_t VynResourceIndex::Hash(std::string_view key) {
  // Length, first and last eight bytes: attribute keys differ there, and a
  // collision only costs one more string compare.
  uint64_t a = 0, b = 0;
  const size_t n = key.size();
  if (n >= 8) {
    std::memcpy(&a, key.data(), 8);
    std::memcpy(&b, key.data() + n - 8, 8);
  } else if (n > 0) {
    std::memcpy(&a, key.data(), n);
  }
  // The length enters through a, so zero-padded short keys still differ: "ab" and "ab\0" load the
  // same a, but n is 2 against 3.
  uint64_t h = (a ^ (n * 0x9e3779b97f4a7c15ull)) * 0xff51afd7ed558ccdull;
  h ^= (b + 0x632be59bd9b4e019ull) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 31);
}

VynResourceIndex::VynResourceIndex(std::shared_ptr<const VynResource::Attributes> sorted)
    : resource_(sorted ? std::move(sorted) : NoResource()) {
  const VynResource::Attributes& r = *resource_;
  // The table is a power of two, at least 8 and at least twice the entry count, so it is at most
  // half full and every probe run ends at an empty slot: 5 entries need 10, giving 16 and mask 15.
  size_t capacity = 8;
  while (capacity < r.size() * 2) capacity *= 2;
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  hashes_.reserve(r.size());
  for (uint64_t& word : bloom_) word = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    // An empty key needs no filter bit: find() looks empty keys up always.
    if (!r[i].first.empty()) {
      const size_t b = Signature(r[i].first);
      bloom_[b >> 6] |= uint64_t{1} << (b & 63);
    }
    uint64_t h = Hash(r[i].first);
    hashes_.push_back(h);
    size_t s = h & mask_;
    while (slots_[s] != 0) s = (s + 1) & mask_;
    slots_[s] = static_cast<uint32_t>(i + 1);
  }
}

// Walks the probe run from the key's home slot to the first empty slot, comparing cached hashes
// before strings, and answers the matching entry's resource index, or -1.
int VynResourceIndex::FindSlow(std::string_view key) const {
  const uint64_t h = Hash(key);
  for (size_t s = h & mask_; slots_[s] != 0; s = (s + 1) & mask_) {
    const size_t i = slots_[s] - 1;
    if (hashes_[i] == h && (*resource_)[i].first == key) return static_cast<int>(i);
  }
  return -1;
}

// ---- VynExportedEvent ----

VynExportedEvent::VynExportedEvent() : resource_(NoResource()) {}

VynExportedEvent::VynExportedEvent(std::shared_ptr<const VynResource::Attributes> resource,
                                   std::vector<Entry> entries)
    : resource_(resource ? std::move(resource) : NoResource()), entries_(std::move(entries)) {
  // Keys present in both count once; the resource is sorted, so each event
  // key is looked up there.
  const VynResource::Attributes& r = *resource_;
  // size_ starts as the plain sum; each event key found by binary search in the sorted resource
  // hides that resource entry, so 2 entries and 4 resource keys sharing one key count as 5.
  size_ = entries_.size() + r.size();
  own_size_ = entries_.size();
  for (const Entry& e : entries_) {
    const std::string_view key = e.key.view();
    auto it = std::lower_bound(r.begin(), r.end(), key,
                               [](const auto& x, std::string_view k) { return x.first < k; });
    if (it != r.end() && it->first == key) Hide(static_cast<size_t>(it - r.begin()));
  }
}

VynExportedEvent::VynExportedEvent(const VynResourceIndex& resource, std::vector<Entry> entries)
    : resource_(resource.attributes()), entries_(std::move(entries)) {
  // Counted in locals and stored once (the members would be read back and
  // written on every step).
  size_t size = entries_.size() + resource_->size();
  uint64_t hidden = 0;
  for (const Entry& e : entries_) {
    // The same counting, with the index's hash lookup in place of the binary search.
    const int i = resource.find(e.key.view());
    if (i >= 0) HideIn(static_cast<size_t>(i), size, hidden);
  }
  size_ = size;
  hidden_ = hidden;
  own_size_ = entries_.size();
}

// With no precomputed positions, AddShared looks every shared key up in the index.
VynExportedEvent::VynExportedEvent(const VynResourceIndex& resource, std::vector<Entry> entries,
                                   std::shared_ptr<const std::vector<Entry>> shared,
                                   uint64_t shared_hidden)
    : VynExportedEvent(resource, std::move(entries), std::move(shared), shared_hidden, nullptr) {}

VynExportedEvent::VynExportedEvent(const VynResourceIndex& resource, std::vector<Entry> entries,
                                   std::shared_ptr<const std::vector<Entry>> shared,
                                   uint64_t shared_hidden, const int* shared_resource_at)
    : VynExportedEvent(resource, std::move(entries)) {
  AddShared(resource, std::move(shared), shared_hidden, shared_resource_at);
}

VynExportedEvent::VynExportedEvent(const VynResourceIndex& resource, Borrowed borrowed,
                                   std::vector<Entry> entries,
                                   std::shared_ptr<const std::vector<Entry>> shared,
                                   uint64_t shared_hidden, const int* shared_resource_at)
    : resource_(resource.attributes()), borrowed_(borrowed), entries_(std::move(entries)) {
  size_t size = resource_->size();
  size_t own_size = 0;
  uint64_t hidden = 0;
  // Counts one own key and hides the resource entry with the same key.
  auto own = [&](std::string_view key) {
    ++size;
    ++own_size;
    const int i = resource.find(key);
    if (i >= 0) HideIn(static_cast<size_t>(i), size, hidden);
  };
  // Keys are unique among the borrowed attributes and the entries: each
  // is looked up once, in its own place (a replacement has its
  // attribute's key).
  if (borrowed_.attributes != nullptr) {
    size_t i = 0;
    for (const auto& entry : *borrowed_.attributes) {
      // Bit i of skip leaves the i-th borrowed attribute out.
      if (!((borrowed_.skip >> i++) & 1)) own(entry.first.view());
    }
  }
  // The leading entries replace non-skipped borrowed attributes already counted under the same
  // key: replaced 0b0110 with skip 0b0100 leaves one replacement, so counting starts at
  // entries_[1].
  const size_t replacements = static_cast<size_t>(__builtin_popcountll(borrowed_.replaced & ~borrowed_.skip));
  for (size_t i = replacements; i < entries_.size(); ++i) own(entries_[i].key.view());
  own_size_ = own_size;
  size_ = size;
  hidden_ = hidden;
  AddShared(resource, std::move(shared), shared_hidden, shared_resource_at);
}

void VynExportedEvent::AddShared(const VynResourceIndex& resource,
                                 std::shared_ptr<const std::vector<Entry>> shared, uint64_t shared_hidden,
                                 const int* shared_resource_at) {
  if (!shared || shared->empty()) return;
  if (shared->size() > 64) {
    // Beyond what the mask can mark: copy the entries instead (the
    // bits still say which of the first 64 are left out).
    for (size_t i = 0; i < shared->size(); ++i) {
      if (i < 64 && ((shared_hidden >> i) & 1)) continue;
      const Entry& e = (*shared)[i];
      // A copied entry counts as an own entry and hides the resource entry it repeats.
      entries_.push_back(e);
      ++size_;
      ++own_size_;
      int at = resource.find(e.key.view());
      if (at >= 0) Hide(static_cast<size_t>(at));
    }
    return;
  }
  shared_ = std::move(shared);
  shared_hidden_ = shared_hidden;
  const std::vector<Entry>& sh = *shared_;
  const size_t n = sh.size();
  size_t size = size_;
  uint64_t hidden = hidden_;
  for (size_t i = 0; i < n; ++i) {
    if ((shared_hidden >> i) & 1) continue;
    ++size;
    // shared_resource_at, when given, holds one resource position per shared entry, negative for
    // none, and needs at least n of them; it spares one lookup per entry.
    const int at = shared_resource_at ? shared_resource_at[i] : resource.find(sh[i].key.view());
    if (at >= 0) HideIn(static_cast<size_t>(at), size, hidden);
  }
  size_ = size;
  hidden_ = hidden;
}

// A copy of an event with borrowed attributes takes OwnedEntries in place of entries_ and keeps a
// default borrowed_, so it holds no pointer into the borrowed storage.
VynExportedEvent::VynExportedEvent(const VynExportedEvent& other)
    : resource_(other.resource_),
      entries_(other.borrowed_.attributes != nullptr ? other.OwnedEntries() : other.entries_),
      shared_(other.shared_),
      shared_hidden_(other.shared_hidden_),
      hidden_(other.hidden_),
      size_(other.size_),
      own_size_(other.own_size_) {}

VynExportedEvent& VynExportedEvent::operator=(const VynExportedEvent& other) {
  if (this != &other) *this = VynExportedEvent(other);
  return *this;
}

std::vector<VynExportedEvent::Entry> VynExportedEvent::OwnedEntries() const {
  std::vector<Entry> out;
  out.reserve(own_size_);
  WalkOwn([&out](const VynText& key, const VynText& text, const std::optional<int64_t>& number) {
    out.push_back(Entry{key, text, number});
  });
  return out;
}

std::optional<VynExportedEvent::Field> VynExportedEvent::FindEntry(std::string_view key) const {
  std::optional<Field> found;
  // Every own entry is walked and only the first match kept; shared entries not masked by
  // shared_hidden_ are searched only when no own entry matched.
  forEachOwn([&](std::string_view k, const Field& f) {
    if (!found && KeyIs(k, key)) found = f;
  });
  if (found) return found;
  if (shared_) {
    const std::vector<Entry>& sh = *shared_;
    for (size_t i = 0; i < sh.size(); ++i) {
      if (!((shared_hidden_ >> i) & 1) && KeyIs(sh[i].key.view(), key)) {
        return Field{sh[i].text.view(), sh[i].number};
      }
    }
  }
  return std::nullopt;
}

VynExportedEvent VynExportedEvent::FromTexts(
    std::vector<std::pair<std::string, std::string>> texts) {
  // The map sorts keys and keeps the last value given per key: [(b,1),(a,2),(b,3)] becomes a=2
  // then b=3, all text without numbers, over the empty resource.
  std::map<std::string, std::string> sorted;
  for (auto& [k, v] : texts) sorted[std::move(k)] = std::move(v);
  std::vector<Entry> entries;
  entries.reserve(sorted.size());
  for (auto& [k, v] : sorted) entries.push_back(Entry{VynText(k), VynText(v), std::nullopt});
  return VynExportedEvent(nullptr, std::move(entries));
}

void VynExportedEvent::releaseEntries(std::vector<Entry>& out) && {
  // out leaves with no elements but with the storage the event's entries used, for reuse;
  // afterwards the event shows only its resource fields.
  out.swap(entries_);
  out.clear();
  entries_.clear();
  borrowed_ = Borrowed{};
  shared_.reset();
  shared_hidden_ = 0;
  // Left holding the resource entries alone (no new reference taken: a
  // shared empty snapshot would be a counter every thread writes).
  hidden_ = 0;
  size_ = resource_->size();
  own_size_ = 0;
}

std::optional<VynExportedEvent::Field> VynExportedEvent::find(std::string_view key) const {
  // Event fields win over resource ones with the same key; the resource needs sorted keys for the
  // binary search, and its fields carry no number.
  if (std::optional<Field> f = FindEntry(key)) return f;
  const VynResource::Attributes& r = *resource_;
  auto it = std::lower_bound(r.begin(), r.end(), key,
                             [](const auto& x, std::string_view k) { return x.first < k; });
  if (it != r.end() && it->first == key) return Field{it->second, std::nullopt};
  return std::nullopt;
}

TVKOptionalString VynExportedEvent::text(std::string_view key) const {
  std::optional<Field> f = find(key);
  if (!f) return std::nullopt;
  return std::string(f->text);
}

plat::Value VynExportedEvent::ToValue() const {
  plat::Value out = plat::Value::MakeObject();
  plat::Value::Object& obj = out.object();
  forEach([&](std::string_view key, const Field& f) {
    // A field with a number becomes a numeric value, any other its text.
    obj.emplace(std::string(key),
                f.number ? plat::Value(*f.number) : plat::Value(std::string(f.text)));
  });
  return out;
}
