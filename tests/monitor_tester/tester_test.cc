// The monitor tester: each crash kind in a child process of its own, with
// the signal it must die of on Linux; the stall, CPU and disk operations on
// a fake clock with small files, so nothing here waits out real seconds.
#include "monitor/tester/TVKZarnTester.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "tests/support/child_entry.h"
#include "tests/support/crash_child_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

constexpr char kKindEnv[] = "TVK_TESTER_CRASH_KIND";

// ---------------------------------------------------------------------------
// Crash kinds, each in a child.

TARVO_CHILD_ENTRY(TesterCrash) {
  const char* kind_env = std::getenv(kKindEnv);
  const std::string kind = kind_env != nullptr ? kind_env : "";
  auto tester = std::make_shared<TVKZarnTester>();
  if (kind == "notFoundSelectorCrash") tester->notFoundSelectorCrash();
  if (kind == "wrongFormatCrash") tester->wrongFormatCrash();
  if (kind == "deadSignalCrash") tester->deadSignalCrash();
  if (kind == "nsexceptionCrash") tester->nsexceptionCrash();
  if (kind == "cppexceptionCrash") tester->cppexceptionCrash();
  if (kind == "cppToNsExceptionCrash") tester->cppToNsExceptionCrash();
  if (kind == "childNsexceptionCrash") tester->childNsexceptionCrash();
  if (kind == "overflowCrash") tester->overflowCrash();
  if (kind == "generateMainThreadBlockToBeKilledLog") {
    tester->generateMainThreadBlockToBeKilledLog();
    // The main queue runs on the main run loop; the block never gives it back.
    plat::RunLoop::Main().RunFor(60);
    return 3;
  }
  return 2;  // an unknown kind
}

std::string ReadAll(const std::string& path) {
  std::string text;
  (void)plat::file::ReadFile(path, 1 << 20, &text);  // absent: empty, which the checks then show
  return text;
}

TEST(TesterCrashTest, EachKindDiesOfItsSignalInAChild) {
  struct Case {
    const char* kind;
    int signal;
    const char* output;      // text the child's standard error must hold ("" for none)
    const char* not_output;  // text it must not hold
  };
  const Case cases[] = {
      {"notFoundSelectorCrash", SIGABRT, "forceToCloseXxxx]: unrecognized selector", ""},
      {"wrongFormatCrash", SIGSEGV, "", ""},
      // The platform's bus-error signal: SIGBUS on Linux (7 on x86-64 and
      // arm64), not the 10 it has elsewhere.
      {"deadSignalCrash", SIGBUS, "", ""},
      {"nsexceptionCrash", SIGABRT, "TVKZarnTesterException", "MyException"},
      {"cppexceptionCrash", SIGABRT, "Something bad happened...", ""},
      // The C++ exception is caught; the platform exception ends the process.
      {"cppToNsExceptionCrash", SIGABRT, "TVKZarnTesterException", "MyException"},
      {"childNsexceptionCrash", SIGABRT, "ForceCrashException", ""},
      {"overflowCrash", SIGSEGV, "", ""},
      {"generateMainThreadBlockToBeKilledLog", SIGILL, "", ""},
  };
  ASSERT_NE(SIGBUS, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string output = ::testing::TempDir() + "tester-" + std::to_string(getpid()) + "-" + c.kind + ".txt";
    std::vector<std::string> env = tarvo_test::CrashChildEnvironment();
    env.push_back(std::string(kKindEnv) + "=" + c.kind);
    const int status = tarvo_test::RunChildEntry("TesterCrash", env, output);
    const std::string text = ReadAll(output);
    (void)plat::file::Remove(output);  // best effort: a temporary file
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << text;
    EXPECT_EQ(WTERMSIG(status), c.signal) << text;
    if (*c.output != '\0') {
      EXPECT_NE(text.find(c.output), std::string::npos) << text;
    }
    if (*c.not_output != '\0') {
      EXPECT_EQ(text.find(c.not_output), std::string::npos) << text;
    }
  }
}

// What the exception kinds throw, caught in this process.
TEST(TesterCrashTest, ExceptionKindsThrowTheirExceptions) {
  TVKZarnTester tester;
  struct Case {
    const char* kind;
    void (TVKZarnTester::*operation)();
    const char* type;  // "platform", "child" or "cpp"
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"nsexceptionCrash", &TVKZarnTester::nsexceptionCrash, "platform", "testcrash", ""},
      {"cppToNsExceptionCrash", &TVKZarnTester::cppToNsExceptionCrash, "platform", "testcrash", ""},
      {"childNsexceptionCrash", &TVKZarnTester::childNsexceptionCrash, "child", "child nsexception", ""},
      {"notFoundSelectorCrash", &TVKZarnTester::notFoundSelectorCrash, "platform", "unrecognized selector",
       "-[TVKZarnTester forceToCloseXxxx]: unrecognized selector sent to instance"},
      {"cppexceptionCrash", &TVKZarnTester::cppexceptionCrash, "cpp", "", "Something bad happened..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string caught;
    try {
      (tester.*c.operation)();
    } catch (const ForceCrashException& e) {
      caught = std::string("child|") + e.name() + "|" + e.reason() + "|" + (e.userInfo().is_null() ? "" : "info");
    } catch (const TVKZarnTesterException& e) {
      caught = std::string("platform|") + e.name() + "|" + e.reason() + "|" + (e.userInfo().is_null() ? "" : "info");
    } catch (const MyException& e) {
      caught = std::string("cpp||") + e.what() + "|";
    }
    EXPECT_EQ(caught, std::string(c.type) + "|" + c.name + "|" + c.reason + "|");
  }
}

// ---------------------------------------------------------------------------
// Stalls, CPU and disk on a fake clock.

// A fake clock that counts how often the wall time was read.
class CountingClock : public plat::FakeClock {
 public:
  double Now() override {
    ++reads;
    return plat::FakeClock::Now();
  }
  std::atomic<int64_t> reads{0};
};

TEST(TesterStallTest, TheMainThreadStallLastsMoreThanFiveSecondsOfTheClock) {
  CountingClock clock;
  plat::SetClockForTesting(&clock);
  TVKZarnTester tester;
  tester.generateMainThreadLagLog();
  EXPECT_FALSE(TVKZarnTester::mainThreadLagRunningForTesting());  // queued, not run

  std::atomic<bool> still_running_at_five{false};
  std::thread driver([&] {
    if (!tarvo_test::WaitUntil([] { return TVKZarnTester::mainThreadLagRunningForTesting(); })) return;
    clock.Advance(5.0);
    // Two more reads: the stall has seen the 5.0 s and gone on.
    const int64_t seen = clock.reads.load();
    (void)tarvo_test::WaitUntil([&] { return clock.reads.load() >= seen + 2; });
    still_running_at_five = TVKZarnTester::mainThreadLagRunningForTesting();
    clock.Advance(0.001);
  });
  const bool ended = plat::RunLoop::Main().RunUntil(
      [&] { return still_running_at_five.load() && !TVKZarnTester::mainThreadLagRunningForTesting(); }, 15.0);
  driver.join();
  plat::SetClockForTesting(nullptr);
  EXPECT_TRUE(still_running_at_five.load());
  EXPECT_TRUE(ended);
}

TEST(TesterStallTest, TwoTimersEveryTwoSecondsLogAndSleep) {
  plat::ScopedFakeClock clock;
  tarvo_test::LogCapture log;
  // The tester's own lines (the monitor's module).
  const auto tester_lines = [&] { return log.Matching("] [Tarvo] "); };
  std::mutex sleeps_mu;
  std::vector<double> sleeps;
  TVKZarnTester::setSleepFunctionForTesting([&](double seconds) {
    std::lock_guard<std::mutex> lock(sleeps_mu);
    sleeps.push_back(seconds);
  });

  auto tester = std::make_shared<TVKZarnTester>();
  tester->testSpecialSceneOfLag();
  const std::shared_ptr<plat::RunLoopTimer> first = tester->runloopTimer();
  const std::shared_ptr<plat::RunLoopTimer> second = tester->runloop2Timer();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_DOUBLE_EQ(first->interval(), 2.0);
  EXPECT_DOUBLE_EQ(second->interval(), 2.0);

  clock->Advance(1.5);
  plat::RunLoop::Main().RunOnce();
  EXPECT_TRUE(tester_lines().empty());  // not yet due

  clock->Advance(0.5);
  const auto all_three = [&] { return tester_lines().size() >= 3; };
  EXPECT_TRUE(plat::RunLoop::Main().RunUntil(all_three, 15.0));
  std::vector<std::string> seen = tester_lines();
  ASSERT_EQ(seen.size(), 3u);
  const auto at = [&](const std::string& line) { return std::find(seen.begin(), seen.end(), line) - seen.begin(); };
  const std::string info = "[TarvoRUM] [INFO   ] [Tarvo] ";
  EXPECT_LT(at(info + "I'm timer"), at(info + "I want to sleep"));  // the main-queue block follows its timer
  EXPECT_LT(at(info + "I'm timer2, sleep1"), 3);
  EXPECT_LT(at(info + "I want to sleep"), 3);
  {
    std::lock_guard<std::mutex> lock(sleeps_mu);
    EXPECT_EQ(sleeps, (std::vector<double>{1.0, 1.0}));
  }

  // A second call replaces the references without invalidating the timers.
  tester->testSpecialSceneOfLag();
  EXPECT_NE(tester->runloopTimer(), first);
  EXPECT_NE(tester->runloop2Timer(), second);
  EXPECT_TRUE(first->IsValid() && second->IsValid());

  for (const auto& timer : {first, second, tester->runloopTimer(), tester->runloop2Timer()}) {
    timer->Invalidate();
    plat::RunLoop::Main().RemoveTimer(timer, plat::kRunLoopDefaultMode);
  }
  TVKZarnTester::setSleepFunctionForTesting(nullptr);
}

TEST(TesterCpuTest, EachCallTogglesTheTwoSpinningLoops) {
  TVKZarnTester tester;
  ASSERT_EQ(TVKZarnTester::cpuLoopsRunningForTesting(), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    tester.costCPUALot();  // on
    EXPECT_TRUE(tarvo_test::WaitUntil([] { return TVKZarnTester::cpuLoopsRunningForTesting() == 2; }));
    tester.costCPUALot();  // off: both loops end at their next check
    EXPECT_TRUE(tarvo_test::WaitUntil([] { return TVKZarnTester::cpuLoopsRunningForTesting() == 0; }));
  }
}

// The flag is shared by every caller: toggles racing from two threads are
// each applied once, so an even number of them leaves the loops off.
TEST(TesterCpuTest, RacingTogglesAreEachAppliedOnce) {
  TVKZarnTester tester;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&tester] {
      for (int i = 0; i < 5; ++i) tester.costCPUALot();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(tarvo_test::WaitUntil([] { return TVKZarnTester::cpuLoopsRunningForTesting() == 0; }));
  // One more toggle turns them on again: the flag was off.
  tester.costCPUALot();
  EXPECT_TRUE(tarvo_test::WaitUntil([] { return TVKZarnTester::cpuLoopsRunningForTesting() >= 2; }));
  tester.costCPUALot();
  EXPECT_TRUE(tarvo_test::WaitUntil([] { return TVKZarnTester::cpuLoopsRunningForTesting() == 0; }));
}

// Mass data below a private folder, with small sizes; every sleep moves the
// fake clock instead.
class TesterDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ::testing::TempDir() + "tester-disk-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    plat::SetFolderRootsForTesting(root_ + "/data", root_ + "/cache");
    TVKZarnTester::setSleepFunctionForTesting([this](double seconds) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        sleeps_.push_back(seconds);
      }
      clock_->Advance(seconds);
    });
  }
  void TearDown() override {
    TVKZarnTester::waitForMassDataForTesting();
    TVKZarnTester::setSleepFunctionForTesting(nullptr);
    TVKZarnTester::setMassDataSizesForTesting(0, 0, 0);
    plat::SetFolderRootsForTesting(std::nullopt, std::nullopt);
    (void)plat::file::RemoveAll(root_);  // best effort: a temporary folder
  }
  std::vector<double> Sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  static void ExpectZeroFile(const std::string& path, size_t size) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(static_cast<size_t>(st.st_size), size);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string text;
    ASSERT_TRUE(plat::file::ReadFile(path, size + 1, &text).ok());
    EXPECT_EQ(text, std::string(size, '\0'));
  }

  plat::ScopedFakeClock clock_;
  std::string root_;
  std::mutex mu_;
  std::vector<double> sleeps_;
};

TEST_F(TesterDiskTest, WriteMassDataWritesTwiceInItsFiveSecondsAndLeavesTheFile) {
  TVKZarnTester::setMassDataSizesForTesting(64 * 1024, 0, 0);
  TVKZarnTester tester;
  tester.writeMassData();
  TVKZarnTester::waitForMassDataForTesting();
  // Written at 0 s and 3 s; after the second 3 s sleep the window is over.
  EXPECT_EQ(Sleeps(), (std::vector<double>{3.0, 3.0}));
  const std::optional<std::string> folder = TVKZarnTester::massDataFolder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->rfind(root_ + "/data/", 0), 0u) << *folder;
  ExpectZeroFile(*folder + "/bigdata_0", 64 * 1024);
}

TEST_F(TesterDiskTest, ReadMassDataWritesItsFileFirstThenReadsEveryTwoSeconds) {
  TVKZarnTester::setMassDataSizesForTesting(0, 3 * 1024 * 1024 + 17, 1024 * 1024);
  TVKZarnTester tester;
  tester.readMassData();
  const std::optional<std::string> folder = TVKZarnTester::massDataFolder();
  ASSERT_TRUE(folder.has_value());
  // Written on the calling thread, before the reads begin.
  ExpectZeroFile(*folder + "/bigdata_1", 3 * 1024 * 1024 + 17);
  TVKZarnTester::waitForMassDataForTesting();
  // Reads at 0, 2 and 4 s; the sleep after the third ends the window.
  EXPECT_EQ(Sleeps(), (std::vector<double>{2.0, 2.0, 2.0}));
  ExpectZeroFile(*folder + "/bigdata_1", 3 * 1024 * 1024 + 17);  // left in place, unchanged
}

}  // namespace
