// TVKZarnTester is a test aid a host application calls to watch the crash
// reporter, the lag monitor and the CPU accounting react end to end. Each
// operation provokes exactly one thing; the crash operations end the
// process. Nothing in the library calls it.
//
// How each crash ends the process on Linux:
//   notFoundSelectorCrash     the tester sends itself "forceToCloseXxxx",
//                             which it does not implement; the unrecognised
//                             selector raises an exception nobody catches:
//                             std::terminate, SIGABRT
//   wrongFormatCrash          formats the integer 1 as an object: reading
//                             through the invalid pointer, SIGSEGV
//   deadSignalCrash           raises the bus-error signal, SIGBUS
//   nsexceptionCrash, cppexceptionCrash, cppToNsExceptionCrash,
//   childNsexceptionCrash     uncaught exceptions: SIGABRT
//   overflowCrash             unbounded recursion: SIGSEGV on the guard page
//   generateMainThreadBlockToBeKilledLog
//                             main thread blocked for good while a global
//                             queue executes an illegal instruction: SIGILL
// The other operations stall the main thread for 5 s, toggle CPU load on
// two global-queue blocks, or write and read large files ("bigdata_0",
// "bigdata_1") in the application-support folder, which stands for the
// user's Library folder here. Timings read plat::GetClock(); the sleeps and
// the file sizes can be replaced by tests.
//
// Thread safety: the operations may be called from any thread (the timer
// operation schedules on the calling thread's run loop). The CPU flag is
// atomic; the timer references are guarded.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/value.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/runtime/runtime.h"

// The standard-library exception of cppexceptionCrash.
class MyException : public std::exception {
 public:
  const char* what() const noexcept override { return "Something bad happened..."; }
};

// The platform's exception: a name, a reason and optional user information.
class TVKZarnTesterException : public std::exception {
 public:
  TVKZarnTesterException(std::string name, std::string reason, plat::Value userInfo = plat::Value())
      : name_(std::move(name)), reason_(std::move(reason)), user_info_(std::move(userInfo)) {}
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const plat::Value& userInfo() const { return user_info_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
  plat::Value user_info_;
};

// A subclass of the platform's exception without members of its own.
class ForceCrashException : public TVKZarnTesterException {
 public:
  using TVKZarnTesterException::TVKZarnTesterException;
};

class TVKZarnTester : public plat::Object {
  PLAT_OBJECT(TVKZarnTester)
  explicit TVKZarnTester(plat::Class* cls = nullptr) : plat::Object(cls) {}

  [[noreturn]] void notFoundSelectorCrash();
  [[noreturn]] void wrongFormatCrash();
  [[noreturn]] void deadSignalCrash();
  [[noreturn]] void nsexceptionCrash();
  [[noreturn]] void cppexceptionCrash();
  [[noreturn]] void cppToNsExceptionCrash();
  [[noreturn]] void childNsexceptionCrash();
  [[noreturn]] void overflowCrash();
  void generateMainThreadLagLog();
  void generateMainThreadBlockToBeKilledLog();
  // Two repeating 2.0 s timers on the calling thread's run loop (default
  // mode) that send runloop1Selector / runloop2Selector to the tester.
  void testSpecialSceneOfLag();
  void runloop1Selector();
  void runloop2Selector();
  void costCPUALot();
  void writeMassData();
  void readMassData();
  // The recursion of overflowCrash.
  void foo();
  void fooo(char* callerText);

  std::shared_ptr<plat::RunLoopTimer> runloopTimer() const;
  void setRunloopTimer(std::shared_ptr<plat::RunLoopTimer> timer);
  std::shared_ptr<plat::RunLoopTimer> runloop2Timer() const;
  void setRunloop2Timer(std::shared_ptr<plat::RunLoopTimer> timer);

  // The folder of the "bigdata_%d" files; nullopt when it cannot be made.
  static std::optional<std::string> massDataFolder();

  // --- tests ---
  // Replaces every sleep of the operations (seconds); null restores real
  // sleeping.
  using SleepFunction = std::function<void(double seconds)>;
  static void setSleepFunctionForTesting(SleepFunction sleep);
  // Replaces the sizes of writeMassData's buffer, readMassData's file and
  // its read buffer; zeros restore 250 MiB, 1000 MiB and 500 MiB.
  static void setMassDataSizesForTesting(size_t writeBytes, size_t readFileBytes, size_t readBufferBytes);
  // Blocks until no writeMassData / readMassData loop is running.
  static void waitForMassDataForTesting();
  // How many costCPUALot loops are spinning, and whether the 5 s main-thread
  // stall is in progress.
  static int cpuLoopsRunningForTesting();
  static bool mainThreadLagRunningForTesting();

 private:
  mutable plat::Mutex mu_;
  std::shared_ptr<plat::RunLoopTimer> runloopTimer_ GUARDED_BY(mu_);
  std::shared_ptr<plat::RunLoopTimer> runloop2Timer_ GUARDED_BY(mu_);
};
