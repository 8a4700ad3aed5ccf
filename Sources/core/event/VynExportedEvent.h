// VynExportedEvent is the flat dictionary an ended event exports as, the one
// format that crosses into the upload bridge: every resource attribute,
// then every event attribute (replacing resource entries with equal keys),
// "event_id" and "timestamp". Every value is text except "timestamp", a
// 64-bit number (milliseconds since 1970).
//
// The resource entries are shared with every other event of the same
// resource snapshot instead of being copied, and the event's texts are
// VynTexts that share their storage with the event's attributes, so
// building one costs a vector of small entries and no copy of a long text.
// The hub's processor goes further: the dictionary it hands to exporters
// while the ended event is held reads the event's own string attributes in
// place (borrowed), and holds entries only for the texts it changes and the
// entries it adds. A copy of a dictionary owns every entry it enumerates,
// so a copy may outlive the event.
// Enumeration order is fixed: the resource entries the event does not
// replace (sorted by key), then the event's own entries in their order.
//
// Thread safety: immutable after construction; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/foundation/value.h"
#include "core/event/VynAttribute.h"
#include "core/event/VynResource.h"
#include "core/event/VynText.h"
#include "core/utils/TVKTypes.h"

// A key -> position table over one sorted resource snapshot, made once per
// snapshot so that building an exported event looks each event key up with
// one hash probe instead of a binary search of string compares.
// Thread safety: immutable after construction.
class VynResourceIndex {
 public:
  explicit VynResourceIndex(std::shared_ptr<const VynResource::Attributes> sorted);
  const std::shared_ptr<const VynResource::Attributes>& attributes() const { return resource_; }
  // The position of `key` in the snapshot, or -1.
  int find(std::string_view key) const {
    if (key.empty()) return FindSlow(key);
    // Most event keys are not resource keys: a 256-bit filter over length,
    // first and last character rejects them before any hashing.
    const size_t b = Signature(key);
    if (!((bloom_[b >> 6] >> (b & 63)) & 1)) return -1;
    return FindSlow(key);
  }

 private:
  static size_t Signature(std::string_view key) {
    const auto first = static_cast<unsigned char>(key.front());
    const auto last = static_cast<unsigned char>(key.back());
    return (key.size() * 131 + first * 31 + last) & 255;
  }
  int FindSlow(std::string_view key) const;
  static uint64_t Hash(std::string_view key);
  uint64_t bloom_[4] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  std::shared_ptr<const VynResource::Attributes> resource_;  // never null
  std::vector<uint64_t> hashes_;                             // per entry
  std::vector<uint32_t> slots_;  // open addressing: entry index + 1, 0 = empty
  uint64_t mask_ = 0;
};

class VynExportedEvent {
 public:
  // One value: its text and, for the numeric entry, the number.
  struct Field {
    std::string_view text;
    std::optional<int64_t> number;
  };
  struct Entry {
    VynText key;
    VynText text;
    std::optional<int64_t> number;
  };

  // An empty dictionary.
  VynExportedEvent();
  // `resource` sorted by key; `entries` in any order with unique keys.
  VynExportedEvent(std::shared_ptr<const VynResource::Attributes> resource,
                   std::vector<Entry> entries);
  // The same over a prepared index of the resource.
  VynExportedEvent(const VynResourceIndex& resource, std::vector<Entry> entries);
  // The same plus entries shared with other dictionaries (at most 64, keys
  // unique and not among `entries`): those whose bit is set in
  // `shared_hidden` are left out. Enumeration gives them after `entries`.
  VynExportedEvent(const VynResourceIndex& resource, std::vector<Entry> entries,
                   std::shared_ptr<const std::vector<Entry>> shared, uint64_t shared_hidden);
  // The same with the shared entries' positions in the resource given
  // (`shared_resource_at[i]`: entry i's position there, or -1; null: look
  // them up), for a caller that keeps them per resource and shared vector.
  VynExportedEvent(const VynResourceIndex& resource, std::vector<Entry> entries,
                   std::shared_ptr<const std::vector<Entry>> shared, uint64_t shared_hidden,
                   const int* shared_resource_at);
  // The same with the event's own entries partly borrowed: attribute i of
  // `borrowed` (at most 64, keys unique) comes first in the own entries'
  // order, left out when bit i of `skip` is set; when bit i of `replaced`
  // is set, its entry is the next of `entries`' first popcount(replaced &
  // ~skip) entries, else its key and its string value as they are (it must
  // be a string). The rest of `entries` follows. `borrowed` must outlive
  // the dictionary (copies do not borrow).
  struct Borrowed {
    const VynAttributes* attributes = nullptr;
    uint64_t skip = 0;
    uint64_t replaced = 0;
  };
  VynExportedEvent(const VynResourceIndex& resource, Borrowed borrowed, std::vector<Entry> entries,
                   std::shared_ptr<const std::vector<Entry>> shared, uint64_t shared_hidden,
                   const int* shared_resource_at);
  // Where the resource entries are replaced and how many entries there
  // are: what the constructors above work out from the keys.
  struct Layout {
    uint64_t hidden = 0;
    size_t size = 0;
    size_t own_size = 0;
  };
  Layout layout() const { return Layout{hidden_, size_, own_size_}; }
  // The Borrowed form with its layout given: `layout` is that of a
  // dictionary made by the constructor above from the same resource and
  // shared entries and the same keys in the same places (for a caller
  // that makes many dictionaries of one shape).
  VynExportedEvent(std::shared_ptr<const VynResource::Attributes> resource, Borrowed borrowed,
                   std::vector<Entry> entries, std::shared_ptr<const std::vector<Entry>> shared,
                   uint64_t shared_hidden, Layout layout)
      : resource_(std::move(resource)),
        borrowed_(borrowed),
        entries_(std::move(entries)),
        shared_(std::move(shared)),
        shared_hidden_(shared_hidden),
        hidden_(layout.hidden),
        size_(layout.size),
        own_size_(layout.own_size) {}
  VynExportedEvent(const VynExportedEvent& other);
  VynExportedEvent& operator=(const VynExportedEvent& other);
  VynExportedEvent(VynExportedEvent&&) noexcept = default;
  VynExportedEvent& operator=(VynExportedEvent&&) noexcept = default;
  // A dictionary of text entries (any order; later duplicates win).
  static VynExportedEvent FromTexts(std::vector<std::pair<std::string, std::string>> texts);

  size_t size() const { return size_; }
  // The number of the event's own entries (those forEachOwn gives).
  size_t ownSize() const { return own_size_; }
  bool empty() const { return size_ == 0; }
  std::optional<Field> find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key).has_value(); }
  // The value's text (numbers in decimal); nullopt when absent.
  TVKOptionalString text(std::string_view key) const;

  // Calls f(std::string_view key, const Field& value) once per key.
  template <typename F>
  void forEach(F&& f) const {
    const VynResource::Attributes& r = *resource_;
    for (size_t i = 0; i < r.size(); ++i) {
      if (!IsHidden(i)) f(std::string_view(r[i].first), Field{r[i].second, std::nullopt});
    }
    forEachOwn(f);
    if (shared_) {
      const std::vector<Entry>& sh = *shared_;
      for (size_t i = 0; i < sh.size(); ++i) {
        if (!((shared_hidden_ >> i) & 1)) f(sh[i].key.view(), Field{sh[i].text.view(), sh[i].number});
      }
    }
  }
  // Calls f(std::string_view key, const Field& value) for the event's own
  // entries alone, in order (see the three parts below).
  template <typename F>
  void forEachOwn(F&& f) const {
    WalkOwn([&f](const VynText& key, const VynText& text, const std::optional<int64_t>& number) {
      f(key.view(), Field{text.view(), number});
    });
  }

  // The same entries through a cursor, each key as the text the entry holds
  // (a key wrapped by VynText::Static() is one of the agent's constant
  // keys), for a consumer that keeps its own state in locals from one entry
  // to the next (a callback's captured state is read back after every
  // write through a char pointer):
  //   for (OwnCursor c = ownCursor(); c.next();) use(c.key(), c.text(), c.number());
  // The dictionary must outlive the cursor and stay unchanged.
  class OwnCursor {
   public:
    // Moves to the next own entry; false past the last one.
    bool next() {
      while (attr_ != attr_end_) {
        const uint64_t bit = uint64_t{1} << bit_index_++;
        const VynAttributes::Entry& a = *attr_++;
        if (skip_ & bit) continue;
        if (replaced_ & bit) return TakeEntry();
        key_ = &a.first;
        text_ = a.second.stringIfString();
        number_ = std::nullopt;
        return true;
      }
      if (next_entry_ == entries_end_) return false;
      return TakeEntry();
    }
    const VynText& key() const { return *key_; }
    const VynText& text() const { return *text_; }
    const std::optional<int64_t>& number() const { return number_; }

   private:
    friend class VynExportedEvent;
    bool TakeEntry() {
      const Entry& e = *next_entry_++;
      key_ = &e.key;
      text_ = &e.text;
      number_ = e.number;
      return true;
    }
    VynAttributes::const_iterator attr_{}, attr_end_{};
    uint64_t skip_ = 0, replaced_ = 0;
    unsigned bit_index_ = 0;
    const Entry* next_entry_ = nullptr;
    const Entry* entries_end_ = nullptr;
    const VynText* key_ = nullptr;
    const VynText* text_ = nullptr;
    std::optional<int64_t> number_;
  };
  OwnCursor ownCursor() const {
    OwnCursor c;
    if (borrowed_.attributes != nullptr) {
      c.attr_ = borrowed_.attributes->begin();
      c.attr_end_ = borrowed_.attributes->end();
      c.skip_ = borrowed_.skip;
      c.replaced_ = borrowed_.replaced;
    }
    c.next_entry_ = entries_.data();
    c.entries_end_ = entries_.data() + entries_.size();
    return c;
  }

  // The three parts forEach enumerates, for a consumer that handles the
  // shared parts once per snapshot: the resource entries (sorted; entry i
  // left out when resourceHidden(i)), the event's own entries (forEachOwn),
  // then the shared entries (may be null; entry i left out when bit i of
  // sharedHidden() is set).
  const std::shared_ptr<const VynResource::Attributes>& resource() const { return resource_; }
  bool resourceHidden(size_t i) const { return IsHidden(i); }
  // Whether no resource entry is left out (then resourceHidden is false for all).
  bool resourceWhole() const { return hidden_ == 0 && resource_->size() <= 64; }
  const std::shared_ptr<const std::vector<Entry>>& shared() const { return shared_; }
  uint64_t sharedHidden() const { return shared_hidden_; }

  // As a dynamic value: an object of strings, numbers for numeric entries.
  plat::Value ToValue() const;

  // Gives the event entries' storage back for reuse, emptied, in `out`
  // (whose own storage the dictionary takes); the dictionary is left with
  // the resource entries alone.
  void releaseEntries(std::vector<Entry>& out) &&;

 private:
  static bool KeyIs(std::string_view k, std::string_view key) {
    return k.size() == key.size() && !key.empty() && k[0] == key[0] && k == key;
  }
  // The entry under `key` among the event's own and the shared entries.
  std::optional<Field> FindEntry(std::string_view key) const;
  // Whether resource entry i is replaced by an event entry.
  bool IsHidden(size_t i) const {
    return i < 64 ? (hidden_ >> i) & 1 : FindEntry((*resource_)[i].first).has_value();
  }
  // Calls f(const VynText& key, const VynText& text, const
  // std::optional<int64_t>& number) for the own entries, in order.
  template <typename F>
  void WalkOwn(F&& f) const {
    for (OwnCursor c = ownCursor(); c.next();) f(c.key(), c.text(), c.number());
  }
  // The own entries, every one held (none borrowed).
  std::vector<Entry> OwnedEntries() const;
  // Adds the shared entries (see the constructors).
  void AddShared(const VynResourceIndex& resource, std::shared_ptr<const std::vector<Entry>> shared,
                 uint64_t shared_hidden, const int* shared_resource_at);
  void Hide(size_t i) { HideIn(i, size_, hidden_); }
  static void HideIn(size_t i, size_t& size, uint64_t& hidden) {
    --size;
    if (i < 64) hidden |= uint64_t{1} << i;
  }

  std::shared_ptr<const VynResource::Attributes> resource_;  // never null
  Borrowed borrowed_;
  // The replacements of borrowed attributes first (in their order), then
  // the entries that follow the borrowed ones.
  std::vector<Entry> entries_;
  std::shared_ptr<const std::vector<Entry>> shared_;  // may be null
  uint64_t shared_hidden_ = 0;  // bit i: shared entry i is left out
  uint64_t hidden_ = 0;  // bit i: resource entry i (< 64) is replaced
  size_t size_ = 0;
  size_t own_size_ = 0;
};
