// TVKModuleConfig is the setting of one collector (capture module) of a
// configuration document: its name, switch, sampling, threshold and the web
// page's single-page-application mode. Immutable once made.
//
// Thread safety: immutable; share freely (std::shared_ptr<const ...>).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/foundation/value.h"
#include "core/utils/TVKTypes.h"

class TVKModuleConfig {
 public:
  // From one element of "collectors": "name" (string), "sampling" (number,
  // truncated to an integer, 0 when absent), "enable" (boolean, NO),
  // "threshold" (integer, 0; null is ignored) and "spaMode" (any value, as
  // text). A wrong type counts as absent.
  static std::shared_ptr<const TVKModuleConfig> moduleWithVynConfig(const plat::Value& collector);
  // From the compact form: "n" name, "c" sample as an integer, "tv"
  // threshold unless null.
  static std::shared_ptr<const TVKModuleConfig> moduleWithDict(const plat::Value& compact);
  // A placeholder for a collector the document does not list: `enable` NO,
  // `sample` 0.
  static std::shared_ptr<const TVKModuleConfig> invalidModule(const std::string& name);

  // initWithVynConfig / initWithDictionary / initWithName.
  enum class Form { kVynConfig, kCompact };
  TVKModuleConfig(const plat::Value& dict, Form form);
  explicit TVKModuleConfig(std::string name);

  const std::string& name() const { return name_; }
  bool enable() const { return enable_; }
  int64_t sample() const { return sample_; }
  int64_t threshold() const { return threshold_; }
  const TVKOptionalString& spaMode() const { return spa_mode_; }
  // YES when the collector samples every session (sample exactly 100).
  bool enabled() const { return sample_ == 100; }

 private:
  std::string name_;
  bool enable_ = false;
  int64_t sample_ = 0;
  int64_t threshold_ = 0;
  TVKOptionalString spa_mode_;
};
