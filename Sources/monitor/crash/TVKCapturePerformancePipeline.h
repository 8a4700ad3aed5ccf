// TVKCapturePerformancePipeline turns the crash reporter's reports (crash
// reports, user-reported exceptions, lag dumps written as user dumps) into
// events: one "exception" event per crash or custom exception, one
// "longTask" event per lag dump. Every rule by which a report becomes an
// event lives here: type, subtype, name and message; the stack text and its
// cap; the binary-image list; the context taken from the report's "user"
// stamp.
//
// A report is read by the keys of the crash reporter's one layout
// (Platform/crash/report_layout.h). A report that cannot be an event (no
// "crash" object, an "error" that is no object or has no type text) is
// dropped with a log line. The stack text of an event never exceeds
// TVK_MAX_VALUE_LEN_IN_EVENT characters: threads are kept while the JSON
// text of the list, punctuation and escapes included, stays within it.
//
// TVKCrashReportHelper names a processor architecture.
//
// Thread safety: stateless; called from the drain on the agent's work queue
// (under the drain lock). Recording goes through the telemetry hub.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/value.h"
#include "capture/base/TVKCapturePipelineBase.h"
#include "core/utils/TVKTypes.h"

class TVKCrashReportHelper {
 public:
  static std::string cpuArchForMajor(int32_t major, int32_t minor);
};

inline constexpr int64_t kTVKFrameRateDumpType = 2014;

class TVKCapturePerformancePipeline : public TVKCapturePipelineBase {
 public:
  using Completion = std::function<void(const std::vector<plat::Value>& reports, bool completed,
                                        const TVKOptionalString& error)>;

  static std::shared_ptr<TVKCapturePipelineBase> pipeline(std::shared_ptr<TVKOptions> options,
                                                          std::shared_ptr<TVKTelemetry> otel) {
    return std::make_shared<TVKCapturePerformancePipeline>(std::move(options), std::move(otel));
  }
  using TVKCapturePipelineBase::TVKCapturePipelineBase;

  // Records one event per usable report, in order, then calls `completion`
  // once with the reports, true and no error. Synchronous.
  void handleReports(const std::vector<plat::Value>& reports, const std::string& type,
                     const Completion& completion);

  // Called with the event's id after the event was made and before it ends
  // (and is exported), so that a caller can follow its delivery.
  using EventHook = std::function<void(const std::string& event_id)>;
  // Records the event of one report (`type` "exception" or "longTask");
  // answers whether an event was recorded. `before_end` may be empty.
  bool recordReport(const plat::Value& report, const std::string& type, const EventHook& before_end);
  // Why the report cannot become an event of `type`; nullopt when it can.
  static std::optional<std::string> unusableReason(const plat::Value& report, const std::string& type);

  // The JSON text of the report's thread entries (nullopt without threads);
  // the crashed thread's index is appended to `crashed_thread_id` and the
  // frames' image names to `filtered_binary_images`.
  TVKOptionalString threadListStringFromReport(const plat::Value& report, std::string& crashed_thread_id,
                                               std::vector<std::string>& filtered_binary_images) const;
  plat::Value threadStringFromThread(const plat::Value& thread, std::string& crashed_thread_id,
                                     std::vector<std::string>& filtered_binary_images) const;
  std::string backtraceString(const plat::Value& backtrace, std::vector<std::string>& filtered_binary_images) const;
  // Every image when `filter` is null.
  std::string binaryImagesStringFromReport(const plat::Value& report,
                                           const std::vector<std::string>* filter) const;
  bool isZombieNSException(const plat::Value& report) const;

  // Frame-rate dumps (type 2014) are call-stack reports, not crash-reporter
  // reports: no "crash" object, the call trees in "stack_string". Each
  // becomes a "longTask" event of type "fps" with the message "scrollJank",
  // the trees' JSON as its stack (the most-sampled trees that fit
  // TVK_MAX_VALUE_LEN_IN_EVENT), every loaded image of the report, and the
  // report's time as its start.
  static bool isFrameRateDump(const plat::Value& report);
  static std::string frameRateStackString(const plat::Value& report);
  bool recordFrameRateDump(const plat::Value& report, const EventHook& before_end);
  const plat::Value& crashedThread(const plat::Value& report) const;
};
