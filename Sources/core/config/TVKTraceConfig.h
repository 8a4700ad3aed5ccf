// TVKTraceConfig is a compact model of one tracing target (domain, type,
// protocols, match, sampling). Immutable except that it can be switched off.
//
// Thread safety: not synchronised; setEnabled() needs external ordering.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/value.h"
#include "core/utils/TVKTypes.h"

class TVKTraceConfig {
 public:
  // Compact form: `sample` 100, `enabled` YES, `type` 0, `domain` "r"; each
  // element of "rhr" (array of objects) may set `sample` ("rhsr") and `type`
  // ("rht" 4 gives 2, 5 or 6 give 1). Without "rhr" `enabled` is NO.
  static std::shared_ptr<TVKTraceConfig> moduleWithDict(const plat::Value& dict);
  // Tracing-rule form: "enable", "sampling" (truncated), "protocol" (array
  // of strings), "match", "match_exp".
  static std::shared_ptr<TVKTraceConfig> moduleWithVynConfig(const plat::Value& dict);

  enum class Form { kCompact, kVynConfig };
  TVKTraceConfig(const plat::Value& dict, Form form);

  const TVKOptionalString& domain() const { return domain_; }
  int64_t type() const { return type_; }
  const std::vector<std::string>& protocols() const { return protocols_; }
  const std::string& match() const { return match_; }
  const std::string& matchExp() const { return match_exp_; }
  int64_t sample() const { return sample_; }
  bool enabled() const { return enabled_; }
  // Can only switch the target off: stores enabled AND `enabled`.
  void setEnabled(bool enabled) { enabled_ = enabled_ && enabled; }

 private:
  TVKOptionalString domain_;
  int64_t type_ = 0;
  std::vector<std::string> protocols_;
  std::string match_;
  std::string match_exp_ = "equals";
  int64_t sample_ = 100;
  bool enabled_ = true;
};
