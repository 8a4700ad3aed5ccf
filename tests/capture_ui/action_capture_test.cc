// Action capture: table and collection selections through the host's
// delegate (names, method information and view paths, the handler's
// duration, exactly one run of the handler), control names, and actions of
// a cross-platform host.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <optional>

#include "Platform/foundation/clock.h"
#include "capture/action/TVKCaptureActionService.h"
#include "capture/action/UIView+TVKAction.h"
#include "core/event/TVKClock.h"
#include "core/event/VynAttribute.h"
#include "host_controllers.h"
#include "tests/support/child_entry.h"
#include "ui_capture_support.h"

namespace {

using tvk_capture_test::LogCapture;
using tvk_capture_test::Module;
using tvk_ui_test::Hub;
using namespace tvk_ui_test;

class ActionCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TVKClock is reset before the service is created, so nothing left from an earlier test feeds
    // into this test's timings.
    TVKClock::ResetForTest();
    // The cast gives the fixture the action service's own type, which the tests use for later
    // install and uninstall calls.
    service_ = std::static_pointer_cast<TVKCaptureActionService>(
        TVKCaptureActionService::captureService(h_.options, h_.hub));
    service_->install(Module("action", true));
    // A root view holding a table view whose cell at section 1, row 2 is its
    // fourth subview.
    root_->addSubview(table_);
    // Three cells fill section 0 first, so the cell at {1, 2} is added as the table's fourth
    // subview. That is why its path ends in UITableViewCell[3].
    for (int64_t row = 0; row < 3; ++row) table_->setCell({0, row}, plat::Make<plat::UITableViewCell>());
    // The fractional frame shows that names truncate the values. For example, 10.7 becomes 10 and
    // 300.9 becomes 300 in the expected action.name.
    cell_->setFrame({10.7, 20.2, 300.9, 44.0});
    table_->setCell({1, 2}, cell_);
    // Under the fake clock, this 0.040 s handler time is what the tests expect to see reported as
    // an action.duration of "40".
    delegate_->handler_seconds = 0.040;
    table_->setDelegate(delegate_);
  }
  void TearDown() override {
    clock_holder_.reset();  // the agent's clock re-anchors on the real one
    TVKClock::ResetForTest();
  }

  // std::in_place constructs the fake clock at once. Keeping it in an optional lets TearDown
  // destroy it before the other members. It must be declared before clock_, which is initialised
  // from it.
  std::optional<plat::ScopedFakeClock> clock_holder_{std::in_place};
  // This reference is only valid until TearDown resets clock_holder_.
  plat::ScopedFakeClock& clock_ = *clock_holder_;
  Hub h_;
  std::shared_ptr<TVKCaptureActionService> service_;
  std::shared_ptr<plat::UIView> root_ = plat::Make<plat::UIView>();
  std::shared_ptr<plat::UITableView> table_ = plat::Make<plat::UITableView>();
  std::shared_ptr<plat::UITableViewCell> cell_ = plat::Make<plat::UITableViewCell>();
  std::shared_ptr<HostSelectionDelegate> delegate_ = MakeHost<HostSelectionDelegate>();
};

TEST_F(ActionCaptureTest, SelectedRowGivesTheExactNameInfoPathAndTheHandlersDuration) {
  table_->selectRowAtIndexPath({1, 2});
  EXPECT_EQ(delegate_->runs, 1);
  auto events = h_.hub->recorded();
  ASSERT_EQ(events.size(), 1u);
  // The event name is "Action: CLICK ", then the cell's class name, then a trailing space, and it
  // is matched literally.
  EXPECT_EQ(events[0].name, "Action: CLICK UITableViewCell ");
  const auto& a = events[0].attributes;
  EXPECT_EQ(a.at("event_type"), "action");
  EXPECT_EQ(a.at("action.type"), "click");
  // Table-cell names put no space between the origin and size braces, unlike the collection cells
  // and plain views below. The strings are compared byte for byte.
  EXPECT_EQ(a.at("action.name"), "UITableViewCell(frame={{10, 20},{300, 44}}, index={1, 2})");
  EXPECT_EQ(a.at("action.method_info"), "tableView:didSelectRowAtIndexPath:(index={1, 2})");
  // Each path step is the class name with the view's index among its siblings. The root and the
  // table are each index 0, and the cell is index 3.
  EXPECT_EQ(a.at("action.target_name"), "/UIView[0]/UITableView[0]/UITableViewCell[3]");
  EXPECT_EQ(a.at("action.duration"), "40");
  // The duration is recorded with an integer type, even though the attribute map holds it as the
  // string "40".
  EXPECT_EQ(events[0].types.at("action.duration"), VynAttribute::kTypeInt);
  // The index path lives only while the action is recorded.
  EXPECT_FALSE(UIViewTVKAction::StoredIndexPath(*cell_).has_value());

  // With an accessibility identifier the event is named after it.
  cell_->setAccessibilityIdentifier(std::string("order-row"));
  // The same row is selected again. This time the accessibility identifier replaces the class
  // name, and the trailing space is kept.
  table_->selectRowAtIndexPath({1, 2});
  EXPECT_EQ(h_.hub->recorded().back().name, "Action: CLICK order-row ");
}

TEST_F(ActionCaptureTest, TheHandlerRunsExactlyOnceWhetherCapturedOrNot) {
  struct Case {
    const char* what;
    plat::IndexPath path;
    bool installed;
    size_t events;
  } cases[] = {
      {"captured", {1, 2}, true, 1},
      {"no cell at the path", {5, 5}, true, 0},
      {"service uninstalled", {1, 2}, false, 0},
  };
  // Cases run in order and share the fixture. The uninstall in the last case is never undone, so
  // moving that case earlier would change the results of the ones after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.installed) service_->uninstall(Module("action", false));
    // Clearing the hub on each pass makes c.events a count for that case alone.
    h_.hub->Clear();
    const int before = delegate_->runs;
    table_->selectRowAtIndexPath(c.path);
    // The handler must run exactly once in every case. This includes a path with no cell and a
    // service that is no longer installed.
    EXPECT_EQ(delegate_->runs, before + 1);
    EXPECT_EQ(h_.hub->recorded().size(), c.events);
  }
}

// The forwarding delegate passes the selection on to delegate_. The test expects a single run and
// a single event, not one for each delegate.
TEST_F(ActionCaptureTest, ADelegateThatForwardsTheSelectionIsCapturedOnceThroughItsTarget) {
  auto forwarding = MakeHost<HostForwardingDelegate>();
  forwarding->target = delegate_;
  table_->setDelegate(forwarding);
  table_->selectRowAtIndexPath({1, 2});
  EXPECT_EQ(delegate_->runs, 1);
  EXPECT_EQ(h_.hub->recorded().size(), 1u);
}

TEST_F(ActionCaptureTest, CollectionCellsPlainAndList) {
  auto collection = plat::Make<plat::UICollectionView>();
  auto plain = plat::Make<plat::UICollectionViewCell>();
  plain->setFrame({1, 2, 3, 4});
  auto list = plat::Make<plat::UICollectionViewListCell>();
  // A list cell is named by the text of its default content configuration rather than by its
  // frame.
  list->setDefaultContentConfigurationText(std::string("Settings"));
  collection->setCell({0, 0}, plain);
  collection->setCell({0, 1}, list);
  collection->setDelegate(delegate_);
  collection->selectItemAtIndexPath({0, 0});
  collection->selectItemAtIndexPath({0, 1});
  auto events = h_.hub->recorded();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].attributes.at("action.name"), "UICollectionViewCell(frame={{1, 2}, {3, 4}})");
  // For a plain collection cell the method info repeats its name, while the list cell below gets
  // the selector and its index.
  EXPECT_EQ(events[0].attributes.at("action.method_info"), "UICollectionViewCell(frame={{1, 2}, {3, 4}})");
  EXPECT_EQ(events[1].attributes.at("action.name"), "UICollectionViewListCell(text=Settings)");
  EXPECT_EQ(events[1].attributes.at("action.method_info"), "collectionView:didSelectItemAtIndexPath:(index={0, 1})");
  // The unparented collection view is the first path step, and the list cell is its second
  // subview, hence index 1.
  EXPECT_EQ(events[1].attributes.at("action.target_name"), "/UICollectionView[0]/UICollectionViewListCell[1]");
  EXPECT_EQ(delegate_->runs, 2);
}

// In a fresh process (no hooks yet): a delegate set before the service was
// installed is captured only once it is set again.
TARVO_CHILD_ENTRY(ActionDelegateSetBeforeInstall) {
  Hub h;
  auto service = TVKCaptureActionService::captureService(h.options, h.hub);
  auto table = plat::Make<plat::UITableView>();
  table->setCell({0, 0}, plat::Make<plat::UITableViewCell>());
  auto delegate = MakeHost<HostSelectionDelegate>();
  table->setDelegate(delegate);
  service->install(Module("action", true));
  table->selectRowAtIndexPath({0, 0});
  // The delegate was set before install, so this selection must record nothing.
  if (h.hub->recorded().size() != 0) return 10;
  table->setDelegate(delegate);
  table->selectRowAtIndexPath({0, 0});
  if (h.hub->recorded().size() != 1) return 11;
  // The handler ran for both selections, even though only the second was captured.
  return delegate->runs == 2 ? 0 : 12;
}

TEST(ActionHookTest, ADelegateSetBeforeInstallIsCapturedOnceSetAgain) {
  const int status = tarvo_test::RunChildEntry("ActionDelegateSetBeforeInstall");
  // The child must exit normally rather than die from a signal before its exit status is checked.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ActionNameTest, ControlsAndViewsNameThemselvesByTheirState) {
  // 5.9 becomes 5 and 70.5 becomes 70 in every expected frame, so the values are truncated, not
  // rounded.
  const plat::CGRect frame{5.9, 6.1, 70.5, 30.0};
  auto with_frame = [&](auto view) {
    view->setFrame(frame);
    return view;
  };
  auto button = with_frame(plat::Make<plat::UIButton>());
  button->setTitle(std::string("Buy"));
  auto untitled = with_frame(plat::Make<plat::UIButton>());
  // With an empty title, the button falls back to naming itself by its frame.
  untitled->setTitle(std::string(""));
  auto label = with_frame(plat::Make<plat::UILabel>());
  label->setText(std::string("Total"));
  auto segmented = with_frame(plat::Make<plat::UISegmentedControl>());
  segmented->setTitles({std::string("Day"), std::string("Week")});
  // Index 1 selects "Week", which becomes the control's text.
  segmented->setSelectedSegmentIndex(1);
  auto stepper = with_frame(plat::Make<plat::UIStepper>());
  // The stepper value is printed with two decimals, so 2.456 shows as step=2.46.
  stepper->setValue(2.456);
  auto slider = with_frame(plat::Make<plat::UISlider>());
  slider->setValue(0.5f);
  auto page = with_frame(plat::Make<plat::UIPageControl>());
  page->setCurrentPage(3);
  auto on = with_frame(plat::Make<plat::UISwitch>());
  on->setOn(true);
  // Left at its default state, this switch names itself "off".
  auto off = with_frame(plat::Make<plat::UISwitch>());
  auto view = with_frame(plat::Make<plat::UIView>());
  auto text_cell = with_frame(plat::Make<plat::UITableViewCell>());
  text_cell->textLabel()->setText(std::string("Row"));
  auto bare_cell = with_frame(plat::Make<plat::UITableViewCell>());

  struct Case {
    std::shared_ptr<plat::UIView> view;
    std::string name;
    std::string info;
  } cases[] = {
      {button, "UIButton(text=Buy)", "UIButton(text=Buy)"},
      {untitled, "UIButton(frame={{5, 6}, {70, 30}})", "UIButton(frame={{5, 6}, {70, 30}})"},
      {label, "UILabel(text=Total)", "UILabel(text=Total)"},
      {segmented, "UISegmentedControl(text=Week)", "UISegmentedControl(text=Week)"},
      {stepper, "UIStepper(frame={{5, 6},{70, 30}}, step=2.46)", "UIStepper(frame={{5, 6},{70, 30}}, step=2.46)"},
      {slider, "UISlider(frame={{5, 6},{70, 30}}, index=0.5)", "UISlider(frame={{5, 6},{70, 30}}, index=0.5)"},
      {page, "UIPageControl(frame={{5, 6},{70, 30}}, page=3)", "UIPageControl(frame={{5, 6},{70, 30}}, page=3)"},
      {on, "UISwitch(text=on)", "UISwitch(text=on)"},
      {off, "UISwitch(text=off)", "UISwitch(text=off)"},
      {view, "UIView(frame={{5, 6}, {70, 30}})", "UIView(frame={{5, 6}, {70, 30}})"},
      {text_cell, "UITableViewCell(text=Row)", "tableView:didSelectRowAtIndexPath:"},
      {bare_cell, "UITableViewCell(frame={{5, 6}, {70, 30}})", "tableView:didSelectRowAtIndexPath:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UIViewTVKAction::tvk_actionName(*c.view), c.name);
    EXPECT_EQ(UIViewTVKAction::tvk_actionInfo(*c.view), c.info);
    // A view with no superview has a one-step path made of its class name and index 0.
    EXPECT_EQ(UIViewTVKAction::tvk_xpath(*c.view), "/" + c.view->GetClass()->name() + "[0]");
  }
}

TEST(FlutterActionTest, CrossPlatformActionsNeedATypeAndANameAndAPipeline) {
  Hub h;
  // The service is only created, never installed, yet the cross-platform report below is still
  // recorded.
  auto service = TVKCaptureActionService::captureService(h.options, h.hub);
  // With no third argument, the event is named after the type, and the method info and target name
  // stay empty.
  TVKCaptureActionPipeline::flutterReportAction(std::string("tap"), std::string("buy"), std::nullopt);
  auto events = h.hub->recorded();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tap");
  EXPECT_EQ(events[0].attributes.at("action.method_info"), "");
  EXPECT_EQ(events[0].attributes.at("action.target_name"), "");
  EXPECT_EQ(events[0].attributes.at("action.name"), "buy");
  LogCapture log;
  // A report without a name is logged once and dropped, so the recorded count stays at 1.
  TVKCaptureActionPipeline::flutterReportAction(std::string("tap"), std::nullopt, std::string("i"));
  EXPECT_EQ(log.Count("[CaptureUX] [CaptureHandler] <flutterReportAction> type or name is nil"), 1u);
  EXPECT_EQ(h.hub->recorded().size(), 1u);
}

}  // namespace
