#include "capture/action/TVKActionModel.h"

#include "core/utils/NSNumber+TVK.h"
#include "core/utils/NSString+TVK.h"

namespace {

// The item's text under `key`, or `fallback` when the key is missing or null.
std::string Text(const plat::Value& item, const char* key, std::string fallback) {
  const plat::Value* v = item.Find(key);
  if (v == nullptr || v->is_null()) return fallback;
  return NSStringTVK::tvk_toString(v).value_or(std::move(fallback));
}

}  // namespace

TVKActionModel::TVKActionModel(const plat::Value& item) {
  if (!item.is_object()) return;
  action_name_ = Text(item, "name", action_name_);
  action_type_ = Text(item, "type", action_type_);
  action_info_ = Text(item, "target_name", action_info_);
  action_xpath_ = Text(item, "target_name", action_xpath_);
  action_snapshots_ = Text(item, "snapshots", action_snapshots_);
  const plat::Value* duration = item.Find("duration");
  action_duration_ = duration != nullptr && duration->is_number() ? duration->AsDouble() : 0;
  times_ = NSNumberTVK::tvk_toNumber(item.Find("times")).AsDouble();
}
