// URL-connection capture. TVKCaptureURLConnectionService (capture name
// "CaptureURLConnection", collector "network") replaces the URLConnection
// runtime class's initialisers, start and cancel (once per class), its class
// constructor and synchronous and asynchronous sends (once per process),
// and the five data callbacks of every delegate class it meets (capture
// runs before the host's code). A connection made without delegate gets a
// TVKURLConnectionDataDelegate; a delegate of the class named
// "H5NSURLConnectionProxy" is left alone.
//
// A request is tracked by its connection object (the sends by an object
// standing for the call), never by the request's value, so a request that
// changes on the way is still the same entry. A cancelled connection ends
// its event with the cancelled error. No trace headers are put on
// connection requests.
//
// Thread safety: as URL-session capture; the callbacks of one connection
// arrive one after another.
#pragma once

#include <memory>
#include <optional>

#include "Platform/net/url_connection.h"
#include "capture/base/TVKCaptureBase.h"
#include "capture/network/TVKCaptureResourcePipeline.h"

inline constexpr const char kTVKCaptureURLConnectionName[] = "CaptureURLConnection";

class TVKCaptureURLConnectionPipeline : public TVKCapturePipelineBase {
 public:
  static std::shared_ptr<TVKCaptureURLConnectionPipeline> pipeline(std::shared_ptr<TVKOptions> options,
                                                                   std::shared_ptr<TVKTelemetry> otel);
  TVKCaptureURLConnectionPipeline(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);

  const std::shared_ptr<TVKCaptureResourcePipeline>& handler() const { return handler_; }
  void onInstalled() override { handler_->onInstalled(); }
  void onUninstall() override { handler_->onUninstall(); }
  bool isProcessingData() override { return handler_->isProcessingData(); }

  // Starts capture of `connection` unless it was started already.
  void onStart(const char* operation, const std::shared_ptr<plat::Object>& connection,
               const std::optional<plat::URLRequest>& request);
  void onCancel(const std::shared_ptr<plat::URLConnection>& connection);
  void onDidReceiveResponse(const std::shared_ptr<plat::URLConnection>& connection,
                            const plat::HTTPURLResponse& response);
  void onDidReceiveData(const plat::URLConnection& connection, const plat::Data& data);
  void onDidFinishLoading(const std::shared_ptr<plat::URLConnection>& connection);
  void onDidFailWithError(const std::shared_ptr<plat::URLConnection>& connection, const plat::NetError& error);
  void onDidSendBodyData(const plat::URLConnection& connection, int64_t totalBytesWritten);

 private:
  const std::shared_ptr<TVKCaptureResourcePipeline> handler_;
};

class TVKURLConnectionDataDelegate : public plat::URLConnectionDataDelegate {
  PLAT_OBJECT(TVKURLConnectionDataDelegate)
  explicit TVKURLConnectionDataDelegate(std::shared_ptr<TVKCaptureURLConnectionPipeline> pipeline)
      : pipeline_(std::move(pipeline)) {}
  static std::shared_ptr<TVKURLConnectionDataDelegate> delegateWithPipeline(
      std::shared_ptr<TVKCaptureURLConnectionPipeline> pipeline) {
    return std::make_shared<TVKURLConnectionDataDelegate>(std::move(pipeline));
  }
  const std::shared_ptr<TVKCaptureURLConnectionPipeline>& pipeline() const { return pipeline_; }

 private:
  const std::shared_ptr<TVKCaptureURLConnectionPipeline> pipeline_;
};

class TVKCaptureURLConnectionService : public TVKCaptureBase {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  TVKCaptureURLConnectionService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);

  std::string captureName() const override { return kTVKCaptureURLConnectionName; }
  TVKOptionalString captureType() const override { return "network"; }

  void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) override;
  void onUninstall(const std::shared_ptr<const TVKModuleConfig>& module) override;

  std::shared_ptr<TVKCaptureURLConnectionPipeline> connectionPipeline() const;
  // The delegate a connection gets (see the top of this file).
  static std::shared_ptr<plat::Object> hookConnectionDataDelegate(
      const std::shared_ptr<plat::Object>& delegate, const std::shared_ptr<TVKCaptureURLConnectionPipeline>& pipeline);
  static std::shared_ptr<TVKCaptureURLConnectionPipeline> currentPipeline();
};
