#include "core/event/VynExportedEvent.h"

#include <algorithm>
#include <map>

namespace {

const std::shared_ptr<const VynResource::Attributes>& NoResource() {
  static auto* none = new std::shared_ptr<const VynResource::Attributes>(
      std::make_shared<VynResource::Attributes>());
  return *none;
}

}  // namespace

VynExportedEvent::VynExportedEvent() : resource_(NoResource()) {}

VynExportedEvent::VynExportedEvent(std::shared_ptr<const VynResource::Attributes> resource,
                                   std::vector<Entry> entries)
    : resource_(resource ? std::move(resource) : NoResource()), entries_(std::move(entries)) {
  // Keys present in both count once; the resource is sorted, so each event
  // key is looked up there.
  const VynResource::Attributes& r = *resource_;
  size_ = entries_.size() + r.size();
  for (const Entry& e : entries_) {
    auto it = std::lower_bound(r.begin(), r.end(), e.key,
                               [](const auto& x, const std::string& k) { return x.first < k; });
    if (it == r.end() || it->first != e.key) continue;
    --size_;
    size_t i = static_cast<size_t>(it - r.begin());
    if (i < 64) hidden_ |= uint64_t{1} << i;
  }
}

VynExportedEvent VynExportedEvent::FromTexts(
    std::vector<std::pair<std::string, std::string>> texts) {
  std::map<std::string, std::string> sorted;
  for (auto& [k, v] : texts) sorted[std::move(k)] = std::move(v);
  std::vector<Entry> entries;
  entries.reserve(sorted.size());
  for (auto& [k, v] : sorted) entries.push_back(Entry{k, std::move(v), std::nullopt});
  return VynExportedEvent(nullptr, std::move(entries));
}

std::optional<VynExportedEvent::Field> VynExportedEvent::find(std::string_view key) const {
  if (const Entry* e = FindEntry(key)) return Field{e->text, e->number};
  const VynResource::Attributes& r = *resource_;
  auto it = std::lower_bound(r.begin(), r.end(), key,
                             [](const auto& x, std::string_view k) { return x.first < k; });
  if (it != r.end() && it->first == key) return Field{it->second, std::nullopt};
  return std::nullopt;
}

std::optional<std::string> VynExportedEvent::text(std::string_view key) const {
  std::optional<Field> f = find(key);
  if (!f) return std::nullopt;
  return std::string(f->text);
}

plat::Value VynExportedEvent::ToValue() const {
  plat::Value out = plat::Value::MakeObject();
  plat::Value::Object& obj = out.object();
  forEach([&](std::string_view key, const Field& f) {
    obj.emplace(std::string(key),
                f.number ? plat::Value(*f.number) : plat::Value(std::string(f.text)));
  });
  return out;
}
