#include "capture/custom/TVKCaptureCustomServices.h"

#include <mutex>

#include "Platform/foundation/no_destructor.h"
#include "capture/base/TVKLastInstance.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/utils/NSArray+TVK.h"
#include "core/utils/NSDictionary+TVK.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

namespace {

using Pair = TVKTelemetry::AttributePair;

std::string_view Or(const TVKOptionalString& value, const char* fallback) {
  return value && !value->empty() ? std::string_view(*value) : std::string_view(fallback);
}

std::string_view OrEmpty(const TVKOptionalString& value) { return value ? std::string_view(*value) : std::string_view(); }

// The keys (and the event type) as views, measured once rather than on
// every call; made on first use, so a call during static initialisation
// finds them too.
struct KeyViews {
  std::string_view custom_extra_info{kTVKCustomExtraInfo};
  std::string_view custom_log_info{kTVKCustomLogInfo};
  std::string_view custom_log_level{kTVKCustomLogLevel};
  std::string_view custom_name{kTVKCustomName};
  std::string_view custom_parent_type{kTVKCustomParentType};
  std::string_view custom_snapshots{kTVKCustomSnapshots};
  std::string_view custom_type{kTVKCustomType};
  std::string_view event_type{kTVKEventType};
  std::string_view event_type_custom{kTVKEventTypeCustom};
  std::string_view custom_group{kTVKCustomGroup};
  std::string_view custom_value{kTVKCustomValue};
};
const KeyViews& Keys() {
  static const KeyViews keys;
  return keys;
}

// Only an object or an array has a JSON form; anything else (and an info
// that cannot be written) gives the empty text without making one.
std::string ExtraInfo(const plat::Value& info) {
  TVKOptionalString json;
  if (info.is_object()) json = NSDictionaryTVK::toJSONString(info);
  if (info.is_array()) json = NSArrayTVK::toJSONString(info);
  return json ? std::move(*json) : std::string();
}

// The attribute lists of the services are written in key order, the order
// the event keeps its attributes in: placing each then takes one comparison
// instead of a search (the event's order is the same either way).

template <typename T>
std::shared_ptr<TVKCaptureBase> Make(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel) {
  auto service = std::make_shared<T>(std::move(options), std::move(otel));
  TVKLastInstance<T>::set(service);
  return service;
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
  return TVKLastInstance<TVKCaptureCustomLogService>::get();
}

void TVKCaptureCustomLogService::setCustomLog(const TVKOptionalString& content, const TVKOptionalString& name,
                                              const TVKOptionalString& type, const TVKOptionalString& snapshots,
                                              const TVKOptionalString& level, const plat::Value& info) {
  if (!enabled()) {
    TVKLogger::verbose("[CaptureCustomLog] <setCustomLog> is disabled");
    return;
  }
  if (!content || content->empty() || !otel()) return;
  const std::string extra_info = ExtraInfo(info);
  const KeyViews& keys = Keys();
  // In key order (see the note above the services).
  const Pair attributes[] = {
      {keys.custom_extra_info, extra_info},
      {keys.custom_log_info, *content},
      {keys.custom_log_level, Or(level, "INFO")},
      {keys.custom_name, Or(name, "default")},
      {keys.custom_parent_type, "log"},
      {keys.custom_snapshots, OrEmpty(snapshots)},
      {keys.custom_type, Or(type, "default")},
      {keys.event_type, keys.event_type_custom},
  };
  otel()->recordEventPairs("Custom Log", attributes);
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
  return TVKLastInstance<TVKCaptureCustomEventService>::get();
}

void TVKCaptureCustomEventService::setCustomEvent(const TVKOptionalString& name, const TVKOptionalString& type,
                                                  const TVKOptionalString& group, const TVKOptionalString& snapshots,
                                                  double value, const plat::Value& info) {
  if (!enabled()) {
    TVKLogger::verbose("[CaptureCustomEvent] <setCustomEvent> is disabled");
    return;
  }
  if (!name || name->empty() || !otel()) return;
  const std::string extra_info = ExtraInfo(info);
  const std::string value_text = plat::FormatDouble(value);
  const KeyViews& keys = Keys();
  // In key order (see the note above the services).
  const Pair attributes[] = {
      {keys.custom_extra_info, extra_info},
      {keys.custom_group, Or(group, "default")},
      {keys.custom_name, *name},
      {keys.custom_parent_type, "event"},
      {keys.custom_snapshots, OrEmpty(snapshots)},
      {keys.custom_type, Or(type, "default")},
      {keys.custom_value, value_text},
      {keys.event_type, keys.event_type_custom},
  };
  otel()->recordEventPairs("Custom Event", attributes);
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
  return TVKLastInstance<TVKCaptureCustomMetricService>::get();
}

void TVKCaptureCustomMetricService::setCustomMetric(const TVKOptionalString& name, int32_t value,
                                                    const TVKOptionalString& snapshots) {
  if (!enabled()) {
    TVKLogger::verbose("[CaptureCustomMetric] <setCustomMetric> is disabled");
    return;
  }
  if (!name || name->empty() || !otel()) return;
  const std::string value_text = plat::FormatDouble(static_cast<double>(value));
  const KeyViews& keys = Keys();
  // In key order (see the note above the services).
  const Pair attributes[] = {
      {keys.custom_name, *name},
      {keys.custom_parent_type, "metric"},
      {keys.custom_snapshots, OrEmpty(snapshots)},
      {keys.custom_value, value_text},
      {keys.event_type, keys.event_type_custom},
  };
  otel()->recordEventPairs("Custom Metric", attributes);
}
