// Call-stack reports: which keys each form writes, the header, and where the
// shared parts (images, system facts, custom user information) come from.
#include "monitor/report/TVKZarnGetCallStackReportHandler.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/system/bundle.h"
#include "monitor/lag/TVKZarnBlockMonitorMgr.h"
#include "monitor/report/TVKZarnCrashReportInfoUtil.h"

namespace {

using Handler = TVKZarnGetCallStackReportHandler;

// A fixed wall time with a fraction, so the header's timestamp shows that it is cut to whole
// seconds: 1700000123.75 must come out as 1700000123.
constexpr double kWallSeconds = 1700000123.75;

// Collects an object's key names into a set, so a document's keys can be compared without regard
// to their order.
std::set<std::string> Keys(const plat::Value& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.object()) keys.insert(key);
  return keys;
}

// A call tree of one root with one child, held in an array. Each array form must put this very
// value under "stack_string", and the cases compare it by equality.
plat::Value Tree() {
  plat::Value child = plat::Value::MakeObject({{"instruction_address", 4242}, {"sample", 2}, {"sample_background", 0}});
  plat::Value root = plat::Value::MakeObject({{"instruction_address", 4096}, {"sample", 5}, {"sample_background", 1}});
  plat::Value children = plat::Value::MakeArray();
  children.Push(child);
  root.Set("child", children);
  plat::Value tree = plat::Value::MakeArray();
  tree.Push(root);
  return tree;
}

// System facts the test source returns; any document with "system" must hold exactly this object.
plat::Value SystemFacts() { return plat::Value::MakeObject({{"system_name", "Linux"}, {"machine", "x86_64"}}); }

// The one image the test source returns; any document with "binary_images" must hold exactly it.
std::vector<plat::Value> Images() {
  return {plat::Value::MakeObject({{"name", "libshop.so"}, {"image_addr", 65536}, {"uuid", "0A1B"}})};
}

// User information for every dump type but 2002; it names the type it was
// asked for, so a document shows which type reached the delegate.
std::optional<plat::Value> UserInfoByType(uint32_t type) {
  // Giving nothing for 2002 lets the power form be checked without a "user" key.
  if (type == 2002) return std::nullopt;
  return plat::Value::MakeObject({{"asked_type", std::to_string(type)}});
}

class CallStackReportTest : public ::testing::Test {
 protected:
  // The bundle name is set before the cached process name is cleared, so the next header looks up
  // "ShopApp". The three sources are then replaced for every test of this fixture.
  void SetUp() override {
    plat::BundleInfo info;
    info.name = "ShopApp";
    plat::SetMainBundleInfo(info);
    Handler::resetProcessNameForTesting();
    Handler::setSourcesForTesting({SystemFacts, Images, UserInfoByType});
  }
  // Puts back the real sources and clears the cached name and the bundle info, so no test's state
  // reaches the next one.
  void TearDown() override {
    Handler::resetSourcesForTesting();
    Handler::resetProcessNameForTesting();
    plat::ResetMainBundleInfoForTesting();
  }

  // Holds the clock at kWallSeconds for the fixture; tests move it with Advance.
  plat::ScopedFakeClock clock_{kWallSeconds};
};

// Checks that the header has exactly these five keys and their values. The id is passed in because
// each caller knows which id it gave.
void ExpectHeader(const plat::Value& header, const std::string& id) {
  EXPECT_EQ(Keys(header), (std::set<std::string>{"version", "id", "process_name", "timestamp", "type"}));
  EXPECT_EQ(header["version"], plat::Value("0.5"));
  EXPECT_EQ(header["id"], plat::Value(id));
  EXPECT_EQ(header["process_name"], plat::Value("ShopApp"));
  // Whole seconds as an integer, not milliseconds and not a fraction.
  EXPECT_TRUE(header["timestamp"].is_int());
  EXPECT_EQ(header["timestamp"].AsInt(), 1700000123);
  EXPECT_EQ(header["type"], plat::Value("custom"));
}

// One builder call and the document expected from it.
struct FormCase {
  const char* name;
  std::function<std::optional<std::string>()> build;
  std::set<std::string> keys;  // empty: no document at all
  int64_t dump_type = 0;       // checked when "dump_type" is among the keys
  plat::Value stack{};         // the expected "stack_string"
  plat::Value scene{};         // expected "scene" when present
  plat::Value custom_info{};   // expected "custom_info" when present
};

TEST_F(CallStackReportTest, EachFormWritesItsKeysFieldByField) {
  const plat::Value tree = Tree();
  const plat::Value custom = plat::Value::MakeObject({{"record_id", "r-1"}, {"scene", "feed"}, {"frame_interval", 16}});
  const std::set<std::string> text_keys = {"report", "system", "scene", "user", "stack_string"};
  const std::set<std::string> array_keys = {"report", "binary_images", "system", "user", "dump_type", "stack_string"};
  // Key sets for the array forms that add custom information, and for a dump type whose user
  // source gives nothing.
  std::set<std::string> with_custom = array_keys;
  with_custom.insert("custom_info");
  std::set<std::string> array_without_user = array_keys;
  array_without_user.erase("user");

  // Text forms drop "scene" both for an empty scene and for a missing one, and give no document
  // for an empty or missing stack. Array forms give none for an empty array or for a value that is
  // not an array.
  const std::vector<FormCase> cases = {
      {"text stack with a scene",
       [] { return Handler::getReportJsonDataWithCallStackString("0 shop 0x10 + 16", "R-text", 2001, "checkout"); },
       text_keys, 0, plat::Value("0 shop 0x10 + 16"), plat::Value("checkout"), {}},
      {"text stack with an empty scene has no scene",
       [] { return Handler::getReportJsonDataWithCallStackString("frame", "R-text", 2001, ""); },
       {"report", "system", "user", "stack_string"}, 0, plat::Value("frame"), {}, {}},
      {"text stack without a scene",
       [] { return Handler::getReportJsonDataWithCallStackString("frame", "R-text", 2001, std::nullopt); },
       {"report", "system", "user", "stack_string"}, 0, plat::Value("frame"), {}, {}},
      {"empty text stack", [] { return Handler::getReportJsonDataWithCallStackString("", "R", 2001, "s"); }, {}},
      {"missing text stack",
       [] { return Handler::getReportJsonDataWithCallStackString(std::nullopt, "R", 2001, "s"); }, {}},
      {"power stack", [&] { return Handler::getReportJsonDataWithPowerConsumeStack(tree, "R-power", 2011); },
       array_keys, 2011, tree, {}, {}},
      {"power stack of a type without user information",
       [&] { return Handler::getReportJsonDataWithPowerConsumeStack(tree, "R-power", 2002); },
       array_without_user, 2002, tree, {}, {}},
      {"empty power stack",
       [] { return Handler::getReportJsonDataWithPowerConsumeStack(plat::Value::MakeArray(), "R", 2011); }, {}},
      {"power stack that is no array",
       [] { return Handler::getReportJsonDataWithPowerConsumeStack(plat::Value(), "R", 2011); }, {}},
      {"disk-I/O stack with custom information",
       [&] { return Handler::getReportJsonDataWithDiskIOStack(tree, custom, "R-disk", 2005); },
       with_custom, 2005, tree, {}, custom},
      {"disk-I/O stack without custom information",
       [&] { return Handler::getReportJsonDataWithDiskIOStack(tree, plat::Value(), "R-disk", 2005); },
       array_keys, 2005, tree, {}, {}},
      {"empty disk-I/O stack",
       [&] { return Handler::getReportJsonDataWithDiskIOStack(plat::Value::MakeArray(), custom, "R", 2005); }, {}},
      {"frame-rate stack", [&] { return Handler::getReportJsonDataWithFPSStack(tree, custom, "R-fps", 2014); },
       with_custom, 2014, tree, {}, custom},
      {"empty frame-rate stack",
       [&] { return Handler::getReportJsonDataWithFPSStack(plat::Value::MakeArray(), custom, "R", 2014); }, {}},
      {"lag profile holds only the stack", [&] { return Handler::getReportJsonDataWithLagProfileStack(tree); },
       {"stack_string"}, 0, tree, {}, {}},
      {"empty lag profile",
       [] { return Handler::getReportJsonDataWithLagProfileStack(plat::Value::MakeArray()); }, {}},
  };

  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> bytes = c.build();
    if (c.keys.empty()) {
      // The streamed message is evaluated only when the expectation fails, that is only when a
      // value exists, so the dereference has something to read.
      EXPECT_FALSE(bytes.has_value()) << *bytes;
      continue;
    }
    ASSERT_TRUE(bytes.has_value());
    // Every document must be written on a single line.
    EXPECT_EQ(bytes->find('\n'), std::string::npos) << "compact JSON";
    const std::optional<plat::Value> doc = plat::Value::ParseJson(*bytes);
    ASSERT_TRUE(doc.has_value() && doc->is_object()) << *bytes;
    // Exact key sets: each check below runs only for a key already shown to be present here.
    EXPECT_EQ(Keys(*doc), c.keys);
    EXPECT_EQ((*doc)["stack_string"], c.stack);
    if (doc->Contains("report")) {
      // The id is read back from the header itself and then checked to begin with the "R-" prefix
      // that every case with a header passes.
      const std::string id = (*doc)["report"]["id"].AsString();
      ExpectHeader((*doc)["report"], id);
      EXPECT_EQ(id.rfind("R-", 0), 0u) << id;
    }
    if (doc->Contains("system")) {
      EXPECT_EQ((*doc)["system"], SystemFacts());
    }
    if (doc->Contains("binary_images")) {
      // The single image from the images source must appear unchanged.
      ASSERT_EQ((*doc)["binary_images"].size(), 1u);
      EXPECT_EQ((*doc)["binary_images"].At(0), Images()[0]);
    }
    if (doc->Contains("dump_type")) {
      EXPECT_TRUE((*doc)["dump_type"].is_int());
      EXPECT_EQ((*doc)["dump_type"].AsInt(), c.dump_type);
    }
    if (doc->Contains("user")) {
      // The text cases leave dump_type at 0 but all pass type 2001, so 2001 is the type the user
      // source must have been asked for.
      const int64_t asked = c.dump_type != 0 ? c.dump_type : 2001;
      EXPECT_EQ((*doc)["user"]["asked_type"], plat::Value(std::to_string(asked)));
    }
    if (doc->Contains("scene")) {
      EXPECT_EQ((*doc)["scene"], c.scene);
    }
    if (doc->Contains("custom_info")) {
      EXPECT_EQ((*doc)["custom_info"], c.custom_info);
    }
  }
}

TEST_F(CallStackReportTest, TheHeaderCarriesTheGivenIdAndTheClockInWholeSeconds) {
  ExpectHeader(Handler::getCustomReportInfoWithReportID("7F3C-1"), "7F3C-1");
  clock_->Advance(59.5);  // 1700000183.25
  // The new reading is also cut to whole seconds, 1700000183, which shows that the time is read
  // again on each call.
  EXPECT_EQ(Handler::getCustomReportInfoWithReportID("x")["timestamp"].AsInt(), 1700000183);
}

TEST_F(CallStackReportTest, WithoutSystemInformationTheDocumentsLackSystem) {
  // A null value and an empty object both count as having no system facts, while the images source
  // still fills "binary_images".
  for (const plat::Value& absent : {plat::Value(), plat::Value::MakeObject()}) {
    // The source lambda keeps its own copy of the loop value.
    Handler::setSourcesForTesting({[absent] { return absent; }, Images, UserInfoByType});
    const std::optional<std::string> text = Handler::getReportJsonDataWithCallStackString("f", "R", 2001, "s");
    const std::optional<std::string> power = Handler::getReportJsonDataWithPowerConsumeStack(Tree(), "R", 2011);
    ASSERT_TRUE(text && power);
    EXPECT_FALSE(plat::Value::ParseJson(*text)->Contains("system")) << *text;
    EXPECT_FALSE(plat::Value::ParseJson(*power)->Contains("system")) << *power;
    EXPECT_TRUE(plat::Value::ParseJson(*power)->Contains("binary_images"));
  }
}

TEST_F(CallStackReportTest, TheProcessNameIsLookedUpOnceAndIsUnknownWithoutABundleName) {
  plat::ResetMainBundleInfoForTesting();  // no "CFBundleName"
  // Clearing the cached name makes the next header look the bundle up again.
  Handler::resetProcessNameForTesting();
  EXPECT_EQ(Handler::getCustomReportInfoWithReportID("a")["process_name"], plat::Value("Unknown"));

  // Kept for the process, "Unknown" included: a name given later is not seen.
  plat::BundleInfo info;
  info.name = "Later";
  plat::SetMainBundleInfo(info);
  EXPECT_EQ(Handler::getCustomReportInfoWithReportID("b")["process_name"], plat::Value("Unknown"));
  // Only the test reset drops the cached name; the next header then finds "Later".
  Handler::resetProcessNameForTesting();
  EXPECT_EQ(Handler::getCustomReportInfoWithReportID("c")["process_name"], plat::Value("Later"));
}

// The process name is looked up lazily by whichever thread builds the first
// header; racing first uses must all see the one name (the ThreadSanitizer
// run checks the lookup is guarded).
TEST_F(CallStackReportTest, RacingFirstUsesAllSeeTheOneProcessName) {
  // Three rounds, each starting from a cleared name, so in each round eight threads race on a
  // fresh first lookup.
  for (int round = 0; round < 3; ++round) {
    Handler::resetProcessNameForTesting();
    std::vector<std::string> names(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < names.size(); ++i) {
      // Each thread writes only its own slot, so the vector needs no lock. Joining the threads
      // makes their writes visible before the check.
      threads.emplace_back([&names, i] {
        names[i] = Handler::getCustomReportInfoWithReportID("r")["process_name"].AsString();
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(names, std::vector<std::string>(8, "ShopApp"));
  }
}

// Gives user information only for dump type 2011, so a document of any other type has no "user".
class TypedUserInfoDelegate : public TVKZarnBlockMonitorDelegate {
 public:
  std::optional<plat::Value> onBlockMonitorGetCustomUserInfoForDumpType(TVKZarnBlockMonitorMgr&,
                                                                        uint32_t type) override {
    if (type != 2011) return std::nullopt;
    return plat::Value::MakeObject({{"host_key", "host value"}});
  }
};

TEST_F(CallStackReportTest, TheRealSourcesAreTheLoadedImagesTheSystemFactsAndTheMonitorsDelegate) {
  // Back to the real sources: the loaded images, the system facts and the block-monitor manager's
  // delegate.
  Handler::resetSourcesForTesting();
  TVKZarnBlockMonitorMgr& mgr = TVKZarnBlockMonitorMgr::shareInstance();
  auto delegate = std::make_shared<TypedUserInfoDelegate>();
  mgr.setDelegate(delegate);

  const std::optional<std::string> power = Handler::getReportJsonDataWithPowerConsumeStack(Tree(), "R", 2011);
  const std::optional<std::string> other = Handler::getReportJsonDataWithPowerConsumeStack(Tree(), "R", 2001);
  // The delegate is cleared before any ASSERT can return early, so the shared manager does not
  // keep it for later tests.
  mgr.setDelegate(nullptr);
  ASSERT_TRUE(power && other);
  const plat::Value doc = *plat::Value::ParseJson(*power);

  const TVKZarnCrashReportInfoUtil& util = TVKZarnCrashReportInfoUtil::sharedInstance();
  const std::vector<plat::Value> images = util.getBinaryImages();
  ASSERT_FALSE(images.empty());
  ASSERT_EQ(doc["binary_images"].size(), images.size());
  for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(doc["binary_images"].At(i), images[i]);
  const std::string exe = plat::MainExecutablePath();
  // The first image must be the main executable, named by the last part of its path.
  EXPECT_EQ(doc["binary_images"].At(0)["name"].AsString(), exe.substr(exe.rfind('/') + 1));
  // The host may give no system facts; then the document must lack "system", just as with the test
  // sources.
  if (util.getSystemInfo().is_object() && !util.getSystemInfo().empty()) {
    EXPECT_EQ(doc["system"], util.getSystemInfo());
  } else {
    EXPECT_FALSE(doc.Contains("system"));
  }
  EXPECT_EQ(doc["user"], plat::Value::MakeObject({{"host_key", "host value"}}));
  // Type 2001 gets nothing from the delegate, so that document has no "user".
  EXPECT_FALSE(plat::Value::ParseJson(*other)->Contains("user"));
}

}  // namespace
