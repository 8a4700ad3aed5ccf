// TVKTracingConfig and TVKTracingRule: the "tracing" object of a
// configuration document, which says for which request URLs trace headers
// are added and in which protocols. Immutable once made.
//
// Thread safety: immutable; share freely.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/value.h"
#include "core/event/TVKTextMapPropagator.h"  // TVKTraceProtocols

class TVKTracingRule {
 public:
  // One element of "tracing"."rules". The rule's own "enable" is read only
  // when `enable` (the tracing object's switch) is YES; otherwise the rule
  // is disabled.
  static std::shared_ptr<const TVKTracingRule> tracingRule(const plat::Value* dict, bool enable);
  TVKTracingRule(const plat::Value* dict, bool enable);

  bool isEnabled() const { return enable_; }
  bool isBaggageEnabled() const { return baggage_; }
  bool isTracestateEnabled() const { return tracestate_; }
  // Default ["tracecontext"].
  const std::vector<std::string>& protocols() const { return protocols_; }
  // What protocols() ask for, read once by TVKTraceProtocols::add():
  // "traceparent" ("w3c" or "tracecontext") and "sw8".
  const TVKTraceProtocols& asks() const { return asks_; }
  // Default "".
  const std::string& match() const { return match_; }
  // Default "equals".
  const std::string& matchExp() const { return match_exp_; }
  // The number as written (integer or double); nullopt when the rule has none.
  const std::optional<plat::Value>& sampling() const { return sampling_; }

 private:
  bool enable_ = false;
  bool baggage_ = false;
  bool tracestate_ = false;
  std::vector<std::string> protocols_{"tracecontext"};
  TVKTraceProtocols asks_;
  std::string match_;
  std::string match_exp_ = "equals";
  std::optional<plat::Value> sampling_;
};

class TVKTracingConfig {
 public:
  using Rules = std::vector<std::shared_ptr<const TVKTracingRule>>;

  // nullptr (or a non-object) gives a disabled configuration without rules.
  static std::shared_ptr<const TVKTracingConfig> tracingConfig(const plat::Value* dict);
  explicit TVKTracingConfig(const plat::Value* dict);

  bool isEnabled() const { return enable_; }
  // nullopt unless "rules" is a non-empty array; its non-object elements
  // are skipped.
  const std::optional<Rules>& rules() const { return rules_; }

 private:
  bool enable_ = false;
  std::optional<Rules> rules_;
};
