// tarvo::MainRunLoop: the host's view of the platform layer's main run loop.
#include "tarvo/main_run_loop.h"

#include <utility>

#include "Platform/runloop/main_thread.h"
#include "Platform/runloop/run_loop.h"

namespace tarvo {

// The run loop logs a call from the wrong thread and answers kWrongThread.
bool MainRunLoop::Run() { return plat::RunLoop::Main().Run() != plat::RunLoopResult::kWrongThread; }

bool MainRunLoop::RunFor(double seconds) {
  return plat::RunLoop::Main().RunFor(seconds) != plat::RunLoopResult::kWrongThread;
}

bool MainRunLoop::RunUntil(const std::function<bool()>& done, double timeout_seconds) {
  return plat::RunLoop::Main().RunUntil(done, timeout_seconds);
}

void MainRunLoop::Stop() { plat::RunLoop::Main().Stop(); }

void MainRunLoop::PerformOnMain(std::function<void()> task) {
  if (!task) return;
  plat::RunLoop::Main().PostTask(std::move(task));
}

bool MainRunLoop::IsMainThread() { return plat::IsMainThread(); }

bool MainRunLoop::IsRunning() { return plat::RunLoop::MainIsRunning(); }

}  // namespace tarvo
