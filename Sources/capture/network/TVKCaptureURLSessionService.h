// URL-session capture. TVKCaptureURLSessionService (capture name
// "CaptureURLSession", collector "network") replaces, on the URLSession
// runtime class, the seventeen task factories (each new task is handed to
// the resource pipeline before the host gets it; a host completion handler
// is passed on as it is, and the layer's end notice that follows the
// handler completes the task's event, so capture runs after the handler) and the class method
// "sessionWithConfiguration:delegate:delegateQueue:" (a session made
// without delegate gets a TVKURLSessionDelegate; a host delegate has its
// data, metrics, download and completion callbacks replaced on its class,
// so capture runs before the host's code).
//
// The replacements are made once per process (the factories and delegate
// callbacks once per class, the constructor once) and stay; they report to
// the URL-session pipeline installed last, whose resource pipeline opens
// events only while the service is installed and completes those in
// flight after an uninstall.
//
// Thread safety: install and uninstall on any thread (serialised by the
// method-replacement lock); the hooks run on the host's threads and the
// sessions' delegate queues.
#pragma once

#include <memory>
#include <optional>

#include "Platform/net/url_session.h"
#include "capture/base/TVKCaptureBase.h"
#include "capture/network/TVKCaptureResourcePipeline.h"

inline constexpr const char kTVKCaptureURLSessionName[] = "CaptureURLSession";

class TVKCaptureURLSessionPipeline : public TVKCapturePipelineBase {
 public:
  static std::shared_ptr<TVKCaptureURLSessionPipeline> pipeline(std::shared_ptr<TVKOptions> options,
                                                                std::shared_ptr<TVKTelemetry> otel);
  TVKCaptureURLSessionPipeline(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);

  const std::shared_ptr<TVKCaptureResourcePipeline>& resourcePipeline() const { return resource_pipeline_; }

  void onInstalled() override;
  void onUninstall() override;
  bool isProcessingData() override;

  // A factory made `task` (after the replaced factory ran).
  void onTaskCreated(const char* operation, const void* session, const std::shared_ptr<plat::URLSessionTask>& task);
  // The layer's notice that `task` ended (after its completion handler or
  // delegate): completes the event of a task capture still follows.
  void onTaskEnded(const std::shared_ptr<plat::URLSessionTask>& task, const std::optional<plat::NetError>& error);
  // Delegate callbacks.
  void onDataTaskDidReceiveData(const void* session, const plat::URLSessionTask* task, const plat::Data& data);
  void onTaskDidCompleteWithError(const void* session, const std::shared_ptr<plat::URLSessionTask>& task,
                                  const std::optional<plat::NetError>& error);
  void onTaskDidFinishCollectingMetrics(const void* session, const std::shared_ptr<plat::URLSessionTask>& task,
                                        const plat::URLSessionTaskMetrics* metrics);
  void onDownloadTaskDidFinishDownloadingToURL(const void* session, const plat::URLSessionTask* task);

 private:
  const std::shared_ptr<TVKCaptureResourcePipeline> resource_pipeline_;
};

// The delegate given to sessions made without one; reports to the pipeline
// it was made for.
class TVKURLSessionDelegate : public plat::URLSessionDelegate {
  PLAT_OBJECT(TVKURLSessionDelegate)
  explicit TVKURLSessionDelegate(std::shared_ptr<TVKCaptureURLSessionPipeline> handler)
      : captureHandler_(std::move(handler)) {}
  static std::shared_ptr<TVKURLSessionDelegate> delegateWithHandler(
      std::shared_ptr<TVKCaptureURLSessionPipeline> handler) {
    return std::make_shared<TVKURLSessionDelegate>(std::move(handler));
  }
  const std::shared_ptr<TVKCaptureURLSessionPipeline>& captureHandler() const { return captureHandler_; }

 private:
  const std::shared_ptr<TVKCaptureURLSessionPipeline> captureHandler_;
};

class TVKCaptureURLSessionService : public TVKCaptureBase {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  TVKCaptureURLSessionService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);

  std::string captureName() const override { return kTVKCaptureURLSessionName; }
  TVKOptionalString captureType() const override { return "network"; }

  void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) override;
  void onUninstall(const std::shared_ptr<const TVKModuleConfig>& module) override;

  std::shared_ptr<TVKCaptureURLSessionPipeline> sessionPipeline() const;

  // The delegate a new session gets: `delegate` itself (its class hooked
  // unless it is a TVKURLSessionDelegate), or a TVKURLSessionDelegate for
  // `pipeline` when there is none.
  static std::shared_ptr<plat::Object> hookSessionDelegate(
      const std::shared_ptr<plat::Object>& delegate, const std::shared_ptr<TVKCaptureURLSessionPipeline>& pipeline);

  // The pipeline the process-wide replacements report to (the one of the
  // service installed last), or null.
  static std::shared_ptr<TVKCaptureURLSessionPipeline> currentPipeline();
};
