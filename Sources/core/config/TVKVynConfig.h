// TVKVynConfig is one configuration document (the application's or the web
// page's): the agent switch, session sampling, report settings, collectors
// and tracing rules. TVKSessionConfig and TVKReportConfig are its "session"
// and "report" objects. Immutable once made.
//
// Every key may hold any JSON type (the document comes from the network): a
// value of the wrong type counts as absent and takes the default, and
// elements of the wrong type in arrays are skipped.
//
// Thread safety: immutable; share freely.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/foundation/value.h"
#include "core/config/TVKModuleConfig.h"
#include "core/config/TVKTracingConfig.h"

class TVKSessionConfig {
 public:
  static std::shared_ptr<const TVKSessionConfig> sessionConfig(const plat::Value* dict);
  explicit TVKSessionConfig(const plat::Value* dict);
  // Percent of sessions sampled, as written (integer or double); default the
  // double 100.
  const plat::Value& sampling() const { return sampling_; }

 private:
  plat::Value sampling_{100.0};
};

class TVKReportConfig {
 public:
  static std::shared_ptr<const TVKReportConfig> reportConfig(const plat::Value* dict);
  explicit TVKReportConfig(const plat::Value* dict);
  int64_t flushInterval() const { return flush_interval_; }  // default 5000
  int64_t maxBatchCount() const { return max_batch_count_; }  // default 50

 private:
  int64_t flush_interval_ = 5000;
  int64_t max_batch_count_ = 50;
};

class TVKVynConfig {
 public:
  using Collectors = std::map<std::string, std::shared_ptr<const TVKModuleConfig>>;

  // nullptr, a non-object or an empty object gives an invalid, disabled
  // document whose other properties are all null.
  static std::shared_ptr<const TVKVynConfig> config(const plat::Value* dict);
  explicit TVKVynConfig(const plat::Value* dict);

  bool isInvalid() const { return invalid_; }
  bool isEnabled() const { return enabled_; }
  const std::shared_ptr<const TVKSessionConfig>& session() const { return session_; }
  const std::shared_ptr<const TVKReportConfig>& report() const { return report_; }
  // nullopt when the document has no "collectors" array; a later collector
  // with the same name replaces an earlier one.
  const std::optional<Collectors>& collectors() const { return collectors_; }
  const std::shared_ptr<const TVKTracingConfig>& tracing() const { return tracing_; }

 private:
  bool invalid_ = false;
  bool enabled_ = true;
  std::shared_ptr<const TVKSessionConfig> session_;
  std::shared_ptr<const TVKReportConfig> report_;
  std::optional<Collectors> collectors_;
  std::shared_ptr<const TVKTracingConfig> tracing_;
};
