/*
 * Wraps a serial plat::DispatchQueue whose pointer sits behind a mutex, so setQueue can replace it
 * while other threads submit work. The instance methods take a snapshot of the pointer and
 * silently drop the block when it is null. The static main-queue helpers run the block inline when
 * they are already on the main thread, which avoids waiting on the main queue from itself.
 */
#include "core/utils/TVKDispatchQueue.h"

#include <cmath>

#include "Platform/dispatch/semaphore.h"
#include "Platform/runloop/main_thread.h"

TVKDispatchQueue::TVKDispatchQueue() : TVKDispatchQueue(kDefaultLabel, TVKQueueAttributes{}) {}

TVKDispatchQueue::TVKDispatchQueue(const char* name, TVKQueueAttributes attributes)
    : queue_(plat::CreateSerialQueue(name ? name : "", attributes.qos)) {}

std::shared_ptr<plat::DispatchQueue> TVKDispatchQueue::queue() const {
  // Hands out a copy of the shared pointer, so a caller keeps its queue alive even if setQueue
  // swaps it right after.
  plat::MutexLock lock(mu_);
  return queue_;
}

void TVKDispatchQueue::setQueue(std::shared_ptr<plat::DispatchQueue> queue) {
  plat::MutexLock lock(mu_);
  queue_ = std::move(queue);
}

void TVKDispatchQueue::dispatchAsyncWithBlock(plat::DispatchBlock block) {
  if (auto q = queue()) q->Async(std::move(block));
}

void TVKDispatchQueue::dispatchSync(const plat::DispatchBlock& block) {
  if (auto q = queue()) q->Sync(block);
}

void TVKDispatchQueue::dispatchAsyncOnMainQueue(plat::DispatchBlock block) {
  if (!block) return;
  // Running inline means the block runs before this call returns, not after work already queued on
  // the main queue.
  if (plat::IsMainThread()) {
    block();
  } else {
    plat::MainQueue()->Async(std::move(block));
  }
}

void TVKDispatchQueue::dispatchSyncOnMainQueue(const plat::DispatchBlock& block) {
  if (!block) return;
  if (plat::IsMainThread()) {
    block();
  } else {
    plat::MainQueue()->Sync(block);
  }
}

bool TVKDispatchQueue::dispatchSyncOnMainQueue(plat::DispatchBlock block, double timeout) {
  if (!block) return true;
  if (plat::IsMainThread()) {
    block();
    return true;
  }
  // Shared with the main-queue block, which may run after this call returned.
  auto done = std::make_shared<plat::DispatchSemaphore>(0);
  // The lambda owns the block and holds a reference to the semaphore, so a late run after a
  // timeout still has both.
  plat::MainQueue()->Async([block = std::move(block), done] {
    block();
    done->Signal();
  });
  // A NaN or negative timeout becomes 0, which only checks whether the block has already finished.
  double wait = std::isnan(timeout) || timeout < 0 ? 0 : timeout;
  return done->Wait(wait);
}

void TVKDispatchQueue::dispatchAfter(double seconds, plat::DispatchBlock block) {
  if (auto q = queue()) q->After(seconds, std::move(block));
}

void TVKDispatchQueue::dispatchCancel(const TVKDispatchBlock& block) { block.Cancel(); }

TVKDispatchBlock TVKDispatchQueue::createDispatchBlock(plat::DispatchBlock block) {
  return TVKDispatchBlock(std::move(block));
}

void TVKDispatchQueue::dispatchOnce(TVKOnceToken* token, const plat::DispatchBlock& block) {
  plat::DispatchOnce(token, block);
}
