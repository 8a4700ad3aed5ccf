/*
 * Reads web page items into the view record: each object item sets type, id, name, url, referrer
 * and times, then the fields of its type ("pv", "perf" or "webvitals"); other types set only those
 * common fields.
 */
#include "capture/view/TVKViewModel.h"

#include "capture/base/TVKItemFields.h"
#include "core/utils/NSNumber+TVK.h"
#include "core/utils/NSString+TVK.h"

namespace {

constexpr auto kItemKeys = TVKItemKeyTable<18>(
    {"cumulative_layout_shift", "dom_complete", "dom_content_loaded", "dom_interactive", "first_contentful_paint",
     "first_input_delay", "first_input_time", "first_paint", "id", "largest_contentful_paint", "load_event",
     "loading_type", "name", "referrer", "snapshots", "times", "type", "url"});
using Fields = TVKItemFields<kItemKeys.size()>;

// The item's text under `key`; missing when the key is missing or null.
TVKOptionalString Text(const Fields& item, size_t key) {
  // A missing key gives null here, which, like an explicit null value, becomes missing text.
  const plat::Value* v = item[key];
  if (v == nullptr || v->is_null()) return std::nullopt;
  return NSStringTVK::tvk_toString(v);
}

double Number(const Fields& item, size_t key) { return NSNumberTVK::tvk_toNumber(item[key]).AsDouble(); }

consteval size_t Key(std::string_view name) { return TVKItemKey(kItemKeys, name); }

}  // namespace

TVKViewModel::TVKViewModel(const plat::Value& items) {
  if (!items.is_array()) return;
  for (const plat::Value& item : items.array()) {
    if (item.is_object()) ReadItem(item);
  }
}

void TVKViewModel::readScriptItem(const plat::Value& item) {
  if (item.is_object()) ReadItem(item);
}

void TVKViewModel::ReadItem(const plat::Value& object) {
  const Fields item(object, kItemKeys);
  screen_type_ = Text(item, Key("type"));
  setScreenId(Text(item, Key("id")));
  setScreenName(Text(item, Key("name")));
  // A missing url or referrer becomes an empty string, so a later item without them clears what an
  // earlier one set.
  screen_url_ = Text(item, Key("url")).value_or("");
  screen_last_url_ = Text(item, Key("referrer")).value_or("");
  times_ = Number(item, Key("times"));
  // An item with no type compares as an empty view and takes none of the branches.
  const std::string_view type = screen_type_ ? std::string_view(*screen_type_) : std::string_view();
  if (type == "pv") {
    // Example: [{type:"pv",name:"Home"},{type:"perf",load_event:120}] ends with type "perf",
    // loading type "initial_load", load duration 120.
    screen_load_type_ = Text(item, Key("loading_type")).value_or("initial_load");
    // Here a missing name is passed as an empty string rather than as missing.
    setScreenName(Text(item, Key("name")).value_or(""));
  } else if (type == "perf") {
    dom_duration_ = Number(item, Key("dom_complete"));
    dom_content_load_ = Number(item, Key("dom_content_loaded"));
    dom_interactive_ = Number(item, Key("dom_interactive"));
    contentful_paint_first_ = Number(item, Key("first_contentful_paint"));
    paint_first_ = Number(item, Key("first_paint"));
    load_duration_ = Number(item, Key("load_event"));
    screen_snapshots_ = Text(item, Key("snapshots")).value_or("");
  } else if (type == "webvitals") {
    contentful_paint_largest_ = Number(item, Key("largest_contentful_paint"));
    first_input_delay_ = Number(item, Key("first_input_delay"));
    first_input_time_ = Number(item, Key("first_input_time"));
    cls_ = Number(item, Key("cumulative_layout_shift"));
  }
}
