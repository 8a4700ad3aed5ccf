/*
 * Tracks the objects a pipeline has in flight and tells listeners when it turns busy or idle.
 * Adding and removing update the identity map under the lock and decide there whether the count
 * crossed zero. The listeners are then called outside the lock, from a snapshot of the listener
 * vector. Registering or unregistering a listener swaps in a new vector rather than editing the
 * old one.
 */
#include "capture/base/TVKCapturePipelineBase.h"

#include <algorithm>
#include <utility>

#include "capture/base/TVKCaptureProtocols.h"
#include "core/utils/TVKLogger.h"

TVKCapturePipelineBase::TVKCapturePipelineBase(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel)
    : options_(std::move(options)), otel_(std::move(otel)), lock_(TVKLock::newLock()) {}

void TVKCapturePipelineBase::addProcessingData(const std::shared_ptr<const void>& data) {
  if (!data) {
    TVKLogger::warn("[TVKCapturePipelineBase] <addProcessingData> data shoud not be nil");
    return;
  }
  bool became_busy = false;
  bool duplicate = false;
  std::shared_ptr<const std::vector<StateListenerRef>> listeners;
  {
    TVKLockGuard guard(*lock_);
    // insert answers false when this address is already present. The map holds a shared_ptr, so
    // the object stays alive while it is in flight.
    duplicate = !datasInProcessing_.insert(data.get(), data);
    if (!duplicate) {
      // A size of exactly 1 after a successful insert means the count went from 0 to 1. A second
      // add gives 2 and sends no notice.
      became_busy = datasInProcessing_.size() == 1;
      if (became_busy) listeners = pipelineStateChangedListeners_;
    }
  }
  if (duplicate) {
    TVKLogger::warn("[TVKCapturePipelineBase] <addProcessingData> already contains %p", data.get());
    return;
  }
  if (listeners) {
    for (const auto& l : *listeners) (*l)(TVK_PROCESS_BUSY);
  }
}

void TVKCapturePipelineBase::removeProcessingData(const std::shared_ptr<const void>& data) {
  bool found = false;
  bool became_idle = false;
  std::shared_ptr<const std::vector<StateListenerRef>> listeners;
  // Being declared before the guard, `removed` is destroyed after the guard unlocks. Any
  // destructor that dropping the last owner triggers therefore runs without the lock held.
  std::shared_ptr<const void> removed;  // released after the lock
  {
    TVKLockGuard guard(*lock_);
    found = datasInProcessing_.erase(data.get(), &removed);
    if (found) {
      // Empty after a found erase means the count went from 1 to 0, so idle fires once per drain.
      became_idle = datasInProcessing_.empty();
      if (became_idle) listeners = pipelineStateChangedListeners_;
    }
  }
  if (!found) {
    TVKLogger::warn("[TVKCapturePipelineBase] <removeProcessingData> not contains %p", data.get());
    return;
  }
  // The listeners come from the snapshot taken under the lock. A listener unregistered after that
  // snapshot can still receive this notice.
  if (listeners) {
    for (const auto& l : *listeners) (*l)(TVK_PROCESS_IDLE);
  }
}

bool TVKCapturePipelineBase::isProcessingData() {
  bool busy;
  {
    TVKLockGuard guard(*lock_);
    busy = !datasInProcessing_.empty();
  }
  if (!busy) TVKLogger::info("[TVKCapturePipelineBase] <isProcessingData> not in processing");
  return busy;
}

TVKCapturePipelineBase::StateListenerRef TVKCapturePipelineBase::registerPipelineStateChanged(StateListener listener) {
  if (!listener) {
    TVKLogger::warn("[TVKCapturePipelineBase] <registerPipelineStateChanged> stateChanged should not be nil");
    return nullptr;
  }
  auto ref = std::make_shared<const StateListener>(std::move(listener));
  {
    TVKLockGuard guard(*lock_);
    // The vector is copied, appended to and swapped in whole. Snapshots that notifiers already
    // hold never change underneath them.
    auto next = pipelineStateChangedListeners_
                    ? std::make_shared<std::vector<StateListenerRef>>(*pipelineStateChangedListeners_)
                    : std::make_shared<std::vector<StateListenerRef>>();
    next->push_back(ref);
    pipelineStateChangedListeners_ = std::move(next);
  }
  return ref;
}

void TVKCapturePipelineBase::unregisterPipelineStateChanged(const StateListenerRef& listener) {
  std::shared_ptr<const std::vector<StateListenerRef>> previous;  // released after the lock
  TVKLockGuard guard(*lock_);
  if (!pipelineStateChangedListeners_) return;
  auto next = std::make_shared<std::vector<StateListenerRef>>(*pipelineStateChangedListeners_);
  // Every entry equal to this reference is removed, compared by pointer. An unknown reference
  // leaves the contents unchanged, but a new vector is still swapped in.
  next->erase(std::remove(next->begin(), next->end(), listener), next->end());
  // The old vector is parked in `previous` so that it is freed only after the guard releases the
  // lock.
  previous = std::exchange(pipelineStateChangedListeners_, std::move(next));
}

void TVKCapturePipelineBase::notifyPipelineStateChanged(unsigned state) {
  std::shared_ptr<const std::vector<StateListenerRef>> listeners;
  {
    TVKLockGuard guard(*lock_);
    listeners = pipelineStateChangedListeners_;
  }
  if (!listeners) return;
  // Nothing here checks for a transition: any state is delivered as given, on the caller's thread.
  for (const auto& l : *listeners) (*l)(state);
}
