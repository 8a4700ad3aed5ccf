#include "capture/custom/TVKCaptureCustomServices.h"

#include <mutex>

#include "Platform/foundation/no_destructor.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/utils/NSArray+TVK.h"
#include "core/utils/NSDictionary+TVK.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

namespace {

std::string Or(const TVKOptionalString& value, const char* fallback) {
  return value && !value->empty() ? *value : std::string(fallback);
}

std::string ExtraInfo(const plat::Value& info) {
  TVKOptionalString json;
  if (info.is_object()) json = NSDictionaryTVK::toJSONString(info);
  if (info.is_array()) json = NSArrayTVK::toJSONString(info);
  return json.value_or("");
}

// The instance each class made last.
template <typename T>
struct Last {
  std::mutex mu;
  std::shared_ptr<T> value;
};

template <typename T>
Last<T>& LastOf() {
  static plat::NoDestructor<Last<T>> last;
  return *last;
}

template <typename T>
std::shared_ptr<TVKCaptureBase> Make(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel) {
  auto service = std::make_shared<T>(std::move(options), std::move(otel));
  std::lock_guard<std::mutex> lock(LastOf<T>().mu);
  LastOf<T>().value = service;
  return service;
}

template <typename T>
std::shared_ptr<T> Shared() {
  std::lock_guard<std::mutex> lock(LastOf<T>().mu);
  return LastOf<T>().value;
}

}  // namespace

// ---- Custom Log ----

TVKCaptureCustomLogService::TVKCaptureCustomLogService(std::shared_ptr<TVKOptions> options,
                                                       std::shared_ptr<TVKTelemetry> otel)
    : TVKCaptureBase(options, otel, TVKCapturePipelineBase::pipeline(options, otel)) {}

std::shared_ptr<TVKCaptureBase> TVKCaptureCustomLogService::captureService(std::shared_ptr<TVKOptions> options,
                                                                           std::shared_ptr<TVKTelemetry> otel) {
  return Make<TVKCaptureCustomLogService>(std::move(options), std::move(otel));
}

std::shared_ptr<TVKCaptureCustomLogService> TVKCaptureCustomLogService::shared() {
  return Shared<TVKCaptureCustomLogService>();
}

void TVKCaptureCustomLogService::setCustomLog(const TVKOptionalString& content, const TVKOptionalString& name,
                                              const TVKOptionalString& type, const TVKOptionalString& snapshots,
                                              const TVKOptionalString& level, const plat::Value& info) {
  if (!enabled()) {
    TVKLogger::verbose("[CaptureCustomLog] <setCustomLog> is disabled");
    return;
  }
  if (!content || content->empty() || !otel()) return;
  otel()->recordEvent("Custom Log", {
                                        {kTVKEventType, kTVKEventTypeCustom},
                                        {kTVKCustomParentType, "log"},
                                        {kTVKCustomName, Or(name, "default")},
                                        {kTVKCustomType, Or(type, "default")},
                                        {kTVKCustomLogInfo, *content},
                                        {kTVKCustomSnapshots, snapshots.value_or("")},
                                        {kTVKCustomLogLevel, Or(level, "INFO")},
                                        {kTVKCustomExtraInfo, ExtraInfo(info)},
                                    });
}

// ---- Custom Event ----

TVKCaptureCustomEventService::TVKCaptureCustomEventService(std::shared_ptr<TVKOptions> options,
                                                           std::shared_ptr<TVKTelemetry> otel)
    : TVKCaptureBase(options, otel, TVKCapturePipelineBase::pipeline(options, otel)) {}

std::shared_ptr<TVKCaptureBase> TVKCaptureCustomEventService::captureService(std::shared_ptr<TVKOptions> options,
                                                                             std::shared_ptr<TVKTelemetry> otel) {
  return Make<TVKCaptureCustomEventService>(std::move(options), std::move(otel));
}

std::shared_ptr<TVKCaptureCustomEventService> TVKCaptureCustomEventService::shared() {
  return Shared<TVKCaptureCustomEventService>();
}

void TVKCaptureCustomEventService::setCustomEvent(const TVKOptionalString& name, const TVKOptionalString& type,
                                                  const TVKOptionalString& group, const TVKOptionalString& snapshots,
                                                  double value, const plat::Value& info) {
  if (!enabled()) {
    TVKLogger::verbose("[CaptureCustomEvent] <setCustomEvent> is disabled");
    return;
  }
  if (!name || name->empty() || !otel()) return;
  otel()->recordEvent("Custom Event", {
                                          {kTVKEventType, kTVKEventTypeCustom},
                                          {kTVKCustomParentType, "event"},
                                          {kTVKCustomName, *name},
                                          {kTVKCustomType, Or(type, "default")},
                                          {kTVKCustomGroup, Or(group, "default")},
                                          {kTVKCustomSnapshots, snapshots.value_or("")},
                                          {kTVKCustomValue, plat::FormatDouble(value)},
                                          {kTVKCustomExtraInfo, ExtraInfo(info)},
                                      });
}

// ---- Custom Metric ----

TVKCaptureCustomMetricService::TVKCaptureCustomMetricService(std::shared_ptr<TVKOptions> options,
                                                             std::shared_ptr<TVKTelemetry> otel)
    : TVKCaptureBase(options, otel, TVKCapturePipelineBase::pipeline(options, otel)) {}

std::shared_ptr<TVKCaptureBase> TVKCaptureCustomMetricService::captureService(std::shared_ptr<TVKOptions> options,
                                                                              std::shared_ptr<TVKTelemetry> otel) {
  return Make<TVKCaptureCustomMetricService>(std::move(options), std::move(otel));
}

std::shared_ptr<TVKCaptureCustomMetricService> TVKCaptureCustomMetricService::shared() {
  return Shared<TVKCaptureCustomMetricService>();
}

void TVKCaptureCustomMetricService::setCustomMetric(const TVKOptionalString& name, int32_t value,
                                                    const TVKOptionalString& snapshots) {
  if (!enabled()) {
    TVKLogger::verbose("[CaptureCustomMetric] <setCustomMetric> is disabled");
    return;
  }
  if (!name || name->empty() || !otel()) return;
  otel()->recordEvent("Custom Metric", {
                                           {kTVKEventType, kTVKEventTypeCustom},
                                           {kTVKCustomParentType, "metric"},
                                           {kTVKCustomName, *name},
                                           {kTVKCustomValue, plat::FormatDouble(static_cast<double>(value))},
                                           {kTVKCustomSnapshots, snapshots.value_or("")},
                                       });
}
