// A test aid for hosts: each operation provokes one thing so that the crash
// reporter, the lag monitor and the CPU accounting can be watched reacting
// end to end. Never call it in a shipped program.
//
// Crashes (each ends the process):
//   notFoundSelectorCrash    unrecognised selector, uncaught: SIGABRT
//   wrongFormatCrash         an integer formatted as an object: SIGSEGV
//   deadSignalCrash          the bus-error signal: SIGBUS
//   nsexceptionCrash, cppexceptionCrash, cppToNsExceptionCrash,
//   childNsexceptionCrash    uncaught exceptions: SIGABRT
//   overflowCrash            stack overflow: SIGSEGV
//   generateMainThreadBlockToBeKilledLog
//                            blocks the main thread for good while another
//                            thread executes an illegal instruction: SIGILL
//                            (needs the main run loop running)
// Load:
//   generateMainThreadLagLog a 5 s busy stall of the main thread (main run loop);
//                            the lag monitor checks from 5 s after start on,
//                            so call it no earlier
//   testSpecialSceneOfLag    two repeating 2 s timers on the calling thread's
//                            run loop: one logs and queues a 1 s sleep on
//                            the main thread, the other sleeps 1 s itself
//   costCPUALot              switches two spinning background loops on, or
//                            off again
//   writeMassData            for 5 s, writes 250 MiB to "bigdata_0" every 3 s
//   readMassData             writes the 1000 MiB file "bigdata_1", then for
//                            5 s reads 500 MiB of it every 2 s
// The files go to the application-support folder and are left in place.
//
// Thread safety: any thread; the timers belong to the calling thread's run
// loop and stop firing once the tester is destroyed.
#pragma once

#include <memory>

#include "tarvo/export.h"

namespace tarvo {

class TARVO_EXPORT TVKZarnTester {
 public:
  TVKZarnTester();
  ~TVKZarnTester();
  TVKZarnTester(const TVKZarnTester&) = delete;
  TVKZarnTester& operator=(const TVKZarnTester&) = delete;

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
  void testSpecialSceneOfLag();
  void costCPUALot();
  void writeMassData();
  void readMassData();

 private:
  struct TARVO_HIDDEN Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo
