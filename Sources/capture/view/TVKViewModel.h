// TVKViewModel is the record of one web page view, made by the web-view
// bridge from the page items of a view report: a "pv" item gives the view's
// name and loading type, a "perf" item its load timings and snapshots, a
// "webvitals" item its vitals. Times are milliseconds as the page sent them.
//
// Thread safety: none; a record belongs to one page message.
#pragma once

#include <string>

#include "Platform/foundation/value.h"
#include "capture/network/TVKBaseModel.h"
#include "core/utils/TVKTypes.h"

class TVKViewModel : public TVKBaseModel {
 public:
  TVKViewModel() = default;
  // Fills the record from `items` (an array of page items) in order: a later
  // item overwrites what an earlier one set; what no item sets keeps its
  // value after construction. Entries that are not objects are skipped.
  explicit TVKViewModel(const plat::Value& items);
  static TVKViewModel modelWithScriptMessage(const plat::Value& items) { return TVKViewModel(items); }
  // Reads one more item into the record, as the constructor reads the next
  // entry of its array.
  void readScriptItem(const plat::Value& item);

  const std::string& screenLastId() const { return screen_last_id_; }
  // The last item's "type"; missing when that item had none.
  const TVKOptionalString& screenType() const { return screen_type_; }
  const std::string& screenParent() const { return screen_parent_; }
  const std::string& screenURL() const { return screen_url_; }
  const std::string& screenLastURL() const { return screen_last_url_; }
  const std::string& screenLoadType() const { return screen_load_type_; }
  bool isCustom() const { return is_custom_; }
  bool isSlow() const { return is_slow_; }
  double screenLoadDuration() const { return load_duration_; }
  double screenDuration() const { return duration_; }
  double screenContentfulPaintLargest() const { return contentful_paint_largest_; }
  double screenContentfulPaintFirst() const { return contentful_paint_first_; }
  double screenPaintFirst() const { return paint_first_; }
  double screenFirstInputDelay() const { return first_input_delay_; }
  double screenFirstInputTime() const { return first_input_time_; }
  double screenFirstInputDuration() const { return first_input_duration_; }
  double screenCLS() const { return cls_; }
  double screenDomInteractive() const { return dom_interactive_; }
  double screenDomContentLoad() const { return dom_content_load_; }
  double screenDomDuration() const { return dom_duration_; }
  double screenLoadViewDuration() const { return load_view_duration_; }
  double times() const { return times_; }
  const std::string& screenSnapshots() const { return screen_snapshots_; }

 private:
  void ReadItem(const plat::Value& item);

  std::string screen_last_id_;
  TVKOptionalString screen_type_ = std::string();
  std::string screen_parent_;
  std::string screen_url_;
  std::string screen_last_url_;
  std::string screen_load_type_;
  bool is_custom_ = false;
  bool is_slow_ = false;
  double load_duration_ = 0;
  double duration_ = 0;
  double contentful_paint_largest_ = 0;
  double contentful_paint_first_ = 0;
  double paint_first_ = 0;
  double first_input_delay_ = 0;
  double first_input_time_ = 0;
  double first_input_duration_ = 0;
  double cls_ = 0;
  double dom_interactive_ = 0;
  double dom_content_load_ = 0;
  double dom_duration_ = 0;
  double load_view_duration_ = 0;
  double times_ = 0;
  std::string screen_snapshots_;
};
