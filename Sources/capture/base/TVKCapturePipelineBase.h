// TVKCapturePipelineBase turns what a capture service's hooks see into
// events, keeps the objects whose events are still open (in flight), and
// tells its listeners when that list turns from empty to non-empty (busy)
// and back (idle).
//
// Thread safety: every method may be called from any thread. The in-flight
// list and the listener list are guarded by the pipeline's lock; the busy
// and idle notices are decided under it (so each fires exactly once per
// transition) and delivered outside it, on the calling thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "capture/base/TVKIdentityMap.h"
#include "core/config/TVKConfigProtocol.h"
#include "core/utils/TVKLock.h"

class TVKOptions;
class TVKTelemetry;

class TVKCapturePipelineBase : public TVKConfigProtocol {
 public:
  using StateListener = std::function<void(unsigned state)>;
  using StateListenerRef = std::shared_ptr<const StateListener>;

  static std::shared_ptr<TVKCapturePipelineBase> pipeline(std::shared_ptr<TVKOptions> options,
                                                          std::shared_ptr<TVKTelemetry> otel) {
    return std::make_shared<TVKCapturePipelineBase>(std::move(options), std::move(otel));
  }

  TVKCapturePipelineBase(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);
  ~TVKCapturePipelineBase() override = default;

  // In-flight objects, compared by identity; the list keeps them alive.
  // Each call takes constant time, however many are in flight.
  virtual void addProcessingData(const std::shared_ptr<const void>& data);
  virtual void removeProcessingData(const std::shared_ptr<const void>& data);
  virtual bool isProcessingData();

  // A null listener is refused with a warning. Answers the registration,
  // which unregisterPipelineStateChanged() takes back.
  StateListenerRef registerPipelineStateChanged(StateListener listener);
  void unregisterPipelineStateChanged(const StateListenerRef& listener);
  void notifyPipelineStateChanged(unsigned state);

  virtual void onInstalled() { enabled_.store(true); }
  virtual void onUninstall() { enabled_.store(false); }
  bool enabled() const { return enabled_.load(); }

  void onConfigChanged(const std::shared_ptr<const TVKRemoteConfig>&) override {}

  const std::shared_ptr<TVKOptions>& options() const { return options_; }
  const std::shared_ptr<TVKTelemetry>& otel() const { return otel_; }

 private:
  // Constant after construction.
  const std::shared_ptr<TVKOptions> options_;
  const std::shared_ptr<TVKTelemetry> otel_;

  std::atomic<bool> enabled_{false};
  const std::shared_ptr<TVKLock> lock_;
  TVKIdentityMap<std::shared_ptr<const void>> datasInProcessing_ GUARDED_BY(*lock_);
  // Replaced (never changed in place) when a listener comes or goes, so a
  // notice takes the list without copying it.
  std::shared_ptr<const std::vector<StateListenerRef>> pipelineStateChangedListeners_ GUARDED_BY(*lock_);
};
