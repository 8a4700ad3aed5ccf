// TVKCaptureResourcePipeline turns one network request into one "resource"
// event. The URL-session service's hooks call it when a task is made, when
// data and timing metrics arrive and when the task completes. At start it
// skips the agent's own traffic (configuration pulls and uploads, to the
// endpoint host or to the upload address's host), opens the event (not yet
// ended), keeps a TVKResourceModel and the event in a mark for the task,
// may put trace headers into the task's current request when a
// tracing rule matches the host, and adds the task to the in-flight list.
// The metrics fill in the record only; at completion the phases they told
// and the outcome go onto the event, which ends through the hub.
//
// It also records requests a cross-platform host layer measured itself
// (flutterReportResource, the facade's relay).
//
// Thread safety: start runs on the thread that makes the task, before the
// host can resume it; metrics and completion on the session's delegate
// queue, one after another. The in-flight list is guarded by the base and
// the table of marks by a lock of its own; the record in a mark needs none
// (it is filled before the task is handed out, and written and read by
// callbacks that follow in order).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/net/url_session.h"
#include "capture/base/TVKCapturePipelineBase.h"
#include "capture/network/TVKResourceModel.h"
#include "core/event/TVKEventKeys.h"
#include "core/utils/TVKTypes.h"

class VynEvent;
struct TVKResourceMark;
struct TVKTraceProtocols;

// What capture keeps for a request it follows (the TVKResourceModel, the
// open event and the pipeline that started it) is one mark in a table of the
// process, found by the identity of the task or connection. Finished marks
// are reused, so following a request allocates nothing beyond its event.

class TVKCaptureResourcePipeline : public TVKCapturePipelineBase {
 public:
  // The pipeline made last (null before the first).
  static std::shared_ptr<TVKCaptureResourcePipeline> shared();
  static std::shared_ptr<TVKCaptureResourcePipeline> pipeline(std::shared_ptr<TVKOptions> options,
                                                              std::shared_ptr<TVKTelemetry> otel);
  TVKCaptureResourcePipeline(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);

  // ---- URL-session tasks ----
  void onStartWithTask(const std::shared_ptr<plat::URLSessionTask>& task);
  // Logs only.
  void onReceivedData(const std::optional<plat::Data>& data, const plat::URLSessionTask* task);
  void onReceivedMetrics(const plat::URLSessionTaskMetrics* metrics, const std::shared_ptr<plat::URLSessionTask>& task);
  void onCompleteWithTask(const std::shared_ptr<plat::URLSessionTask>& task, const std::optional<plat::NetError>& error);
  // The same for a notice that comes for every task (the layer's end
  // notice): a task capture does not follow, or no longer follows, is passed
  // over without a log line. Answers whether an event was completed.
  bool completeTrackedTask(const std::shared_ptr<plat::URLSessionTask>& task,
                           const std::optional<plat::NetError>& error);
  // Drops the marks and the in-flight entry without ending the event.
  void onCancel(const std::shared_ptr<plat::URLSessionTask>& task);

  // ---- URL connections, keyed by the connection object (or, for the
  // synchronous and asynchronous sends, an object standing for the call) ----
  void onStartWithRequest(const std::shared_ptr<plat::Object>& connection, const plat::URLRequest& request);
  // Only checks that the connection has a record.
  void onReceivedRequestSize(uint64_t size, const plat::Object& connection);
  void onReceivedResponseSize(uint64_t size, const plat::Object& connection);
  void onCompleteWithRequest(const std::shared_ptr<plat::Object>& connection,
                             const std::optional<plat::HTTPURLResponse>& response,
                             const std::optional<plat::NetError>& error);

  // ---- Shared ----
  // The request is `request`, else the task's current request.
  bool shouldSkipTrack(const plat::URLSessionTask* task, const std::optional<plat::URLRequest>& request);
  // `sendable`, when not null, is `request` itself, a copy the caller owns:
  // the trace headers are added to it and it is moved into the task (no
  // second copy).
  std::shared_ptr<VynEvent> recordResourceStartEvent(const TVKResourceModel& model, const plat::URLRequest& request,
                                                     plat::URLSessionTask* task,
                                                     plat::URLRequest* sendable = nullptr);
  void recordResourceEventEvent(const std::shared_ptr<VynEvent>& event, TVKResourceModel& model,
                                const std::optional<plat::HTTPURLResponse>& response,
                                const std::optional<plat::NetError>& error);

  static std::shared_ptr<VynEvent> getAssociatedSpanForTest(const plat::Object& object);
  static std::shared_ptr<TVKResourceModel> getAssociatedModelForTest(const plat::Object& object);

  // The relay of a request the host measured itself.
  static void flutterReportResource(const TVKOptionalString& url, const TVKOptionalString& method,
                                    int64_t connectTime, int64_t responseTime, const TVKOptionalString& type,
                                    int64_t responseDataSize, int64_t errorCode,
                                    const TVKOptionalString& errorMessage,
                                    const std::optional<std::map<std::string, std::string>>& requestHeaders,
                                    const std::optional<std::map<std::string, std::string>>& responseHeaders);

 private:
  // Completes the event of `task` (in the pipeline that started it);
  // answers whether there was one. `quiet_when_untracked`: no log line when
  // there is none.
  bool CompleteTask(const std::shared_ptr<plat::URLSessionTask>& task, const std::optional<plat::NetError>& error,
                    bool quiet_when_untracked);
  // Fills in `mark`, the place claimed for `object`, opens its event,
  // publishes the mark and adds `object` to the in-flight list. Answers the
  // event, or null (the mark given up) when none was opened. `sendable`,
  // when not null, is `request` itself, a copy the caller owns: the trace
  // headers are added to it and it is moved into the task (no second copy).
  const VynEvent* StartTracking(std::shared_ptr<TVKResourceMark> mark, const std::shared_ptr<plat::Object>& object,
                                const plat::URLRequest& request, plat::URLSessionTask* task,
                                plat::URLRequest* sendable);

  // Completes `event` from `model` (given the response and the error) and
  // ends it: the first `phases` timing phases of the record (0, 1: the
  // request duration alone, or all seven), then the outcome and the
  // response headers, under one lock of the event.
  void CompleteEvent(const std::shared_ptr<VynEvent>& event, TVKResourceModel& model,
                     const std::optional<plat::HTTPURLResponse>& response,
                     const std::optional<plat::NetError>& error, size_t phases);
  // Whether a tracing rule of the remote configuration matches the request
  // of `task` (a task that can carry headers), with the protocols of every
  // matching rule added to `*protocols`; logs why not.
  bool MatchTraceRules(const plat::URLRequest& request, const plat::URLSessionTask* task,
                       TVKTraceProtocols* protocols);

  std::weak_ptr<TVKCaptureResourcePipeline> self_;  // set by pipeline(), then constant
};
