// The host's main run loop. The main thread is the thread that runs this
// loop: the process's initial thread (the one that runs main()). The agent
// starts there, posts its lifecycle notifications there and runs the work of
// its main queue there, so a host starts the agent on that thread and then
// keeps the loop running (or runs it regularly, as its own event loop allows).
//
//   TarvoRUMSDK::start("collector.example.com", "my-workspace", "my-service");
//   tarvo::MainRunLoop::Run();  // until tarvo::MainRunLoop::Stop()
//
// Thread safety: PerformOnMain(), Stop(), IsMainThread() and IsRunning() may
// be called from any thread. Run(), RunFor() and RunUntil() only on the main
// thread: elsewhere they log one line, do nothing and answer false. A run may
// be nested inside a task of an outer run.
#pragma once

#include <functional>

#include "tarvo/export.h"

namespace tarvo {

class TARVO_EXPORT MainRunLoop {
 public:
  // Runs until Stop(). Answers false when called off the main thread.
  static bool Run();
  // Runs for `seconds` of real time (0: one pass that does not wait), or
  // until Stop(). Answers false when called off the main thread.
  static bool RunFor(double seconds);
  // Runs until `done()` answers true (checked before the first pass, after
  // every pass and at least every 10 ms while the loop waits), Stop() or
  // `timeout_seconds` of real time. Answers done(), false off the main thread.
  static bool RunUntil(const std::function<bool()>& done, double timeout_seconds);
  // Ends the innermost run after its current pass; when no run is in
  // progress, the next run ends after its first pass.
  static void Stop();
  // Queues `task` to run on the main thread in a later pass of the loop,
  // also when called on the main thread; tasks run in the order queued.
  static void PerformOnMain(std::function<void()> task);
  // Whether the calling thread is the main thread.
  static bool IsMainThread();
  // Whether the main thread is inside a run right now.
  static bool IsRunning();
};

}  // namespace tarvo
