// TVKActionModel is the record of one user action on a web page, made by
// the web-view bridge from an action item of a page report. Durations are
// milliseconds as the page sent them.
//
// Thread safety: none; a record belongs to one page message.
#pragma once

#include <string>

#include "Platform/foundation/value.h"
#include "capture/network/TVKBaseModel.h"

class TVKActionModel : public TVKBaseModel {
 public:
  TVKActionModel() = default;
  static TVKActionModel model() { return TVKActionModel(); }
  // From one page item: "name", "type", "target_name" (both the method
  // information and the target path), "snapshots", "duration" and "times";
  // a missing key keeps the value after construction, a present one is
  // taken as given.
  explicit TVKActionModel(const plat::Value& item);
  static TVKActionModel modelWithScriptMessage(const plat::Value& item) { return TVKActionModel(item); }

  const std::string& actionType() const { return action_type_; }
  const std::string& actionName() const { return action_name_; }
  const std::string& actionInfo() const { return action_info_; }
  const std::string& actionXPath() const { return action_xpath_; }
  const std::string& actionCoordinate() const { return action_coordinate_; }
  double actionDuration() const { return action_duration_; }
  const std::string& actionSnapshots() const { return action_snapshots_; }
  bool isCustom() const { return is_custom_; }
  bool isSlow() const { return is_slow_; }
  double times() const { return times_; }

 private:
  std::string action_type_ = "click";
  std::string action_name_;
  std::string action_info_;
  std::string action_xpath_;
  std::string action_coordinate_;
  double action_duration_ = 0;
  std::string action_snapshots_;
  bool is_custom_ = false;
  bool is_slow_ = false;
  double times_ = 0;
};
