// The page records the web-view bridge builds from page items: the view
// record (items by type, later items overwrite) and the action record
// (defaults for missing keys, values as given).
#include <gtest/gtest.h>

#include "capture/action/TVKActionModel.h"
#include "capture/view/TVKViewModel.h"

namespace {

plat::Value Json(const char* text) {
  auto v = plat::Value::ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(plat::Value());
}

TEST(ViewModelTest, ItemsFillTheirGroupsAndTheLastItemGivesTypeIdNameAndUrls) {
  const TVKViewModel view = TVKViewModel::modelWithScriptMessage(Json(R"([
    {"type":"pv","id":"p1","name":"/home","url":"https://a/home","referrer":"https://a/","times":2},
    {"type":"perf","id":"p1","name":"/home","dom_complete":120.5,"dom_content_loaded":80,"dom_interactive":70,
     "first_contentful_paint":40,"first_paint":35,"load_event":130,"snapshots":"s1","url":"https://a/home"},
    {"type":"webvitals","id":"p1","name":"/home","largest_contentful_paint":220,"first_input_delay":3.5,
     "first_input_time":900,"cumulative_layout_shift":0.2,"times":true}])"));
  EXPECT_EQ(view.screenType(), "webvitals");
  EXPECT_EQ(view.screenId(), "p1");
  EXPECT_EQ(view.screenName(), "/home");
  EXPECT_EQ(view.screenLoadType(), "initial_load");
  // The last item has no url or referrer: both fall back to empty.
  EXPECT_EQ(view.screenURL(), "");
  EXPECT_EQ(view.screenLastURL(), "");
  EXPECT_DOUBLE_EQ(view.screenDomDuration(), 120.5);
  EXPECT_DOUBLE_EQ(view.screenDomContentLoad(), 80);
  EXPECT_DOUBLE_EQ(view.screenDomInteractive(), 70);
  EXPECT_DOUBLE_EQ(view.screenContentfulPaintFirst(), 40);
  EXPECT_DOUBLE_EQ(view.screenPaintFirst(), 35);
  EXPECT_DOUBLE_EQ(view.screenLoadDuration(), 130);
  EXPECT_EQ(view.screenSnapshots(), "s1");
  EXPECT_DOUBLE_EQ(view.screenContentfulPaintLargest(), 220);
  EXPECT_DOUBLE_EQ(view.screenFirstInputDelay(), 3.5);
  EXPECT_DOUBLE_EQ(view.screenFirstInputTime(), 900);
  EXPECT_DOUBLE_EQ(view.screenCLS(), 0.2);
  EXPECT_DOUBLE_EQ(view.times(), 1) << "a boolean counts as 0 or 1";
  // Fields no item sets keep their first values.
  EXPECT_DOUBLE_EQ(view.screenDuration(), 0);
  EXPECT_FALSE(view.isCustom());
  EXPECT_EQ(view.sessionId(), "");
}

TEST(ViewModelTest, MissingKeysByItemType) {
  struct Case {
    const char* items;
    std::optional<std::string> type, id, name;
    std::string load_type;
  };
  const Case cases[] = {
      // A page view without name or loading type: empty name, initial load.
      {R"([{"type":"pv"}])", "pv", std::nullopt, "", "initial_load"},
      {R"([{"type":"pv","loading_type":"reload","name":"n","id":"i"}])", "pv", "i", "n", "reload"},
      // Other types leave a missing id and name missing (the reader fills them).
      {R"([{"type":"perf"}])", "perf", std::nullopt, std::nullopt, ""},
      {R"([{"id":"i"}])", std::nullopt, "i", std::nullopt, ""},
      {R"([{"type":"custom","name":"c"}])", "custom", std::nullopt, "c", ""},
      // Nothing to read: the values after construction.
      {R"([])", "", "", "", ""},
      {R"([5, null])", "", "", "", ""},
      {R"({"type":"pv"})", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    const TVKViewModel view(Json(c.items));
    EXPECT_EQ(view.screenType(), c.type);
    EXPECT_EQ(view.screenId(), c.id);
    EXPECT_EQ(view.screenName(), c.name);
    EXPECT_EQ(view.screenLoadType(), c.load_type);
  }
  // A later item overwrites only what it sets.
  const TVKViewModel view(Json(R"([{"type":"perf","load_event":9,"snapshots":"x"},{"type":"pv","name":"n"}])"));
  EXPECT_DOUBLE_EQ(view.screenLoadDuration(), 9);
  EXPECT_EQ(view.screenSnapshots(), "x");
  EXPECT_EQ(view.screenType(), "pv");
}

TEST(ActionModelTest, ItemKeysWithTheirDefaults) {
  struct Case {
    const char* item;
    std::string type, name, info, snapshots;
    double duration, times;
  };
  const Case cases[] = {
      {R"({})", "click", "", "", "", 0, 0},
      {R"({"name":"Buy","type":"tap","target_name":"div>button","snapshots":"s","duration":12.5,"times":3})", "tap",
       "Buy", "div>button", "s", 12.5, 3},
      // Values are taken as given, also empty ones; a non-number duration is 0.
      {R"({"type":"","name":"","duration":"slow","times":"2"})", "", "", "", "", 0, 0},
      {R"({"name":7,"type":null})", "click", "7", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    const TVKActionModel action = TVKActionModel::modelWithScriptMessage(Json(c.item));
    EXPECT_EQ(action.actionType(), c.type);
    EXPECT_EQ(action.actionName(), c.name);
    EXPECT_EQ(action.actionInfo(), c.info);
    EXPECT_EQ(action.actionXPath(), c.info) << "the target path is the target name too";
    EXPECT_EQ(action.actionSnapshots(), c.snapshots);
    EXPECT_DOUBLE_EQ(action.actionDuration(), c.duration);
    EXPECT_DOUBLE_EQ(action.times(), c.times);
    EXPECT_EQ(action.actionCoordinate(), "");
    EXPECT_FALSE(action.isCustom());
    EXPECT_FALSE(action.isSlow());
    EXPECT_EQ(action.screenId(), "");
  }
  EXPECT_EQ(TVKActionModel::model().actionType(), "click");
}

}  // namespace
