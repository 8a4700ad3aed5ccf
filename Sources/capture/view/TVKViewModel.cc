#include "capture/view/TVKViewModel.h"

#include "core/utils/NSNumber+TVK.h"
#include "core/utils/NSString+TVK.h"

namespace {

// The item's text under `key`; missing when the key is missing or null.
TVKOptionalString Text(const plat::Value& item, const char* key) {
  const plat::Value* v = item.Find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return NSStringTVK::tvk_toString(v);
}

double Number(const plat::Value& item, const char* key) {
  return NSNumberTVK::tvk_toNumber(item.Find(key)).AsDouble();
}

}  // namespace

TVKViewModel::TVKViewModel(const plat::Value& items) {
  if (!items.is_array()) return;
  for (const plat::Value& item : items.array()) {
    if (item.is_object()) ReadItem(item);
  }
}

TVKViewModel TVKViewModel::modelWithScriptItem(const plat::Value& item) {
  TVKViewModel model;
  if (item.is_object()) model.ReadItem(item);
  return model;
}

void TVKViewModel::ReadItem(const plat::Value& item) {
  screen_type_ = Text(item, "type");
  setScreenId(Text(item, "id"));
  setScreenName(Text(item, "name"));
  screen_url_ = Text(item, "url").value_or("");
  screen_last_url_ = Text(item, "referrer").value_or("");
  times_ = Number(item, "times");
  const std::string type = screen_type_.value_or("");
  if (type == "pv") {
    screen_load_type_ = Text(item, "loading_type").value_or("initial_load");
    setScreenName(Text(item, "name").value_or(""));
  } else if (type == "perf") {
    dom_duration_ = Number(item, "dom_complete");
    dom_content_load_ = Number(item, "dom_content_loaded");
    dom_interactive_ = Number(item, "dom_interactive");
    contentful_paint_first_ = Number(item, "first_contentful_paint");
    paint_first_ = Number(item, "first_paint");
    load_duration_ = Number(item, "load_event");
    screen_snapshots_ = Text(item, "snapshots").value_or("");
  } else if (type == "webvitals") {
    contentful_paint_largest_ = Number(item, "largest_contentful_paint");
    first_input_delay_ = Number(item, "first_input_delay");
    first_input_time_ = Number(item, "first_input_time");
    cls_ = Number(item, "cumulative_layout_shift");
  }
}
