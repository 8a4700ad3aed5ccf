// The hub as provider (the resource), processor (sampling and flattening)
// and exporter (hand-off to the upload bridge).
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <cctype>
#include <string>
#include <vector>

#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/no_destructor.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/utils/NSBundle+TVK.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

namespace {

constexpr char kUnderline[] = "__________________";  // 18 underscores

// A session id is sampled when it splits at "-" into six parts, the last
// being the sampled mark (a UUID, a hyphen and "01").
bool IsSampledSessionId(std::string_view session_id) {
  size_t parts = 1;
  size_t last = 0;
  for (size_t i = 0; i < session_id.size(); ++i) {
    if (session_id[i] == '-') {
      ++parts;
      last = i + 1;
    }
  }
  return parts == 6 && session_id.substr(last) == kTVKSessionIdSampled;
}

// The session id's answer, remembered per thread for the last session id
// text (events of one session share its storage).
bool IsSampledText(const VynText& session_id) {
  struct Last {
    VynText id;
    bool sampled = false;
  };
  thread_local Last last;
  if (session_id.sharesStorageWith(last.id)) return last.sampled;
  const bool sampled = IsSampledSessionId(session_id.view());
  last.id = session_id;
  last.sampled = sampled;
  return sampled;
}

// The answer for a session id attribute, read in place (a null value is
// not sampled).
bool IsSampledAttribute(const VynAttribute& a) {
  if (const VynText* s = a.stringIfString()) return IsSampledText(*s);
  std::optional<VynText> text = a.text();
  return text && IsSampledSessionId(text->view());
}

// Reads the event's session id in place (no copy on the hot path): its own,
// else its defaults'. The event's lock is held.
bool IsSampledState(const VynEvent::State& state) {
  const VynAttribute* a = state.attributes.find(kTVKSessionId);
  if (!a && state.defaults) a = state.defaults->find(kTVKSessionId);
  return a != nullptr && IsSampledAttribute(*a);
}

// The resource of one snapshot of the common attributes (sorted entries).
struct ResourceCache {
  std::shared_ptr<const VynResource::Attributes> attributes;
};

std::shared_ptr<const ResourceCache> BuildResource(const TVKCommonAttributes& c) {
  const std::string app_version = NSBundleTVK::tvk_AppVersion();
  const std::string app_name = NSBundleTVK::tvk_AppName();
  auto attrs = std::make_shared<VynResource::Attributes>();
  auto add = [&](const char* key, std::string value) {
    attrs->emplace_back(key, std::move(value));
  };
  add(kTVKAppVersion, c.appVersion.value_or(app_version));
  add(kTVKAppChannel, c.channel.value_or(""));
  add(kTVKAppType, "ios");
  add(kTVKAppPackage, NSBundleTVK::tvk_packageName());
  add(kTVKAppFramework, c.framework.value_or(""));
  add(kTVKEnv, c.env.value_or("prod"));
  add(kTVKOSType, c.osName);
  add(kTVKOSVersion, c.osVersion);
  add(kTVKOSContainer, app_name);
  add(kTVKOSContainerVersion, app_version);
  add(kTVKOSUserAgent, app_name + "/" + app_version + " Mozilla/5.0 (" + c.modelName + "; " +
                           c.osName + " " + c.osVersion + ")");
  add(kTVKDeviceId, c.deviceId);
  add(kTVKDeviceBrand, "Apple");
  add(kTVKDeviceModel, c.modelIdentifier);
  add(kTVKDeviceName, c.modelName);
  add(kTVKDeviceResolution, c.screenResolution);
  add(kTVKDeviceType, "mobile");
  add(kTVKSDKVersion, TVK_SDK_VERSION);
  add(kTVKWorkspace, c.workspace.value_or(""));
  add(kTVKServiceId, c.serviceId.value_or(""));
  std::sort(attrs->begin(), attrs->end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto cache = std::make_shared<ResourceCache>();
  cache->attributes = std::move(attrs);
  return cache;
}

// This thread's resource for the store's current snapshot; rebuilt when the
// store changed, so the hot path shares one immutable copy per thread.
const ResourceCache& ThreadResource(const TVKCommonAttributeStore& store) {
  struct Slot {
    uint64_t id = 0;
    uint64_t version = 0;
    std::shared_ptr<const ResourceCache> cache;
  };
  thread_local Slot slot;
  uint64_t version = store.version();
  if (slot.id != store.id() || slot.version != version || !slot.cache) {
    slot.cache = BuildResource(store.readForThisThread());
    slot.id = store.id();
    slot.version = version;
  }
  return *slot.cache;
}

// The text of a JSON value inside the user tags: strings as they are,
// numbers in decimal, booleans 1/0, null as "<null>", containers as JSON.
std::string DescribeJsonValue(const plat::Value& v) {
  switch (v.type()) {
    case plat::Value::Type::kString:
      return v.str();
    case plat::Value::Type::kBool:
      return v.AsBool() ? "1" : "0";
    case plat::Value::Type::kInt:
      return std::to_string(v.AsInt());
    case plat::Value::Type::kDouble:
      return plat::FormatDouble(v.AsDouble());
    case plat::Value::Type::kNull:
      return "<null>";
    default:
      return v.ToJson();
  }
}

// JSON text to an object; anything else gives an empty object.
plat::Value ToDictionary(const std::string& text) {
  std::optional<plat::Value> parsed = plat::Value::ParseJson(text);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return plat::Value::MakeObject();
}

// {"a":1,"b":2} -> "a=1#b=2"; an empty or unparsable object -> "".
std::string RewriteUserTags(const std::string& json) {
  if (json == "{}") return "";
  plat::Value dict = ToDictionary(json);
  std::string out;
  for (const auto& [k, v] : dict.object()) {
    out += k;
    out += '=';
    out += DescribeJsonValue(v);
    out += '#';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// The same tags text arrives on every event until the host changes it:
// remember the last rewrite per thread.
VynText UserTagsText(const VynText& json) {
  struct Last {
    VynText json;
    VynText text;
    bool valid = false;
  };
  thread_local Last last;
  if (!last.valid || !(json == last.json)) {
    last.text = VynText(RewriteUserTags(json.str()));
    last.json = json;
    last.valid = true;
  }
  return last.text;
}

// "properties" with the extra information merged in: both parsed as JSON
// objects (anything else counts as an empty object), the extra entries
// replacing those of the same key, written back as JSON. The same two texts
// arrive on every event until the host changes them, so the last merge is
// remembered per thread and the JSON work is done once per change.
VynText MergedProperties(const VynText* properties, const VynText& extra) {
  struct Last {
    bool valid = false;
    bool had_properties = false;
    VynText properties;
    VynText extra;
    VynText merged;
  };
  thread_local Last last;
  // (A shared text compares by address first.)
  if (last.valid && last.had_properties == (properties != nullptr) &&
      (!properties || *properties == last.properties) && extra == last.extra) {
    return last.merged;
  }
  plat::Value merged = properties ? ToDictionary(properties->str()) : plat::Value::MakeObject();
  const plat::Value extra_dict = ToDictionary(extra.str());
  for (const auto& [k, v] : extra_dict.object()) merged.Set(k, v);
  last.merged = VynText(merged.ToJson());
  last.properties = properties ? *properties : VynText();
  last.had_properties = properties != nullptr;
  last.extra = extra;
  last.valid = true;
  return last.merged;
}

// What a byte is to the member reader below: most bytes nothing.
enum JsonByteClass : uint8_t { kPlain, kQuote, kOpen, kClose, kComma };
struct JsonByteClasses {
  uint8_t of[256] = {};
  constexpr JsonByteClasses() {
    of[static_cast<unsigned char>('"')] = kQuote;
    of[static_cast<unsigned char>('{')] = kOpen;
    of[static_cast<unsigned char>('[')] = kOpen;
    of[static_cast<unsigned char>('}')] = kClose;
    of[static_cast<unsigned char>(']')] = kClose;
    of[static_cast<unsigned char>(',')] = kComma;
  }
};
inline constexpr JsonByteClasses kJsonByteClasses;

// The members of an object's JSON text as plat::AppendJson writes it
// (compact, keys sorted and unique), one after the other: each member's key
// as written between its quotes, and the member's whole text (key, colon
// and value). Values are stepped over, not read. The reader stops with a
// fault on text it does not take: not an object, a key with an escape in it
// (its written bytes would not order as the key does), or arrays and
// objects nested deeper than the JSON reader accepts.
class ObjectJsonMembers {
 public:
  struct Member {
    std::string_view key;
    std::string_view text;
  };

  explicit ObjectJsonMembers(std::string_view json) : json_(json) {
    fault_ = json.size() < 2 || json.front() != '{' || json.back() != '}';
    at_ = 1;
  }
  // The next member; false at the end or on a fault.
  bool Next(Member& member) {
    const size_t end = json_.size() - 1;  // the closing brace
    if (fault_ || at_ >= end) return false;
    if (at_ > 1 && json_[at_++] != ',') return Fault();
    const size_t begin = at_;
    if (at_ >= end || json_[at_] != '"') return Fault();
    size_t key_end = at_ + 1;
    while (key_end < end && json_[key_end] != '"') {
      if (json_[key_end] == '\\') return Fault();
      ++key_end;
    }
    if (key_end >= end) return Fault();
    const std::string_view key = json_.substr(at_ + 1, key_end - at_ - 1);
    at_ = key_end + 1;
    if (at_ >= end || json_[at_++] != ':') return Fault();
    // The value: up to the comma or brace that closes it at this level.
    size_t depth = 0;
    for (; at_ < end; ++at_) {
      switch (kJsonByteClasses.of[static_cast<unsigned char>(json_[at_])]) {
        case kPlain:
          continue;
        case kQuote:
          for (++at_; at_ < end && json_[at_] != '"'; ++at_) {
            if (json_[at_] == '\\') ++at_;
          }
          if (at_ >= end) return Fault();
          continue;
        case kOpen:
          // The object itself is one level.
          if (++depth + 1 > plat::Value::kMaxParseDepth) return Fault();
          continue;
        case kClose:
          if (depth == 0) return Fault();
          --depth;
          continue;
        case kComma:
          if (depth == 0) break;
          continue;
      }
      break;  // the comma that ends the value
    }
    if (depth != 0 || at_ == key_end + 2) return Fault();
    member = Member{key, json_.substr(begin, at_ - begin)};
    return true;
  }
  bool ok() const { return !fault_; }

 private:
  bool Fault() {
    fault_ = true;
    return false;
  }
  std::string_view json_;
  size_t at_ = 0;
  bool fault_ = false;
};

// Calls emit(member text, whether it is extra's) for the members of the
// object that `extra`'s entries give `base` (both object texts as
// plat::AppendJson writes them), in key order, an extra member in place of
// a base member of the same key. False on a fault of either reader (what
// was emitted is then to be dropped).
template <typename Emit>
bool ForEachMergedMember(std::string_view base, std::string_view extra, Emit&& emit) {
  ObjectJsonMembers a(base), b(extra);
  ObjectJsonMembers::Member x, y;
  bool has_x = a.Next(x), has_y = b.Next(y);
  while (has_x || has_y) {
    // Keys order as their bytes (unsigned), shorter first on a tie.
    int c = 0;
    if (!has_x) {
      c = 1;
    } else if (!has_y) {
      c = -1;
    } else {
      const size_t n = std::min(x.key.size(), y.key.size());
      c = n == 0 ? 0 : std::memcmp(x.key.data(), y.key.data(), n);
      if (c == 0) c = x.key.size() < y.key.size() ? -1 : x.key.size() > y.key.size() ? 1 : 0;
    }
    if (c < 0) {
      emit(x.text, false);
      has_x = a.Next(x);
    } else {
      emit(y.text, true);
      if (c == 0) has_x = a.Next(x);
      has_y = b.Next(y);
    }
  }
  return a.ok() && b.ok();
}

// "properties" with the extra information merged in, both being object
// texts as plat::AppendJson writes them: the merged object's text, made
// from the members' texts as they are (nothing is read back as a value),
// or nullptr when either text is not one the member reader takes. The
// answer is `base` or `extra` itself when it is one of them (no copy), else
// `made`, which it fills.
const VynText* MergedObjectJson(const VynText& base, const VynText& extra, VynText& made) {
  // With no members on one side, the other side's text is the answer, when
  // it is short enough not to nest deeper than the JSON reader takes (each
  // level takes two brackets): then nothing needs reading.
  constexpr size_t kAlwaysReadable = 2 * plat::Value::kMaxParseDepth;
  if (base.view() == "{}" && extra.size() <= kAlwaysReadable) return &extra;
  if (extra.view() == "{}" && base.size() <= kAlwaysReadable) return &base;
  size_t size = 2;  // the braces
  size_t from_base = 0, from_extra = 0;
  if (!ForEachMergedMember(base.view(), extra.view(), [&](std::string_view member, bool is_extra) {
        size += member.size();
        ++(is_extra ? from_extra : from_base);
      })) {
    return nullptr;
  }
  // Nothing of one side in it: the other side's text is the answer.
  if (from_base == 0) return &extra;
  if (from_extra == 0) return &base;
  size += from_base + from_extra - 1;  // the commas
  made.fill(size, [&](char* out) {
    *out++ = '{';
    bool first = true;
    ForEachMergedMember(base.view(), extra.view(), [&](std::string_view member, bool) {
      if (!first) *out++ = ',';
      first = false;
      std::memcpy(out, member.data(), member.size());
      out += member.size();
    });
    *out = '}';
  });
  return &made;
}

// "properties" with the extra information merged in (see MergedProperties);
// straight from their texts when both are objects' texts as
// plat::AppendJson writes them (`*_object_json`, from their attributes).
// The answer is one of the texts given when it is that text (no copy),
// else `made`, which it fills.
const VynText& PropertiesIn(const VynText* properties, bool properties_object_json, const VynText& extra,
                            bool extra_object_json, VynText& made) {
  if (extra_object_json && (!properties || properties_object_json)) {
    static const plat::NoDestructor<VynText> empty(VynText::Static("{}"));
    if (const VynText* merged = MergedObjectJson(properties ? *properties : *empty, extra, made)) return *merged;
  }
  made = MergedProperties(properties, extra);
  return made;
}

// The decimal text of a timestamp in milliseconds; events that start in the
// same millisecond share it (remembered per thread).
const VynText& TimestampText(int64_t timestamp) {
  struct Last {
    int64_t timestamp = 0;
    VynText text;
    bool valid = false;
  };
  thread_local Last last;
  if (!last.valid || last.timestamp != timestamp) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, timestamp);
    last.text = VynText(std::string_view(digits, static_cast<size_t>(res.ptr - digits)));
    last.timestamp = timestamp;
    last.valid = true;
  }
  return last.text;
}

// This thread's index of the last resource snapshot it exported with.
const VynResourceIndex& ResourceIndexFor(const std::shared_ptr<const VynResource::Attributes>& resource) {
  thread_local std::unique_ptr<VynResourceIndex> index;
  if (!index || index->attributes() != resource) {
    index = std::make_unique<VynResourceIndex>(resource);
  }
  return *index;
}

// The index of the state's resource snapshot. The usual event holds its
// snapshot itself: looked at in place, without taking a reference.
const VynResourceIndex& ResourceIndexOf(const VynEvent::State& state) {
  if (!state.resource && state.resourceAttributes) return ResourceIndexFor(state.resourceAttributes);
  return ResourceIndexFor(state.resourceSnapshot());
}

bool CaseInsensitiveLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

namespace {

// The exported form of one dictionary of default attributes (the hub's
// common attributes): made once per thread and dictionary, then shared by
// the exported dictionaries of every event that has those defaults.
struct ExportedDefaults {
  std::shared_ptr<const VynAttributes> defaults;  // what this was made from
  // Null when the defaults hold keys the processor treats specially
  // ("custom.extra_info", "event_id", "timestamp") or more than 64 entries:
  // then they are added like the event's own.
  std::shared_ptr<const std::vector<VynExportedEvent::Entry>> exported;
  int properties_at = -1;  // the "properties" entry, if any
  bool properties_object_json = false;  // its attribute was VynAttribute::objectJson
  // Whether the defaults' session id is sampled: the answer for events
  // without one of their own (made with the rest, whether or not the
  // defaults have an exported form).
  bool session_sampled = false;
  // A filter over the exported keys' length, first and last character, so
  // that most of an event's own keys are told absent without a compare.
  uint64_t filter[4] = {};

  static size_t Signature(std::string_view key) {
    return (key.size() * 131 + static_cast<unsigned char>(key.front()) * 31 +
            static_cast<unsigned char>(key.back())) &
           255;
  }
  // The position of `key` among the exported entries, or -1.
  int find(std::string_view key) const {
    if (key.empty()) return FindSlow(key);
    const size_t b = Signature(key);
    if (!((filter[b >> 6] >> (b & 63)) & 1)) return -1;
    return FindSlow(key);
  }
  // The exported entries' positions in `index`'s resource (-1: not
  // there), remembered for the last resource asked about.
  const int* PositionsIn(const VynResourceIndex& index) {
    if (positions_for != index.attributes()) {
      positions.clear();
      for (const VynExportedEvent::Entry& e : *exported) positions.push_back(index.find(e.key.view()));
      positions_for = index.attributes();
    }
    return positions.data();
  }
  std::shared_ptr<const VynResource::Attributes> positions_for;
  std::vector<int> positions;

  int FindSlow(std::string_view key) const {
    for (size_t i = 0; i < exported->size(); ++i) {
      if ((*exported)[i].key.view() == key) return static_cast<int>(i);
    }
    return -1;
  }
};

ExportedDefaults& ExportedDefaultsFor(const std::shared_ptr<const VynAttributes>& defaults) {
  thread_local ExportedDefaults cache;
  if (cache.defaults == defaults) return cache;
  ExportedDefaults next;
  next.defaults = defaults;
  const VynAttribute* session = defaults->find(kTVKSessionId);
  next.session_sampled = session != nullptr && IsSampledAttribute(*session);
  auto exported = std::make_shared<std::vector<VynExportedEvent::Entry>>();
  bool usable = defaults->size() <= 64;
  for (const auto& [key_text, attr] : *defaults) {
    const std::string_view key = key_text.view();
    if (key == kTVKCustomExtraInfo || key == kTVKEventId || key == kTVKEventTimestamp) {
      usable = false;
      break;
    }
    std::optional<VynText> text = attr.text();
    if (!text) continue;
    if (key == kTVKUserTags) {
      *text = UserTagsText(*text);
    } else if (key == kTVKExtraInfo) {
      next.properties_at = static_cast<int>(exported->size());
      next.properties_object_json = attr.isObjectJson();
    }
    exported->push_back(VynExportedEvent::Entry{key_text, std::move(*text), std::nullopt});
  }
  if (usable) {
    for (const VynExportedEvent::Entry& e : *exported) {
      if (e.key.empty()) continue;  // find() looks empty keys up always
      const size_t b = ExportedDefaults::Signature(e.key.view());
      next.filter[b >> 6] |= uint64_t{1} << (b & 63);
    }
    next.exported = std::move(exported);
  } else {
    next.properties_at = -1;
  }
  cache = std::move(next);
  return cache;
}

}  // namespace

namespace {

// The keys the processor treats specially.
enum class SpecialKey { kNone, kExtra, kTags, kProperties, kEventId, kTimestamp };
SpecialKey SpecialKeyOf(std::string_view key) {
  if (TVKSameKey(key, kTVKCustomExtraInfo)) return SpecialKey::kExtra;
  if (TVKSameKey(key, kTVKUserTags)) return SpecialKey::kTags;
  if (TVKSameKey(key, kTVKExtraInfo)) return SpecialKey::kProperties;
  if (TVKSameKey(key, kTVKEventId)) return SpecialKey::kEventId;
  if (TVKSameKey(key, kTVKEventTimestamp)) return SpecialKey::kTimestamp;
  return SpecialKey::kNone;
}

// The shape of the last dictionary this thread exported with borrowed
// attributes, for events whose own keys are all static texts (kept by
// address): an event with the same keys in the same places, over the same
// resource and shared entries, has the same shape, so its dictionary takes
// the masks and the layout from here instead of looking every key up
// again. Only events whose own attributes all have values take part
// (a null value changes the shape).
struct ExportPlan {
  static constexpr size_t kMaxKeys = 64;
  // What the plan was made for (held, so the addresses stay theirs).
  std::shared_ptr<const std::vector<VynExportedEvent::Entry>> shared;
  std::shared_ptr<const VynResource::Attributes> resource;
  size_t count = 0;
  const char* key_data[kMaxKeys] = {};
  size_t key_size[kMaxKeys] = {};
  // The shape.
  uint64_t skip = 0, replaced = 0;  // the Borrowed masks
  int extra_at = -1, tags_at = -1, properties_at = -1, event_id_at = -1, timestamp_at = -1;
  int session_at = -1;  // the own session id (sampling reads it; not special to the export)
  bool append_properties = false, append_event_id = false, append_timestamp = false;
  int shared_properties_at = -1;  // the shared "properties" in use, if any
  uint64_t shared_hidden = 0;
  VynExportedEvent::Layout layout;
  bool valid = false;

  // Whether `own` has the plan's keys, in its order (the same static
  // texts); if so, `*values_fit` tells whether its values fit the shape
  // too: every value present, those read in place strings. (One pass for
  // both: every event of planned keys asks.)
  bool OwnKeysMatch(const VynAttributes& own, bool* values_fit) const {
    if (!valid || own.size() != count) return false;
    const uint64_t in_place = ~(replaced | skip);
    bool fit = true;
    size_t i = 0;
    for (const auto& entry : own) {
      if (!entry.first.isStatic()) return false;
      const std::string_view key = entry.first.view();
      if (key.data() != key_data[i] || key.size() != key_size[i]) return false;
      const VynAttribute& a = entry.second;
      fit = fit && !a.isNull() && (((in_place >> i) & 1) == 0 || a.stringIfString() != nullptr);
      ++i;
    }
    *values_fit = fit;
    return true;
  }
  // With OwnKeysMatch(own): whether the plan also holds for these shared
  // entries and resource.
  bool Matches(const std::vector<VynExportedEvent::Entry>* shared_entries,
               const VynResource::Attributes* resource_entries) const {
    return shared.get() == shared_entries && resource.get() == resource_entries;
  }
  // With OwnKeysMatch(state.attributes): IsSampledState(state), without
  // looking the session id up (`defaults`: the state's, when it has any).
  bool Sampled(const VynEvent::State& state, const ExportedDefaults* defaults) const {
    if (session_at >= 0) return IsSampledAttribute((state.attributes.begin() + session_at)->second);
    return defaults != nullptr && defaults->session_sampled;
  }
};

// This thread's plans of the last few shapes, so that events of a few
// kinds that take turns (the items of a page message: views, resources,
// actions, exceptions) each find theirs. A new shape takes the oldest
// slot; a shape whose plan no longer fits its event is planned again in
// its own slot.
struct ExportPlans {
  static constexpr size_t kSlots = 8;
  std::array<ExportPlan, kSlots> slots;
  size_t next = 0;  // the slot the next new shape takes

  // The plan of `own`'s keys (ExportPlan::OwnKeysMatch, which also
  // answers `*values_fit`), or nullptr. A shape is planned again in the
  // slot of its keys, so at most one slot holds them.
  ExportPlan* Find(const VynAttributes& own, bool* values_fit) {
    for (ExportPlan& plan : slots) {
      if (plan.OwnKeysMatch(own, values_fit)) return &plan;
    }
    return nullptr;
  }
};

ExportPlans& ThisThreadPlans() {
  thread_local ExportPlans plans;
  return plans;
}

// Remembers the shape of `dict`, just made with the Borrowed masks `skip`
// and `replaced` from `own` (`shared_properties_at` as BuildExport had
// it). An event that does not take part leaves the plan as it was (for
// the next event of its keys, when events of other kinds come between);
// answers whether it took part.
bool MakePlan(ExportPlan& plan, const VynAttributes& own, const ExportedDefaults& d, const VynResourceIndex& index,
              const VynExportedEvent& dict, uint64_t skip, uint64_t replaced, int shared_properties_at) {
  if (own.size() > ExportPlan::kMaxKeys) return false;
  for (const auto& [key_text, attr] : own) {
    if (!key_text.isStatic() || attr.isNull()) return false;
  }
  plan.valid = false;
  // Each special key's position (SpecialKey order; kNone's is not used).
  int at[6] = {-1, -1, -1, -1, -1, -1};
  int session_at = -1;
  int i = 0;
  for (const auto& entry : own) {
    const std::string_view key = entry.first.view();
    plan.key_data[i] = key.data();
    plan.key_size[i] = key.size();
    at[static_cast<size_t>(SpecialKeyOf(key))] = i;
    if (TVKSameKey(key, kTVKSessionId)) session_at = i;
    ++i;
  }
  plan.session_at = session_at;
  plan.shared = d.exported;
  plan.resource = index.attributes();
  plan.count = own.size();
  plan.skip = skip;
  plan.replaced = replaced;
  plan.extra_at = at[static_cast<size_t>(SpecialKey::kExtra)];
  plan.tags_at = at[static_cast<size_t>(SpecialKey::kTags)];
  plan.properties_at = at[static_cast<size_t>(SpecialKey::kProperties)];
  plan.event_id_at = at[static_cast<size_t>(SpecialKey::kEventId)];
  plan.timestamp_at = at[static_cast<size_t>(SpecialKey::kTimestamp)];
  plan.append_properties = plan.extra_at >= 0 && plan.properties_at < 0;
  plan.append_event_id = plan.event_id_at < 0;
  plan.append_timestamp = plan.timestamp_at < 0;
  plan.shared_properties_at = shared_properties_at;
  plan.shared_hidden = dict.sharedHidden();
  plan.layout = dict.layout();
  plan.valid = true;
  return true;
}

// The dictionary of an event that matches `plan` (ExportPlan::OwnKeysMatch
// and Matches) and whose values fit it (the same), the same one
// BuildExport makes the long way. Entries go into `entries`.
VynExportedEvent BuildPlanned(const ExportPlan& plan, const VynEvent::State& state, const ExportedDefaults& d,
                              std::vector<VynExportedEvent::Entry>& entries, const VynText* envelope_keys,
                              int64_t timestamp) {
  const VynAttributes& own = state.attributes;
  auto attribute_at = [&own](int i) -> const VynAttributes::Entry& { return *(own.begin() + i); };
  // The texts read where they are (a string's own text, a shared entry's),
  // made here only for values of other types.
  const auto text_of = [](const VynAttribute& a, VynText& made) -> const VynText* {
    if (const VynText* s = a.stringIfString()) return s;
    return a.textInto(made) ? &made : nullptr;
  };
  VynText extra_made, properties_made, merged_made;
  const VynText* extra = nullptr;
  const VynText* properties = nullptr;
  bool extra_object_json = false, properties_object_json = false;
  if (plan.extra_at >= 0) {
    const VynAttribute& a = attribute_at(plan.extra_at).second;
    extra = text_of(a, extra_made);
    extra_object_json = a.isObjectJson();
  }
  if (plan.properties_at >= 0) {
    const VynAttribute& a = attribute_at(plan.properties_at).second;
    properties = text_of(a, properties_made);
    properties_object_json = a.isObjectJson();
  } else if (plan.shared_properties_at >= 0) {
    properties = &(*plan.shared)[static_cast<size_t>(plan.shared_properties_at)].text;
    properties_object_json = d.properties_object_json;
  }
  const VynText* merged = nullptr;
  if (extra) merged = &PropertiesIn(properties, properties_object_json, *extra, extra_object_json, merged_made);
  // The replacements, in the attributes' order.
  for (uint64_t rest = plan.replaced & ~plan.skip; rest != 0; rest &= rest - 1) {
    const int i = __builtin_ctzll(rest);
    const auto& [key_text, a] = attribute_at(i);
    if (i == plan.tags_at) {
      entries.emplace_back(key_text, UserTagsText(*a.text()), std::nullopt);
    } else if (i == plan.properties_at) {
      entries.emplace_back(key_text, merged ? *merged : *properties, std::nullopt);
    } else if (i == plan.event_id_at) {
      entries.emplace_back(key_text, state.spanId, std::nullopt);
    } else if (i == plan.timestamp_at) {
      entries.emplace_back(key_text, TimestampText(timestamp), timestamp);
    } else {
      // Not a string (those are read in place): its text made in the entry.
      a.textInto(entries.emplace_back(key_text, VynText(), std::nullopt).text);
    }
  }
  if (plan.append_properties) entries.emplace_back(envelope_keys[0], *merged, std::nullopt);
  if (plan.append_event_id) entries.emplace_back(envelope_keys[1], state.spanId, std::nullopt);
  if (plan.append_timestamp) entries.emplace_back(envelope_keys[2], TimestampText(timestamp), timestamp);
  return VynExportedEvent(plan.resource, VynExportedEvent::Borrowed{&own, plan.skip, plan.replaced},
                          std::move(entries), plan.shared, plan.shared_hidden, plan.layout);
}

}  // namespace

// ---- Provider ----

std::shared_ptr<VynResource> TVKTelemetry::provideResoruce() {
  return VynResource::withAttributes(ThreadResource(Store()).attributes);
}

std::shared_ptr<const VynResource::Attributes> TVKTelemetry::provideResourceAttributes() {
  return ThreadResource(Store()).attributes;
}

VynAttributes TVKTelemetry::provideAttributes() { return VynAttributes(); }

// ---- Processor ----

bool TVKTelemetry::onEnd(VynEvent& event) {
  // (The threshold itself: TVKLogger::level() maps it to its own scale first.)
  const bool verbose = plat::LogEnabled(plat::LogLevel::kVerbose);
  if (verbose) TVKLogger::logVerbose("[Processor] <onEnd> start. event: " + event.description());
  // This thread's entry storage, reused from one event to the next (taken
  // while in use, so a nested export on this thread gets its own).
  thread_local std::vector<VynExportedEvent::Entry> storage;
  // One pass under the event's lock (end() holds it while this runs, unless
  // nobody else can reach the event yet): the sampling answer, then the
  // export.
  bool sampled = false;
  event.withUnfoldedStateWhileEnding([&](const VynEvent::State& state) {
    // Read in place: the event is held until the export is done.
    VynExportedEvent dict = BuildExport(state, std::move(storage), /*borrow=*/true, &sampled);
    if (sampled) {
      if (verbose) {
        TVKLogger::logVerbose("[Processor] <onEnd> end. export data: " + dict.ToValue().ToJson());
      }
      exportEvent(dict);
      // (It logs at the verbose level only.)
      if (verbose) exportEventForDebugging(dict);
    }
    std::move(dict).releaseEntries(storage);
  });
  if (!sampled && verbose) {
    TVKOptionalString session_id = event.attributeString(kTVKSessionId);
    TVKLogger::logVerbose("[Processor] <onEnd> sessionId(" + session_id.value_or("(null)") +
                          ") is not sampled(NO), skip event");
  }
  return true;
}

VynExportedEvent TVKTelemetry::exportDictionary(VynEvent& event) {
  std::optional<VynExportedEvent> made;
  event.withUnfoldedState(
      [&](const VynEvent::State& state) { made.emplace(BuildExport(state, {}, /*borrow=*/false)); });
  return std::move(*made);
}

VynExportedEvent TVKTelemetry::BuildExport(const VynEvent::State& state,
                                           std::vector<VynExportedEvent::Entry>&& storage, bool borrow,
                                           bool* sampled) {
  static const std::string_view kExtraKey(kTVKCustomExtraInfo);
  static const std::string_view kTagsKey(kTVKUserTags);
  static const std::string_view kPropertiesKey(kTVKExtraInfo);
  static const std::string_view kEventIdKey(kTVKEventId);
  // Filled in place and moved into the dictionary (no vector of its own
  // to drop on the way out).
  std::vector<VynExportedEvent::Entry>& entries = storage;
  entries.clear();
  const VynAttributes& own = state.attributes;
  // The defaults' exported form, when they have one.
  ExportedDefaults* defaults = state.defaults ? &ExportedDefaultsFor(state.defaults) : nullptr;
  ExportedDefaults* shared_from = defaults != nullptr && defaults->exported ? defaults : nullptr;
  // An event of planned keys: the plan knows where its own
  // session id is, so sampling looks nothing up.
  ExportPlans& plans = ThisThreadPlans();
  bool values_fit = false;
  ExportPlan* const planned_keys = plans.Find(own, &values_fit);
  // The event's own string attributes are read in place by the dictionary
  // (see VynExportedEvent::Borrowed) unless the defaults are added like
  // the event's own or there are more than the masks can mark.
  borrow = borrow && own.size() <= 64 && (!state.defaults || shared_from != nullptr);
  const VynResourceIndex& index = ResourceIndexOf(state);
  if (sampled != nullptr) {
    *sampled = planned_keys != nullptr ? planned_keys->Sampled(state, defaults) : IsSampledState(state);
    // Nothing made; the storage stays with the empty dictionary for the caller.
    if (!*sampled) return VynExportedEvent(index, std::move(entries));
  }
  // The envelope's keys by address (never destroyed).
  static const plat::NoDestructor<std::array<VynText, 3>> key_texts(std::array<VynText, 3>{
      VynText::Static(kTVKExtraInfo), VynText::Static(kTVKEventId), VynText::Static(kTVKEventTimestamp)});
  const VynText* const keys = key_texts->data();
  // Milliseconds since 1970 of the start, truncated toward zero.
  const int64_t timestamp = state.start.nanosSince1970() / 1000000;
  if (borrow && shared_from != nullptr && planned_keys != nullptr &&
      planned_keys->Matches(shared_from->exported.get(), index.attributes().get()) && values_fit) {
    return BuildPlanned(*planned_keys, state, *shared_from, entries, keys, timestamp);
  }
  uint64_t skip = 0, replaced = 0;  // the Borrowed masks
  // Positions of the entries the envelope may replace (none yet).
  size_t properties_at = SIZE_MAX, event_id_at = SIZE_MAX, timestamp_at = SIZE_MAX;
  std::optional<VynText> extra;       // "custom.extra_info", merged below
  std::optional<VynText> properties;  // "properties" as the event holds it
  // Whether their attributes were VynAttribute::objectJson.
  bool extra_object_json = false, properties_object_json = false;
  // One attribute (the event's own `bit`, when borrowing) into the
  // dictionary.
  auto add = [&](uint64_t bit, const VynText& key_text, const VynAttribute& attr) {
    const std::string_view key = key_text.view();
    // The keys handled here differ in length but for "user.tags" and
    // "timestamp": one length test rules most entries out.
    const size_t n = key.size();
    const bool maybe_special = n == kExtraKey.size() || n == kTagsKey.size() ||
                               n == kPropertiesKey.size() || n == kEventIdKey.size();
    const SpecialKey special = maybe_special ? SpecialKeyOf(key) : SpecialKey::kNone;
    if (special == SpecialKey::kExtra) {
      extra = attr.text();
      extra_object_json = attr.isObjectJson();
      skip |= bit;
      return;
    }
    if (attr.isNull()) {
      skip |= bit;
      return;
    }
    const VynText* string_text = attr.stringIfString();
    // A string the dictionary takes as it is: read in place.
    if (borrow && string_text != nullptr && special == SpecialKey::kNone) return;
    replaced |= bit;
    // Built in place, straight from the attribute: no temporaries.
    VynExportedEvent::Entry& e = string_text ? entries.emplace_back(key_text, *string_text, std::nullopt)
                                             : entries.emplace_back(key_text, VynText(), std::nullopt);
    if (string_text == nullptr) attr.textInto(e.text);
    switch (special) {
      case SpecialKey::kTags:
        e.text = UserTagsText(e.text);
        break;
      case SpecialKey::kProperties:
        properties = e.text;
        properties_object_json = attr.isObjectJson();
        properties_at = entries.size() - 1;
        break;
      case SpecialKey::kEventId:
        event_id_at = entries.size() - 1;
        break;
      case SpecialKey::kTimestamp:
        timestamp_at = entries.size() - 1;
        break;
      case SpecialKey::kExtra:
      case SpecialKey::kNone:
        break;
    }
  };
  entries.reserve(borrow ? 4 : own.size() + (state.defaults ? state.defaults->size() : 0) + 2);
  uint64_t bit = 1;
  for (const auto& [key_text, attr] : own) {
    add(bit, key_text, attr);
    bit <<= 1;  // (past 64 entries only when not borrowing: unused)
  }
  // Then the defaults the event does not override: shared in their
  // exported form when they have one, else added like the event's own.
  std::shared_ptr<const std::vector<VynExportedEvent::Entry>> shared;
  uint64_t shared_hidden = 0;
  int shared_properties_at = -1;
  if (shared_from != nullptr) {
    ExportedDefaults& d = *shared_from;
    shared = d.exported;
    const std::vector<VynExportedEvent::Entry>& sh = *shared;
    // The event's own keys hide the shared entries with the same key.
    for (const auto& entry : own) {
      const int at = d.find(entry.first.view());
      if (at >= 0) shared_hidden |= uint64_t{1} << at;
    }
    if (d.properties_at >= 0 && !((shared_hidden >> d.properties_at) & 1)) {
      shared_properties_at = d.properties_at;
      if (!properties) {
        properties = sh[static_cast<size_t>(d.properties_at)].text;
        properties_object_json = d.properties_object_json;
      }
    }
  } else if (state.defaults) {
    for (const auto& [key_text, attr] : *state.defaults) {
      if (!own.contains(key_text.view())) add(0, key_text, attr);
    }
  }
  // Replaces the entry at `at`, or adds one.
  auto put = [&](size_t at, const VynText& key, const VynText& text,
                 std::optional<int64_t> number) {
    if (at < entries.size()) {
      entries[at].text = text;
      entries[at].number = number;
    } else {
      entries.emplace_back(key, text, number);
    }
  };
  if (extra) {
    VynText made;
    put(properties_at, keys[0],
        PropertiesIn(properties ? &*properties : nullptr, properties_object_json, *extra, extra_object_json, made),
        std::nullopt);
    // The merged text replaces the shared one.
    if (shared_properties_at >= 0) shared_hidden |= uint64_t{1} << shared_properties_at;
  }
  put(event_id_at, keys[1], state.spanId, std::nullopt);
  put(timestamp_at, keys[2], TimestampText(timestamp), timestamp);
  const int* shared_resource_at = shared_from ? shared_from->PositionsIn(index) : nullptr;
  if (borrow) {
    VynExportedEvent dict(index, VynExportedEvent::Borrowed{&own, skip, replaced}, std::move(entries),
                          std::move(shared), shared_hidden, shared_resource_at);
    if (shared_from != nullptr) {
      ExportPlan& slot = planned_keys != nullptr ? *planned_keys : plans.slots[plans.next];
      if (MakePlan(slot, own, *shared_from, index, dict, skip, replaced, shared_properties_at) &&
          planned_keys == nullptr) {
        plans.next = (plans.next + 1) % ExportPlans::kSlots;
      }
    }
    return dict;
  }
  return VynExportedEvent(index, std::move(entries), std::move(shared), shared_hidden,
                          shared_resource_at);
}

// ---- Exporter ----

bool TVKTelemetry::exportEvent(const VynExportedEvent& event) {
  if (event.empty()) {
    TVKLogger::warn("[Exporter] <exportEvent> event is nil or empty");
    return false;
  }
  if (isAgentStopped()) {
    TVKLogger::verbose("[Exporter] <exportEvent> agent is stopped, drop event");
    return false;
  }
  const std::shared_ptr<VynProducerProtocol>& producer = wiring_.Read().producer;
  if (!producer) {
    TVKLogger::error("[Exporter] <exportEvent> producer is nil");
    return false;
  }
  bool ok = producer->addEvent(event);
  // Asked first: every event passes here, and the variadic call costs more
  // than the question.
  if (plat::LogEnabled(plat::LogLevel::kVerbose)) {
    TVKLogger::verbose("[Exporter] <exportEvent> ret: %s, event keys: %lu", ok ? "true" : "false",
                       static_cast<unsigned long>(event.size()));
  }
  return ok;
}

bool TVKTelemetry::exportEventForDebugging(const VynExportedEvent& event) const {
  if (TVKLogger::level() <= 7 || event.empty()) return true;
  std::vector<std::pair<std::string_view, std::string_view>> lines;
  event.forEach([&](std::string_view key, const VynExportedEvent::Field& value) {
    lines.emplace_back(key, value.text);
  });
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return CaseInsensitiveLess(a.first, b.first);
  });
  std::string text;
  tvk_appendLn(text, "");
  tvk_appendLn(text, kUnderline);
  for (const auto& [key, value] : lines) {
    std::string line(key);
    line += ": ";
    line += value;
    tvk_appendLn(text, line);
  }
  tvk_appendLn(text, kUnderline);
  TVKLogger::logVerbose("[Exporter] <debugging> event: " + text);
  return true;
}

void TVKTelemetry::tvk_appendLn(std::string& text, std::string_view line) {
  text.append(line);
  text.push_back('\n');
}
