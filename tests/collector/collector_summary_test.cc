// The readable summary of what a collector received: one line per event with
// the fields that matter for its type, the trace the service saw, and the
// count per type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/collector/summary.h"

namespace collector {
namespace {

// One collector line (--out) with these contents.
std::string Log(const std::string& contents) { return R"({"contents":)" + contents + R"(,"source":"iOS"})"; }

// The summary's line of the one event `contents`.
std::string EventLine(const std::string& contents, const std::vector<std::string>& requests) {
  // SummarizeLogs gives one line per event and then the per-type count line, so one event yields 2
  // lines; any other count is returned as "(N lines)", so a failure shows how many lines came out
  // instead of reading past the end.
  std::vector<std::string> lines = SummarizeLogs({Log(contents)}, requests);
  return lines.size() == 2 ? lines[0] : "(" + std::to_string(lines.size()) + " lines)";
}

TEST(CollectorSummaryTest, EachEventTypeShowsTheFieldsThatMatter) {
  struct Case {
    std::string contents;
    std::string line;
  };
  // Each expected line starts with the event type padded to a common width; a type with nothing
  // more to show, such as longtask, is just its name. A status code of -1 prints "failed:" and the
  // message where the status would be. A view without time_spent leaves out the "shown" part. For
  // exceptions the stack's first line is skipped and the next one is shown trimmed, and an empty
  // message falls back to the exception name.
  const std::vector<Case> cases = {
      {R"j({"event_type":"resource","resource.method":"GET","resource.name":"/app/catalog",
          "resource.status_code":"200","resource.duration":"197"})j",
       "resource     GET /app/catalog 200, 197 ms, no trace"},
      {R"j({"event_type":"resource","resource.method":"GET","resource.name":"/app/x","resource.status_code":"-1",
          "resource.message":"The request timed out.","resource.duration":"60000"})j",
       "resource     GET /app/x failed: The request timed out., 60000 ms, no trace"},
      {R"j({"event_type":"view","view.name":"CatalogController","view.view_type":"controller",
          "view.load_event":"31","view.time_spent":"626"})j",
       "view         CatalogController (controller), load 31 ms, shown 626 ms"},
      {R"j({"event_type":"view","view.name":"/app/offers","view.view_type":"h5","view.load_event":"2"})j",
       "view         /app/offers (h5), load 2 ms"},
      {R"j({"event_type":"action","action.type":"click","action.name":"UITableViewCell(text=Milk jug)",
          "view.name":"CatalogController"})j",
       "action       click UITableViewCell(text=Milk jug) on CatalogController"},
      {R"j({"event_type":"exception","exception.name":"TypeError",
          "exception.message":"TypeError: offers.map is not a function",
          "exception.stack":"TypeError: offers.map is not a function\n    at [anon] (https://shop/app/offers:9)\n    at x"})j",
       "exception    TypeError: offers.map is not a function, at [anon] (https://shop/app/offers:9)"},
      {R"j({"event_type":"exception","exception.name":"SIGSEGV","exception.message":"",
          "exception.stack":"Thread 0 Crashed:\n0   tarvo_demo   0x0000556 main + 12\n1   libc.so.6"})j",
       "exception    SIGSEGV, at 0   tarvo_demo   0x0000556 main + 12"},
      {R"j({"event_type":"application","application.state":"cold_launch"})j", "application  cold_launch"},
      {R"j({"event_type":"custom","custom.name":"add_to_cart","custom.type":"shop"})j", "custom       add_to_cart (shop)"},
      {R"j({"event_type":"longtask"})j", "longtask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    // No requests are passed, so resource lines can only say "no trace" or give no verdict about
    // the service.
    EXPECT_EQ(EventLine(c.contents, {}), c.line);
  }
}

// A traced request is matched with what the service saw at its path.
TEST(CollectorSummaryTest, ARequestsTraceIsCheckedAgainstWhatTheServiceSaw) {
  // The event's trace_id is matched against the trace id field of the traceparent header in the
  // requests the service recorded for the same path.
  const std::string event = R"j({"event_type":"resource","resource.method":"GET","resource.name":"/app/catalog",
      "resource.status_code":"200","resource.duration":"5","resource.trace_id":"b7afd790dc527ef977780e7ec9391443"})j";
  const std::string seen =
      R"j({"method":"GET","path":"/app/catalog","status":200,"headers":{"traceparent":"00-b7afd790dc527ef977780e7ec9391443-61809577acddc194-01"}})j";
  const std::string other =
      R"j({"method":"GET","path":"/app/catalog","status":200,"headers":{"traceparent":"00-0000000000000000000000000000000a-61809577acddc194-01"}})j";
  const std::string untraced = R"j({"method":"GET","path":"/app/catalog","status":200,"headers":{}})j";
  const std::string prefix = "resource     GET /app/catalog 200, 5 ms, trace b7afd790dc527ef977780e7ec9391443";
  // A request with the same trace id gives "saw it", wherever it sits in the list (compare with
  // the next-but-one check). A same-path request with another id gives "saw another". A request
  // without traceparent counts as neither. With no requests at all there is no verdict suffix.
  EXPECT_EQ(EventLine(event, {seen}), prefix + " (the service saw it)");
  EXPECT_EQ(EventLine(event, {untraced, other}), prefix + " (the service saw another)");
  EXPECT_EQ(EventLine(event, {other, seen}), prefix + " (the service saw it)");
  EXPECT_EQ(EventLine(event, {}), prefix);
}

TEST(CollectorSummaryTest, CountsPerTypeAndUnreadableLines) {
  // "not json", the valid but non-object "[1,2]" and the bad request "also not json" make 3
  // unreadable lines, so bad requests count together with bad logs.
  std::vector<std::string> lines = SummarizeLogs(
      {Log(R"j({"event_type":"custom","custom.name":"a"})j"), "not json", Log(R"j({"event_type":"application"})j"),
       Log(R"j({"event_type":"custom","custom.name":"b"})j"), "[1,2]"},
      {"also not json"});
  // There are three readable events plus the count line.
  ASSERT_EQ(lines.size(), 4u);
  // Types are listed by name rather than by first appearance, since custom came first in the
  // input. The application event without a state still counts.
  EXPECT_EQ(lines[3], "per type: application 1, custom 2 (3 lines unreadable)");
  // With no input the only line is the count line, which says there were no events.
  EXPECT_EQ(SummarizeLogs({}, {}), (std::vector<std::string>{"per type: (no events)"}));
}

}  // namespace
}  // namespace collector
