/*
 * Fills an action model from a platform value. For anything other than an object the constructor
 * returns at once, leaving the members as they were initialised. Otherwise the fields are looked
 * up once through a fixed six-key table. Each text member falls back to its current value when its
 * key is missing or null.
 */
#include "capture/action/TVKActionModel.h"

#include "capture/base/TVKItemFields.h"
#include "core/utils/NSNumber+TVK.h"
#include "core/utils/NSString+TVK.h"

namespace {

constexpr auto kItemKeys = TVKItemKeyTable<6>({"duration", "name", "snapshots", "target_name", "times", "type"});
using Fields = TVKItemFields<kItemKeys.size()>;

consteval size_t Key(std::string_view name) { return TVKItemKey(kItemKeys, name); }

// The item's text under `key`, or `fallback` when the key is missing or null.
std::string Text(const Fields& item, size_t key, std::string fallback) {
  const plat::Value* v = item[key];
  if (v == nullptr || v->is_null()) return fallback;
  return NSStringTVK::tvk_toString(v).value_or(std::move(fallback));
}

}  // namespace

TVKActionModel::TVKActionModel(const plat::Value& object) {
  if (!object.is_object()) return;
  const Fields item(object, kItemKeys);
  action_name_ = Text(item, Key("name"), action_name_);
  action_type_ = Text(item, Key("type"), action_type_);
  action_info_ = Text(item, Key("target_name"), action_info_);
  // The xpath member takes the same text as the target name.
  action_xpath_ = action_info_;
  action_snapshots_ = Text(item, Key("snapshots"), action_snapshots_);
  const plat::Value* duration = item[Key("duration")];
  // A missing or non-numeric duration gives 0.
  action_duration_ = duration != nullptr && duration->is_number() ? duration->AsDouble() : 0;
  times_ = NSNumberTVK::tvk_toNumber(item[Key("times")]).AsDouble();
}
