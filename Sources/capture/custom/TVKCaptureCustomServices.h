// The three custom-report services: a log line ("Custom Log"), a named event
// with a numeric value ("Custom Event") and a named integer metric ("Custom
// Metric"), each recorded as an event of type "custom". All three are
// switched by the collector "custom". shared() answers the instance made
// last (null before the first); the facade forwards to the instances in its
// registry, found under the capture names below.
//
// Thread safety: reports run on the host's calling thread, any thread; the
// services hold no state beyond their base.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/foundation/value.h"
#include "capture/base/TVKCaptureBase.h"
#include "core/utils/TVKTypes.h"


// The capture names of the three services.
inline constexpr const char kTVKCaptureCustomLogName[] = "customlog";
inline constexpr const char kTVKCaptureCustomEventName[] = "customevent";
inline constexpr const char kTVKCaptureCustomMetricName[] = "custommetric";

class TVKCaptureCustomLogService : public TVKCaptureBase {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  static std::shared_ptr<TVKCaptureCustomLogService> shared();

  std::string captureName() const override { return kTVKCaptureCustomLogName; }
  TVKOptionalString captureType() const override { return "custom"; }

  // `info` is an object or an array (anything else, or null, gives an empty
  // "custom.extra_info").
  void setCustomLog(const TVKOptionalString& content, const TVKOptionalString& name, const TVKOptionalString& type,
                    const TVKOptionalString& snapshots, const TVKOptionalString& level, const plat::Value& info);

  TVKCaptureCustomLogService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);
};

class TVKCaptureCustomEventService : public TVKCaptureBase {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  static std::shared_ptr<TVKCaptureCustomEventService> shared();

  std::string captureName() const override { return kTVKCaptureCustomEventName; }
  TVKOptionalString captureType() const override { return "custom"; }

  void setCustomEvent(const TVKOptionalString& name, const TVKOptionalString& type, const TVKOptionalString& group,
                      const TVKOptionalString& snapshots, double value, const plat::Value& info);

  TVKCaptureCustomEventService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);
};

class TVKCaptureCustomMetricService : public TVKCaptureBase {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  static std::shared_ptr<TVKCaptureCustomMetricService> shared();

  std::string captureName() const override { return kTVKCaptureCustomMetricName; }
  TVKOptionalString captureType() const override { return "custom"; }

  void setCustomMetric(const TVKOptionalString& name, int32_t value, const TVKOptionalString& snapshots);

  TVKCaptureCustomMetricService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);
};
