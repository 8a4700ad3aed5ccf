#include "capture/custom/TVKCaptureCustomServices.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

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
// finds them too. The keys are constants: recorded with static_keys.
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

// The "custom.extra_info" text of an info: its JSON text, written straight
// from the value. Only an object or an array has one; anything else (and an
// info that cannot be written) gives the empty text. The text goes into
// this thread's buffer, reused from call to call, so a report makes no
// string of its own (a report made while the buffer is in use, from a log
// sink the recording reached, writes into one of its own).
class InfoText {
 public:
  explicit InfoText(const plat::Value& info) {
    Buffer& buffer = ThisThread();
    if (!buffer.busy) {
      buffer.busy = true;
      claimed_ = &buffer;
      out_ = &buffer.text;
      out_->clear();
    }
    if (info.is_object()) {
      object_ = NSDictionaryTVK::appendJSONString(info, *out_);
    } else if (info.is_array()) {
      NSArrayTVK::appendJSONString(info, *out_);
    }
  }
  ~InfoText() {
    if (claimed_) claimed_->busy = false;
  }
  InfoText(const InfoText&) = delete;
  InfoText& operator=(const InfoText&) = delete;

  std::string_view text() const { return *out_; }
  // Bit `at` set when the text is an object's (recordEventPairs' mask).
  uint64_t ObjectMaskAt(size_t at) const { return object_ ? uint64_t{1} << at : 0; }

 private:
  struct Buffer {
    std::string text;
    bool busy = false;
  };
  static Buffer& ThisThread() {
    thread_local Buffer buffer;
    return buffer;
  }
  Buffer* claimed_ = nullptr;
  std::string own_;
  std::string* out_ = &own_;
  bool object_ = false;
};

// The text of a report's value, on the caller's stack.
class ValueText {
 public:
  explicit ValueText(double value) : size_(plat::FormatDoubleTo(value, text_)) {}
  std::string_view text() const { return std::string_view(text_, size_); }

 private:
  char text_[plat::kFormatDoubleSize];
  size_t size_;
};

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
  const InfoText extra_info(info);
  const KeyViews& keys = Keys();
  // In key order (see the note above the services).
  const Pair attributes[] = {
      {keys.custom_extra_info, extra_info.text()},
      {keys.custom_log_info, *content},
      {keys.custom_log_level, Or(level, "INFO")},
      {keys.custom_name, Or(name, "default")},
      {keys.custom_parent_type, "log"},
      {keys.custom_snapshots, OrEmpty(snapshots)},
      {keys.custom_type, Or(type, "default")},
      {keys.event_type, keys.event_type_custom},
  };
  otel()->recordEventPairs("Custom Log", attributes, extra_info.ObjectMaskAt(0), /*static_keys=*/true);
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
  const InfoText extra_info(info);
  const ValueText value_text(value);
  const KeyViews& keys = Keys();
  // In key order (see the note above the services).
  const Pair attributes[] = {
      {keys.custom_extra_info, extra_info.text()},
      {keys.custom_group, Or(group, "default")},
      {keys.custom_name, *name},
      {keys.custom_parent_type, "event"},
      {keys.custom_snapshots, OrEmpty(snapshots)},
      {keys.custom_type, Or(type, "default")},
      {keys.custom_value, value_text.text()},
      {keys.event_type, keys.event_type_custom},
  };
  otel()->recordEventPairs("Custom Event", attributes, extra_info.ObjectMaskAt(0), /*static_keys=*/true);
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
  const ValueText value_text(static_cast<double>(value));
  const KeyViews& keys = Keys();
  // In key order (see the note above the services).
  const Pair attributes[] = {
      {keys.custom_name, *name},
      {keys.custom_parent_type, "metric"},
      {keys.custom_snapshots, OrEmpty(snapshots)},
      {keys.custom_value, value_text.text()},
      {keys.event_type, keys.event_type_custom},
  };
  otel()->recordEventPairs("Custom Metric", attributes, 0, /*static_keys=*/true);
}
