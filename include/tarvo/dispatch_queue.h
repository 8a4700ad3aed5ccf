// Dispatch queues: the main queue (its blocks run on the main thread, in the
// passes of tarvo/main_run_loop.h's loop), the global concurrent queues and
// serial queues of a host's own. A host hands one to a URL session as its
// delegate queue:
//
//   auto queue = tarvo::plat::CreateSerialQueue("com.example.network");
//   auto session = tarvo::plat::URLSession::sessionWithConfiguration(
//       config, delegate, [queue](std::function<void()> f) { queue->Async(std::move(f)); });
//
// and the crash-block plugin runs its report steps on one of its own
// (TVKZarnCrashBlockMonitorPlugin::pluginReportQueue()). Namespace
// tarvo::plat; tarvo/platform/dispatch/dispatch_queue.h documents each call.
//
// Threads: every call may be made from any thread. Ownership: queues are
// shared objects; a serial queue's thread ends when its last reference goes,
// after its queued blocks have run; the main and global queues are never
// destroyed. Errors: a block that throws is not caught (an uncaught
// exception ends the process, where the crash reporter sees it).
#pragma once

#include "tarvo/platform/dispatch/dispatch_queue.h"
