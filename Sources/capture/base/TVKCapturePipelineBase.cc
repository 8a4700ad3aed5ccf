#include "capture/base/TVKCapturePipelineBase.h"

#include <algorithm>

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
  std::vector<StateListenerRef> listeners;
  {
    TVKLockGuard guard(*lock_);
    auto same = [&](const auto& d) { return d.get() == data.get(); };
    duplicate = std::any_of(datasInProcessing_.begin(), datasInProcessing_.end(), same);
    if (!duplicate) {
      datasInProcessing_.push_back(data);
      became_busy = datasInProcessing_.size() == 1;
      if (became_busy) listeners = pipelineStateChangedListeners_;
    }
  }
  if (duplicate) {
    TVKLogger::warn("[TVKCapturePipelineBase] <addProcessingData> already contains %p", data.get());
    return;
  }
  for (const auto& l : listeners) (*l)(TVK_PROCESS_BUSY);
}

void TVKCapturePipelineBase::removeProcessingData(const std::shared_ptr<const void>& data) {
  bool found = false;
  bool became_idle = false;
  std::vector<StateListenerRef> listeners;
  {
    TVKLockGuard guard(*lock_);
    auto it = std::find_if(datasInProcessing_.begin(), datasInProcessing_.end(),
                           [&](const auto& d) { return d.get() == data.get(); });
    found = it != datasInProcessing_.end();
    if (found) {
      datasInProcessing_.erase(it);
      became_idle = datasInProcessing_.empty();
      if (became_idle) listeners = pipelineStateChangedListeners_;
    }
  }
  if (!found) {
    TVKLogger::warn("[TVKCapturePipelineBase] <removeProcessingData> not contains %p", data.get());
    return;
  }
  for (const auto& l : listeners) (*l)(TVK_PROCESS_IDLE);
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
    pipelineStateChangedListeners_.push_back(ref);
  }
  return ref;
}

void TVKCapturePipelineBase::unregisterPipelineStateChanged(const StateListenerRef& listener) {
  TVKLockGuard guard(*lock_);
  auto& v = pipelineStateChangedListeners_;
  v.erase(std::remove(v.begin(), v.end(), listener), v.end());
}

void TVKCapturePipelineBase::notifyPipelineStateChanged(unsigned state) {
  std::vector<StateListenerRef> listeners;
  {
    TVKLockGuard guard(*lock_);
    listeners = pipelineStateChangedListeners_;
  }
  for (const auto& l : listeners) (*l)(state);
}
