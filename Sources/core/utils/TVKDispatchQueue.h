// TVKDispatchQueue wraps one serial dispatch queue (the agent's work queues
// are these) and offers main-queue helpers that never block the main thread
// on itself: on the main thread they run the block at once, inline.
//
// Blocks are plain callables; a block that should be cancellable is made
// with createDispatchBlock() and can be passed wherever a block goes.
//
// Thread safety: every method may be called from any thread. dispatchSync()
// must not be called from a block running on the same queue (the platform
// layer detects it, logs and runs the block inline instead of deadlocking).
#pragma once

#include <memory>
#include <mutex>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/dispatch/once.h"
#include "Platform/foundation/mutex.h"

using TVKDispatchBlock = plat::DispatchWorkItem;
using TVKOnceToken = plat::OnceToken;

// The attributes a queue is made with: serial, with a quality of service and
// a relative priority (recorded; Linux gives no unprivileged equivalent).
struct TVKQueueAttributes {
  plat::QoS qos = plat::QoS::kUnspecified;
  int relativePriority = 0;
};

class TVKDispatchQueue {
 public:
  static constexpr const char* kDefaultLabel = "com.tarvo.rum";

  // A serial queue labelled "com.tarvo.rum" of unspecified quality of service.
  TVKDispatchQueue();
  // A serial queue with `name` (null: an empty label) and `attributes`.
  TVKDispatchQueue(const char* name, TVKQueueAttributes attributes);

  // Runs `block` later on the queue.
  void dispatchAsyncWithBlock(plat::DispatchBlock block);
  // Runs `block` on the calling thread under the queue's exclusion, after
  // everything submitted before it.
  void dispatchSync(const plat::DispatchBlock& block);
  // On the main thread: runs `block` at once; elsewhere: submits it to the
  // main queue.
  static void dispatchAsyncOnMainQueue(plat::DispatchBlock block);
  // On the main thread: runs `block` at once; elsewhere: runs it on the main
  // queue and waits for it.
  static void dispatchSyncOnMainQueue(const plat::DispatchBlock& block);
  // On the main thread: runs `block` at once and answers true. Elsewhere:
  // submits it to the main queue and waits at most `timeout` seconds
  // (installed clock) for it to finish; answers false when it did not finish
  // in time (it still runs later).
  static bool dispatchSyncOnMainQueue(plat::DispatchBlock block, double timeout);
  // Runs `block` on the queue `seconds` from now.
  void dispatchAfter(double seconds, plat::DispatchBlock block);
  // Cancels a block made by createDispatchBlock(): if it has not started, it
  // will do nothing when its time comes.
  static void dispatchCancel(const TVKDispatchBlock& block);
  static TVKDispatchBlock createDispatchBlock(plat::DispatchBlock block);
  // Runs `block` once per token, unless the token already shows completion.
  static void dispatchOnce(TVKOnceToken* token, const plat::DispatchBlock& block);

  std::shared_ptr<plat::DispatchQueue> queue() const;
  void setQueue(std::shared_ptr<plat::DispatchQueue> queue);

 private:
  mutable plat::Mutex mu_;
  std::shared_ptr<plat::DispatchQueue> queue_ GUARDED_BY(mu_);
};
