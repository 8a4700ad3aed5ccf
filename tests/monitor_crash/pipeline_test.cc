/*
 * Tests how TVKCapturePerformancePipeline turns stored crash reports into exported events, and how
 * it formats thread lists, binary images and CPU architecture names. Most tests build one report
 * as JSON, run it through handleReports with an event type, and read back what the fixture's
 * producer collected. Cases inside a loop reset the fixture first, so each case sees only its own
 * events. The thread-list tests call threadListStringFromReport and binaryImagesStringFromReport
 * directly and parse the text they return.
 */
#include "monitor/crash/TVKCapturePerformancePipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/event/TVKEventKeys.h"
#include "tests/core_event/event_test_support.h"

namespace {

using tvk_test::kSampledSession;

// Parse failures are recorded with the offending text, and an empty Value is returned so the test
// goes on to fail on its own checks.
plat::Value Json(const std::string& text) {
  auto v = plat::Value::ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : plat::Value();
}

class PipelineTest : public tvk_test::HubTest {
 protected:
  // Runs one report through the pipeline; answers the exported events.
  std::vector<plat::Value> Handle(const plat::Value& report, const std::string& type) {
    // Each call builds a fresh pipeline with a null first argument on the fixture's hub, so no
    // pipeline state carries over between calls.
    auto pipeline = std::make_shared<TVKCapturePerformancePipeline>(nullptr, hub_);
    int completions = 0;
    // The callback must run exactly once before handleReports returns, hand back the one report
    // given, mark it completed and carry no error; the counter checked after the call enforces the
    // "exactly once".
    pipeline->handleReports({report}, type, [&](const std::vector<plat::Value>& given, bool completed,
                                                const TVKOptionalString& error) {
      ++completions;
      EXPECT_EQ(given.size(), 1u);
      EXPECT_TRUE(completed);
      EXPECT_FALSE(error);
    });
    EXPECT_EQ(completions, 1);
    // This returns every event the producer holds, not just this call's, which is why looping
    // tests reset the fixture before each Handle.
    return producer_->events();
  }
};

// Name, reason, type and subtype as the rules find them.
TEST_F(PipelineTest, ExceptionNameReasonTypeAndSubtype) {
  // The user object carries only the session id. Every crash below is given this same user object.
  const std::string user = R"("user":{"session.id":")" + std::string(kSampledSession) + R"("})";
  struct Case {
    const char* label;
    std::string crash;
    const char* type;
    const char* subtype;
    const char* name;
    const char* message;
  } cases[] = {
      {"signal without diagnosis", R"({"error":{"type":"signal","signal":{"name":"SIGABRT","signal":6}}})", "crash",
       "signal", "SIGABRT", "mach (SIGABRT), signal 6"},
      {"signal with diagnosis", R"({"error":{"type":"signal","signal":{"name":"SIGSEGV","signal":11}},"diagnosis":"Stack overflow"})",
       "crash", "signal", "SIGSEGV", "Stack overflow"},
      {"mach without exception name", R"({"error":{"type":"mach","mach":{}}})", "crash", "mach", "mach",
       "mach (signal), signal 0"},
      {"deadlock", R"({"error":{"type":"deadlock","reason":"ignored"}})", "crash", "deadlock", "deadlock",
       "Application main thread deadlocked"},
      {"uncaught C++ exception", R"({"error":{"type":"cpp_exception","reason":"disk on fire","cpp_exception":{"name":"std::runtime_error"}}})",
       "crash", "cpp_exception", "std::runtime_error", "disk on fire"},
      {"C++ exception without name falls back to the error type",
       R"({"error":{"type":"cpp_exception","reason":"r","cpp_exception":{}}})", "crash", "cpp_exception",
       "cpp_exception", "r"},
      {"zombie", R"({"error":{"type":"mach","mach":{"exception_name":"EXC_BAD_ACCESS","code_name":"KERN_INVALID_ADDRESS"}},"threads":[{"crashed":true,"index":0,"registers":{"basic":{"x0":4096}}}]})",
       "crash", "mach", "FreedError", "freed reason"},
      {"custom without language", R"({"error":{"type":"user","reason":"cause","user_reported":{"name":"MyError","backtrace":{"__tvk_errordump_key__":"dump text"}}}})",
       "custom", "user", "MyError", "cause"},
      {"flutter", R"({"error":{"type":"user","reason":"cause","user_reported":{"name":"E","language":"flutter","backtrace":{"__tvk_errordump_key__":"d"}}}})",
       "crash", "flutter", "E", "cause"},
  };
  // The signal cases show the message format: with no diagnosis it is "mach (<name>), signal <n>",
  // and a diagnosis replaces it. A mach error with no exception name takes "mach" as its name. In
  // the zombie case the crashed thread's x0 (4096) equals the freed exception's address, so that
  // exception's name and reason are used. User errors are "custom" unless the language is flutter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Resets producer state so the single-event assertion holds for each case.
    TearDown();
    SetUp();
    // Every report carries the same freed exception at address 4096; only the zombie case has a
    // register that points at it.
    plat::Value report = Json(R"({"crash":)" + c.crash + "," + user +
                              R"(,"process":{"last_dealloced_nsexception":{"name":"FreedError","reason":"freed reason","address":4096}}})");
    const auto events = Handle(report, kTVKEventTypeException);
    ASSERT_EQ(events.size(), 1u);
    const plat::Value& e = events[0];
    EXPECT_EQ(e[kTVKEventType].AsString(), "exception");
    EXPECT_EQ(e[kTVKExceptionType].AsString(), c.type);
    EXPECT_EQ(e[kTVKExceptionSubType].AsString(), c.subtype);
    EXPECT_EQ(e[kTVKExceptionName].AsString(), c.name);
    EXPECT_EQ(e[kTVKExceptionMessage].AsString(), c.message);
    // In every case the caused-by field repeats the message.
    EXPECT_EQ(e[kTVKExceptionCausedBy].AsString(), c.message);
    EXPECT_EQ(e[kTVKExceptionSource].AsString(), "event");
  }
}

// Where a custom exception's stack comes from.
TEST_F(PipelineTest, CustomExceptionStackKeys) {
  // The dump key wins over json_data. A backtrace with neither key, or one that is not an object,
  // gives an empty stack.
  struct Case {
    const char* backtrace;
    const char* stack;
  } cases[] = {
      {R"({"__tvk_errordump_key__":"from the dump key","json_data":"no"})", "from the dump key"},
      {R"({"json_data":"from json_data"})", "from json_data"},
      {R"({"other":"x"})", ""},
      {R"("not a dictionary")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backtrace);
    TearDown();
    SetUp();
    // The thread index 3 and the binary image are present on purpose, to show that custom
    // exceptions still drop them.
    const auto events = Handle(Json(std::string(R"({"crash":{"error":{"type":"user","user_reported":{"name":"N","backtrace":)") +
                                    c.backtrace + R"(}},"threads":[{"crashed":true,"index":3}]},"binary_images":[{"name":"/a/lib.so","image_addr":1}],"user":{"session.id":")" +
                                    kSampledSession + R"("}})"),
                               kTVKEventTypeException);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0][kTVKExceptionStacktrace].AsString(), c.stack);
    // Custom exceptions carry no thread id and no images.
    EXPECT_EQ(events[0][kTVKExceptionThreadId].AsString(), "");
    EXPECT_EQ(events[0][kTVKExceptionBinaryImages].AsString(), "");
  }
}

// The user-reported name picks the long-task kind: "2014" gives fps/scrollJank and "2001" gives
// main_thread/MainThreadBlock.
TEST_F(PipelineTest, LongTaskKindsAndSkippedReports) {
  struct Case {
    const char* name;
    const char* kind;
    const char* message;
  } cases[] = {{"2014", "fps", "scrollJank"}, {"2001", "main_thread", "MainThreadBlock"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto events = Handle(Json(std::string(R"({"crash":{"error":{"type":"user","user_reported":{"name":")") + c.name +
                                    R"("}},"threads":[{"crashed":true,"index":0,"backtrace":{"contents":[{"instruction_addr":20,"object_addr":16,"object_name":"/x/app"}]}}]},"user":{"session.id":")" +
                                    kSampledSession + R"("}})"),
                               kTVKEventTypeLongTask);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0][kTVKEventType].AsString(), "longTask");
    EXPECT_EQ(events[0][kTVKLongTaskType].AsString(), c.kind);
    EXPECT_EQ(events[0][kTVKLongTaskMessage].AsString(), c.message);
    // The frame prints as object base plus offset: object_addr 16 is 0x10, and instruction 20
    // minus 16 gives "+ 4".
    EXPECT_NE(events[0][kTVKLongTaskStackTrace].AsString().find("0x10 + 4"), std::string::npos);
  }
  TearDown();
  SetUp();
  // No "crash" object, an empty one, an unknown event type: no event.
  EXPECT_TRUE(Handle(Json(R"({"user":{}})"), kTVKEventTypeException).empty());
  EXPECT_TRUE(Handle(Json(R"({"crash":{}})"), kTVKEventTypeException).empty());
  // A valid crash under an event type the pipeline does not handle also yields nothing.
  EXPECT_TRUE(Handle(Json(R"({"crash":{"error":{"type":"signal"}}})"), "other").empty());
}

// Each user key is copied onto the event under the pipeline's own key names.
TEST_F(PipelineTest, StampedContextAndStartTime) {
  const auto events = Handle(Json(std::string(R"({"crash":{"error":{"type":"signal","signal":{"name":"SIGSEGV","signal":11}}},"user":{"session.id":")") +
                                  kSampledSession +
                                  R"(","view.id":"v1","view.name":"Cart","net.ip":"10.1.2.3","net.model":"wifi","user.id":"u7","user.name":"Ann","app.channel":"store","crash.time":"1600000000.5","trace.id":"0af7651916cd43dd8448eb211c80319c","span.id":"b7ad6b7169203331"}})"),
                             kTVKEventTypeException);
  ASSERT_EQ(events.size(), 1u);
  const plat::Value& e = events[0];
  EXPECT_EQ(e[kTVKSessionId].AsString(), kSampledSession);
  EXPECT_EQ(e[kTVKScreenId].AsString(), "v1");
  EXPECT_EQ(e[kTVKScreenName].AsString(), "Cart");
  EXPECT_EQ(e[kTVKNetIp].AsString(), "10.1.2.3");
  EXPECT_EQ(e[kTVKUserName].AsString(), "Ann");
  EXPECT_EQ(e[kTVKNetModel].AsString(), "wifi");
  // The event starts at the crash's time, not at the time of the drain.
  EXPECT_EQ(e["timestamp"].AsInt(), INT64_C(1600000000500));
  // "app.channel" and "app.env" are not taken back from the stamp.
  EXPECT_EQ(e[kTVKAppChannel].AsString(), "");
}

// The stack text as it goes out never exceeds the cap: threads are kept
// while the JSON text of the list, escapes and punctuation included, fits.
TEST_F(PipelineTest, StackTextNeverExceedsTheCap) {
  auto pipeline = std::make_shared<TVKCapturePerformancePipeline>(nullptr, hub_);
  // The arithmetic below assumes this exact cap, so a changed default fails here first rather than
  // in confusing size checks.
  const int64_t cap = TVK_MAX_VALUE_LEN_IN_EVENT.load();
  ASSERT_EQ(cap, 1024000);
  auto thread = [](int index, bool crashed, const std::string& name) {
    plat::Value t = plat::Value::MakeObject({{"index", plat::Value(index)}, {"crashed", plat::Value(crashed)}});
    t.Set("name", plat::Value(name));
    return t;
  };
  auto text_of = [&](std::vector<plat::Value> list, std::string* crashed = nullptr) {
    plat::Value report = plat::Value::MakeObject();
    report["crash"].Set("threads", plat::Value(plat::Value::Array(std::move(list))));
    std::string ids;
    std::vector<std::string> images;
    auto text = pipeline->threadListStringFromReport(report, ids, images);
    if (crashed) *crashed = ids;
    return text.value_or("<none>");
  };
  // What one thread of a one-digit index costs beyond its name, measured.
  const size_t probe = 10;
  // Example: if a one-thread list with a 10-character name is 60 characters, the overhead is 60 -
  // 2 brackets - 10 = 48.
  const size_t entry_overhead = text_of({thread(0, false, std::string(probe, 'n'))}).size() - 2 - probe;
  // Two threads whose list is exactly `cap` long: [e1,e2].
  const size_t first_name = 100;
  // Two brackets plus one comma (3), two entry overheads and both names add up to exactly cap.
  const size_t second_name = static_cast<size_t>(cap) - 3 - 2 * entry_overhead - first_name;
  struct Case {
    const char* label;
    size_t second_name;
    size_t kept;
  } cases[] = {
      {"a list of exactly the cap is kept whole", second_name, 2},
      {"one character more drops the thread that crosses it", second_name + 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text =
        text_of({thread(0, false, std::string(first_name, 'n')), thread(1, false, std::string(c.second_name, 'n'))});
    EXPECT_LE(static_cast<int64_t>(text.size()), cap);
    EXPECT_EQ(plat::Value::ParseJson(text)->size(), c.kept);
  }
  // Escapes count: a name of quotes is twice as long as JSON; a thread that
  // fits by its characters but not by its text is left out.
  const std::string quotes(static_cast<size_t>(cap) / 2 + 1000, '"');
  const std::string escaped = text_of({thread(0, false, "first"), thread(1, false, quotes)});
  EXPECT_LE(static_cast<int64_t>(escaped.size()), cap);
  EXPECT_EQ(plat::Value::ParseJson(escaped)->size(), 1u);
  // The crashed thread's index is noted even when the cap drops it.
  std::string crashed;
  // The first thread alone fills the cap exactly (brackets plus one entry), so the crashed thread
  // 5 cannot fit, yet its index must still reach `crashed`.
  const std::string dropped =
      text_of({thread(0, false, std::string(static_cast<size_t>(cap) - 2 - entry_overhead, 'n')),
               thread(5, true, "worker")},
              &crashed);
  EXPECT_EQ(plat::Value::ParseJson(dropped)->size(), 1u);
  EXPECT_EQ(crashed, "5");
  // No threads at all: nothing.
  std::string none;
  std::vector<std::string> images;
  // With no threads the result is empty (nullopt), not an empty JSON list.
  EXPECT_FALSE(pipeline->threadListStringFromReport(Json(R"({"crash":{}})"), none, images));
}

TEST_F(PipelineTest, ThreadEntriesBacktraceLinesAndImages) {
  auto pipeline = std::make_shared<TVKCapturePerformancePipeline>(nullptr, hub_);
  // Addresses in decimal: 4352 is 0x1100, 4336 is 0x10F0, 4096 is 0x1000, 8200 is 0x2008 and 8192
  // is 0x2000.
  const plat::Value report = Json(R"({"crash":{"threads":[
      {"crashed":true,"index":2,"name":"worker","backtrace":{"contents":[
        {"instruction_addr":4352,"object_addr":4096,"object_name":"/usr/lib/libshop.so","symbol_addr":4336,"symbol_name":"checkout"},
        {"instruction_addr":8200,"object_addr":8192,"object_name":"/opt/app/shop"}]}},
      {"crashed":false,"index":3,"dispatch_queue":"com.tarvo.rum"}]},
    "binary_images":[
      {"name":"/opt/app/shop","image_addr":8192,"uuid":"AAAA-BBBB","cpu_type":62,"cpu_subtype":0},
      {"name":"/usr/lib/libshop.so","image_addr":4096,"uuid":"1234","cpu_type":16777228,"cpu_subtype":2},
      {"name":"/usr/lib/libunused.so","image_addr":2048,"uuid":"ff","cpu_type":7,"cpu_subtype":0}]})");
  std::string crashed;
  std::vector<std::string> images;
  auto text = pipeline->threadListStringFromReport(report, crashed, images);
  ASSERT_TRUE(text);
  const plat::Value list = *plat::Value::ParseJson(*text);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.At(0)["call_stack.thread.name"].AsString(), "Crashed name: worker");
  EXPECT_EQ(list.At(0)["call_stack.thread.id"].AsInt(), 2);
  // No length key appears in a thread entry.
  EXPECT_FALSE(list.At(0).Contains("call_stack.len"));
  // Each frame line is the image's base name padded to 30 columns, a tab, the instruction address
  // as 16 hex digits, then the symbol plus offset (4352 - 4336 = 16). When there is no symbol, the
  // image base plus offset is used instead (0x2000 + 8). Each line ends in CRLF.
  EXPECT_EQ(list.At(0)["call_stack.info"].AsString(),
            "libshop.so                    \t0x0000000000001100 checkout + 16\r\n"
            "shop                          \t0x0000000000002008 0x2000 + 8\r\n");
  // A non-crashed thread has no "Crashed" prefix, and its dispatch queue stands in for the name.
  EXPECT_EQ(list.At(1)["call_stack.thread.name"].AsString(), " name: Dispatch queue: com.tarvo.rum");
  EXPECT_EQ(crashed, "2");
  // Image names are collected in the order the frames reference them.
  EXPECT_EQ(images, (std::vector<std::string>{"libshop.so", "shop"}));
  // Given the list, only the referenced images appear, with the uuid's dashes removed and
  // image_addr in hex. Both this output and the unfiltered one (which starts with libunused.so)
  // follow ascending image_addr (2048, 4096, 8192), not report order.
  EXPECT_EQ(pipeline->binaryImagesStringFromReport(report, &images),
            "/usr/lib/libshop.so:arm64e;1234;0x1000\n/opt/app/shop:x86_64;AAAABBBB;0x2000\n");
  EXPECT_EQ(pipeline->binaryImagesStringFromReport(report, nullptr).substr(0, 30), "/usr/lib/libunused.so:i386;ff;");
}

TEST(CrashReportHelperTest, ArchitectureNames) {
  struct Case {
    int32_t type, subtype;
    const char* name;
  } cases[] = {
      {62, 0, "x86_64"},        {183, 0, "arm64"},          {7, 3, "i386"},      {12, 6, "armv6"},
      {12, 7, "arm"},           {12, 8, "arm"},             {12, 9, "armv7"},    {12, 10, "armv7f"},
      {12, 11, "armv7s"},       {12, 12, "armv7k"},         {12, 99, "arm"},     {0x01000007, 3, "x86_64"},
      {0x0100000C, 2, "arm64e"}, {0x0100000C, 0, "arm64"},  {99, -1, "unknown(99,-1)"},
  };
  // Subtypes matter only for some majors. Major 12 with an unknown subtype falls back to "arm",
  // and an unknown major is printed as "unknown(type,subtype)".
  for (const auto& c : cases) EXPECT_EQ(TVKCrashReportHelper::cpuArchForMajor(c.type, c.subtype), c.name) << c.type;
}

}  // namespace
