/*
 * Checks the plugin layer: a plugin passes its lifecycle calls and issues to a listener it holds
 * weakly, the base plugin has no tag and handles no outcome, a builder keeps distinct plugins, and
 * the shared root takes a builder, hands its listener to the plugins, starts and stops them and
 * routes upload outcomes by issue tag. RecordingListener and TaggedPlugin record what reaches them
 * so each case can compare calls and counts. The ZarnRoot fixture shares one root across cases and
 * clears its builder after each; the concurrent-creation case runs in a child process so the root
 * is made fresh there.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "monitor/reboot/TVKZarnAppRebootAnalyzer.h"
#include "tarvo/zarn/TVKZarn.h"
#include "tarvo/zarn/TVKZarnIssue.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"
#include "tarvo/zarn/TVKZarnPlugin.h"
#include "tarvo/zarn/VexilBuilder.h"
#include "tests/support/temp_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/child_entry.h"

namespace {

using tarvo_test::LogCapture;

// Records every call it gets, in order.
class RecordingListener : public TVKZarnPluginListenerDelegate {
 public:
  // Each callback appends "kind:tag", so a case can compare the exact order in which a plugin
  // called its listener.
  void onStart(TVKZarnPlugin& plugin) override { calls.push_back("start:" + Name(plugin)); }
  void onStop(TVKZarnPlugin& plugin) override { calls.push_back("stop:" + Name(plugin)); }
  void onDestroy(TVKZarnPlugin& plugin) override { calls.push_back("destroy:" + Name(plugin)); }
  void onReportIssue(const std::shared_ptr<TVKZarnIssue>& issue) override {
    calls.push_back("issue:" + issue->issueID);
    issues.push_back(issue);
  }
  // A plugin without a tag is named "untagged" rather than by an empty string.
  static std::string Name(TVKZarnPlugin& plugin) { return plugin.getTag().value_or("untagged"); }

  std::vector<std::string> calls;
  std::vector<std::shared_ptr<TVKZarnIssue>> issues;
};

// Implements only what a listener must: issues.
class IssueOnlyListener : public TVKZarnPluginListenerDelegate {
 public:
  // Only the issue callback is overridden, so start, stop and destroy reach the delegate's own
  // versions and leave no trace here.
  void onReportIssue(const std::shared_ptr<TVKZarnIssue>& issue) override { issues.push_back(issue); }
  std::vector<std::shared_ptr<TVKZarnIssue>> issues;
};

// A plugin with a tag that records the outcomes routed to it and counts
// its starts and stops.
class TaggedPlugin : public TVKZarnPlugin {
 public:
  explicit TaggedPlugin(std::string tag) : tag_(std::move(tag)) {}
  std::optional<std::string> getTag() const override { return tag_; }
  // Counts the call and returns the base start's answer; the listener's start call comes from the
  // base, since nothing here makes it.
  bool start() override {
    ++starts;
    return TVKZarnPlugin::start();
  }
  void stop() override {
    ++stops;
    TVKZarnPlugin::stop();
  }
  // Replaces the base version, which only logs that it cannot deal with the outcome; the (id,
  // success) pairs let the routing cases see which plugin an outcome reached.
  void reportIssueCompleteWithIssue(const std::shared_ptr<TVKZarnIssue>& issue, bool success) override {
    outcomes.emplace_back(issue->issueID, success);
  }

  int starts = 0;
  int stops = 0;
  std::vector<std::pair<std::string, bool>> outcomes;

 private:
  std::string tag_;
};

// With these two types the description prints dataType 2 and reportType 2, as
// DescriptionNamesTagIdAndTypes expects.
std::shared_ptr<TVKZarnIssue> MakeIssue(const std::string& tag, const std::string& id) {
  auto issue = std::make_shared<TVKZarnIssue>();
  issue->issueTag = tag;
  issue->issueID = id;
  issue->dataType = TVKZarnIssue::kDataTypeFile;
  issue->reportType = TVKZarnIssue::kReportTypeLag;
  return issue;
}

// Without a listener start still answers true and stop, destroy and reportIssue leave nothing
// behind; with one, the four calls arrive in the order made, each named by the plugin's tag.
TEST(ZarnPluginBase, LifecycleReachesTheListenerOnlyWhileOneIsSet) {
  TaggedPlugin plugin("VexilCrashBlock");
  // No listener: start answers YES and nothing is called.
  EXPECT_TRUE(plugin.start());
  plugin.stop();
  plugin.destroy();
  plugin.reportIssue(MakeIssue("VexilCrashBlock", "lonely"));

  auto listener = std::make_shared<RecordingListener>();
  plugin.setupPluginListener(listener);
  EXPECT_TRUE(plugin.start());
  plugin.reportIssue(MakeIssue("VexilCrashBlock", "A1"));
  plugin.stop();
  plugin.destroy();
  EXPECT_EQ(listener->calls, (std::vector<std::string>{"start:VexilCrashBlock", "issue:A1", "stop:VexilCrashBlock",
                                                       "destroy:VexilCrashBlock"}));

  // The listener is held weakly: once its owner lets go, nothing is called.
  std::weak_ptr<RecordingListener> weak = listener;
  // Dropping the only strong reference expires the listener; afterwards pluginListener() answers
  // null and start still succeeds.
  listener.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(plugin.pluginListener(), nullptr);
  EXPECT_TRUE(plugin.start());
}

// The lifecycle calls are made here too, but this listener records only the issue, and it receives
// the very pointer reported.
TEST(ZarnPluginBase, IssueOnlyListenerGetsIssuesAndNoLifecycle) {
  auto plugin = std::make_shared<TaggedPlugin>("FPSMonitor");
  auto listener = std::make_shared<IssueOnlyListener>();
  plugin->setPluginListener(listener);
  EXPECT_TRUE(plugin->start());
  plugin->stop();
  plugin->destroy();
  auto issue = MakeIssue("FPSMonitor", "F1");
  plugin->reportIssue(issue);
  ASSERT_EQ(listener->issues.size(), 1u);
  EXPECT_EQ(listener->issues[0], issue);  // the same record, not a copy
}

// The two errors appear in call order: the tag query, then the outcome the base cannot handle; the
// config is answered back as the same pointer.
TEST(ZarnPluginBase, BaseClassHasNoTagAndHandlesNoOutcome) {
  LogCapture log;
  TVKZarnPlugin plugin;
  EXPECT_EQ(plugin.getTag(), std::nullopt);
  plugin.reportIssueCompleteWithIssue(MakeIssue("x", "1"), true);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[TarvoRUM] [ERROR  ] [Tarvo] base class has no tag",
                                                    "[TarvoRUM] [ERROR  ] [Tarvo] base class not deal with this"}));
  auto config = std::make_shared<TVKZarnPluginConfig>();
  plugin.setPluginConfig(config);
  EXPECT_EQ(plugin.pluginConfig(), config);
}

TEST(ZarnIssue, DescriptionNamesTagIdAndTypes) {
  auto issue = MakeIssue("VexilCrashBlock", "5F2A");
  EXPECT_EQ(issue->description(), "[issueTag : VexilCrashBlock] [issueID : 5F2A] [dataType : 2] [reportType : 2]");
  TVKZarnIssue empty;
  // A default issue prints an empty tag and ID and 0 for both types.
  EXPECT_EQ(empty.description(), "[issueTag : ] [issueID : ] [dataType : 0] [reportType : 0]");
}

// The same pointer added twice is kept once and null is refused with one logged error, so the set
// holds one plugin.
TEST(ZarnBuilder, HoldsEachPluginOnceAndRefusesNull) {
  LogCapture log;
  VexilBuilder builder;
  EXPECT_TRUE(builder.getPlugins().empty());
  EXPECT_EQ(builder.pluginListener(), nullptr);
  auto plugin = std::make_shared<TaggedPlugin>("MemoryStat");
  builder.addPlugin(plugin);
  builder.addPlugin(plugin);
  builder.addPlugin(nullptr);
  EXPECT_EQ(builder.getPlugins().size(), 1u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[TarvoRUM] [ERROR  ] [Tarvo] plugin is nil"}));
  // getPlugins is the builder's own set.
  builder.getPlugins().insert(std::make_shared<TaggedPlugin>("FPSMonitor"));
  // getPlugins hands out the builder's own set, so the plugin inserted through it shows in
  // plugins(), making two.
  EXPECT_EQ(builder.plugins().size(), 2u);
}

class ZarnRoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The root's creation writes the reboot-cause analyzer's record: keep
    // it in a folder of this test binary.
    TVKZarnPathUtil::setVexilCacheRootPath(tarvo_test::MakeTempFolder("zarn-root"));
    (void)TVKZarn::sharedInstance();  // made here so each test starts from a made root
  }
  // Clearing the builder after each case lets the next start from a root without plugins, which
  // WithoutBuilderEverythingIsANoOp depends on.
  void TearDown() override { TVKZarn::sharedInstance().setBuilder(nullptr); }
};

constexpr char kRootEnv[] = "ZARN_TEST_ROOT";

// Many threads ask for the root at once in a fresh process: one root, and
// the reboot check behind its creation runs (and saves its record) once.
TARVO_CHILD_ENTRY(ConcurrentRootCreation) {
  // The child reads its folder from the environment that RunChildEntry sets, since it runs as a
  // separate process.
  TVKZarnPathUtil::setVexilCacheRootPath(std::getenv(kRootEnv));
  constexpr int kThreads = 8;
  // Each thread counts itself in and spins until all eight have, so their first sharedInstance
  // calls overlap as closely as the scheduler allows.
  std::atomic<int> waiting{kThreads};
  std::atomic<TVKZarn*> roots[kThreads];
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      roots[i].store(&TVKZarn::sharedInstance());
    });
  }
  for (auto& t : threads) t.join();
  // Exit 10 means two threads saw different roots, 11 that the reboot record was saved other than
  // once; 0 is success.
  for (int i = 1; i < kThreads; ++i) {
    if (roots[i].load() != roots[0].load()) return 10;
  }
  return TVKZarnAppRebootAnalyzer::saveCountForTesting() == 1 ? 0 : 11;
}

TEST(ZarnRootCreation, ConcurrentFirstCallsMakeOneRootAndOneCheck) {
  const std::string root = tarvo_test::MakeTempFolder("zarn-root-once");
  ASSERT_FALSE(root.empty());
  // Runs the entry in a new process where the root does not yet exist, then requires a normal exit
  // with status 0.
  const int status = tarvo_test::RunChildEntry("ConcurrentRootCreation", {std::string(kRootEnv) + "=" + root});
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ZarnRoot, SharedInstanceIsOneObject) {
  EXPECT_EQ(&TVKZarn::sharedInstance(), &TVKZarn::sharedInstance());
}

TEST_F(ZarnRoot, WithoutBuilderEverythingIsANoOp) {
  LogCapture log;
  TVKZarn& root = TVKZarn::sharedInstance();
  // Without a builder the root answers no plugins and null for any tag, start and stop do nothing,
  // and only the tag lookup logs an error.
  EXPECT_EQ(root.builder(), nullptr);
  EXPECT_EQ(root.getPlugins(), std::nullopt);
  root.startPlugins();
  root.stopPlugins();
  EXPECT_EQ(root.getPluginWithTag("MemoryStat"), nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[TarvoRUM] [ERROR  ] [Tarvo] Plugin[MemoryStat] does not be inited."}));
}

// crash is added twice yet the set holds two plugins; addVexilBuilder gives both the builder's
// listener and each is started and stopped once. The calls are sorted before comparing because the
// order in which the set is visited is not fixed here.
TEST_F(ZarnRoot, AddingABuilderHandsItsListenerToEveryPluginAndStartsEachOnce) {
  auto crash = std::make_shared<TaggedPlugin>("VexilCrashBlock");
  auto fps = std::make_shared<TaggedPlugin>("FPSMonitor");
  auto listener = std::make_shared<RecordingListener>();
  auto builder = std::make_shared<VexilBuilder>();
  builder->addPlugin(crash);
  builder->addPlugin(fps);
  builder->addPlugin(crash);
  builder->setPluginListener(listener);
  TVKZarn& root = TVKZarn::sharedInstance();
  root.addVexilBuilder(builder);
  EXPECT_EQ(crash->pluginListener(), listener);
  EXPECT_EQ(fps->pluginListener(), listener);
  ASSERT_TRUE(root.getPlugins().has_value());
  EXPECT_EQ(root.getPlugins()->size(), 2u);

  root.startPlugins();
  EXPECT_EQ(crash->starts, 1);
  EXPECT_EQ(fps->starts, 1);
  root.stopPlugins();
  EXPECT_EQ(crash->stops, 1);
  EXPECT_EQ(fps->stops, 1);
  std::vector<std::string> calls = listener->calls;
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"start:FPSMonitor", "start:VexilCrashBlock", "stop:FPSMonitor",
                                             "stop:VexilCrashBlock"}));

  // A new builder replaces the old one; the old plugins are not told.
  auto memory = std::make_shared<TaggedPlugin>("MemoryStat");
  // The second builder replaces the first: stopPlugins reaches only memory, so crash keeps one
  // stop and lookup no longer finds it.
  auto second = std::make_shared<VexilBuilder>();
  second->addPlugin(memory);
  root.addVexilBuilder(second);
  root.stopPlugins();
  EXPECT_EQ(crash->stops, 1);
  EXPECT_EQ(memory->stops, 1);
  EXPECT_EQ(memory->pluginListener(), nullptr);  // that builder has no listener
  EXPECT_EQ(root.getPluginWithTag("VexilCrashBlock"), nullptr);
  EXPECT_EQ(root.getPluginWithTag("MemoryStat"), memory);
}

TEST_F(ZarnRoot, SetBuilderHandsOutNoListener) {
  auto plugin = std::make_shared<TaggedPlugin>("MemoryStat");
  auto builder = std::make_shared<VexilBuilder>();
  builder->addPlugin(plugin);
  auto listener = std::make_shared<RecordingListener>();
  builder->setPluginListener(listener);
  // Unlike addVexilBuilder, setBuilder installs the builder without passing its listener to the
  // plugins.
  TVKZarn::sharedInstance().setBuilder(builder);
  EXPECT_EQ(TVKZarn::sharedInstance().builder(), builder);
  EXPECT_EQ(plugin->pluginListener(), nullptr);
}

// Outcomes go by the issue's tag: a matching plugin records (id, success); an unknown or empty tag
// reaches no plugin and adds an error line after the info line.
TEST_F(ZarnRoot, UploadOutcomesGoToThePluginNamedByTheIssue) {
  auto crash = std::make_shared<TaggedPlugin>("VexilCrashBlock");
  auto memory = std::make_shared<TaggedPlugin>("MemoryStat");
  auto untagged = std::make_shared<TVKZarnPlugin>();
  auto builder = std::make_shared<VexilBuilder>();
  builder->addPlugin(crash);
  builder->addPlugin(memory);
  builder->addPlugin(untagged);
  TVKZarn& root = TVKZarn::sharedInstance();
  root.addVexilBuilder(builder);

  struct Case {
    const char* tag;
    const char* id;
    bool success;
    TaggedPlugin* owner;  // null: no plugin answers the tag
  };
  const Case cases[] = {
      {"VexilCrashBlock", "C1", true, crash.get()},
      {"MemoryStat", "M1", false, memory.get()},
      {"VexilCrashBlock", "C2", false, crash.get()},
      {"FPSMonitor", "F1", true, nullptr},
      {"", "E1", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + "/" + c.id);
    LogCapture log;
    size_t crash_before = crash->outcomes.size();
    size_t memory_before = memory->outcomes.size();
    auto issue = MakeIssue(c.tag, c.id);
    root.reportIssueComplete(issue, c.success);

    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) {
      // The untagged base plugin logs that it has no tag during routing, so those lines are
      // dropped before the lines are counted.
      if (line.find("base class has no tag") == std::string::npos) lines.push_back(line);  // the untagged plugin
    }
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[TarvoRUM] [INFO   ] [Tarvo] report issue complete: " + issue->description() +
                            ", success: " + (c.success ? "1" : "0"));
    size_t crash_added = crash->outcomes.size() - crash_before;
    size_t memory_added = memory->outcomes.size() - memory_before;
    // With no owner, neither tagged plugin gains an outcome and exactly the info line and one
    // error remain.
    if (c.owner == nullptr) {
      EXPECT_EQ(crash_added + memory_added, 0u);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1], std::string("[TarvoRUM] [ERROR  ] [Tarvo] Plugin[") + c.tag + "] does not be inited.");
    } else {
      EXPECT_EQ(lines.size(), 1u);
      EXPECT_EQ(crash_added + memory_added, 1u);
      ASSERT_FALSE(c.owner->outcomes.empty());
      EXPECT_EQ(c.owner->outcomes.back(), std::make_pair(std::string(c.id), c.success));
    }
  }
}

}  // namespace
