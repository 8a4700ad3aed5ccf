// TVKZarnMemoryStatConfig is the memory-statistics plugin's configuration:
// which allocations keep a call stack, whether stacks are recorded at all
// and whether the previous run's record is reported automatically.
//
// Thread safety: set up before the plugin starts; read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>

#include "tarvo/export.h"
#include "tarvo/zarn/TVKZarnPluginConfig.h"

class TARVO_EXPORT TVKZarnMemoryStatConfig : public TVKZarnPluginConfig {
 public:
  // reportStrategy value that never reports the previous run automatically.
  static constexpr uint64_t kReportStrategyNever = 1;

  ~TVKZarnMemoryStatConfig() override;

  // Page size, 8, 1, 0.
  static std::shared_ptr<TVKZarnMemoryStatConfig> defaultConfiguration();

  int32_t skipMinMallocSize = 0;   // bytes: smaller blocks keep a stack only with an application frame
  int32_t skipMaxStackDepth = 0;   // frames searched for an application frame
  int32_t dumpCallStacks = 0;      // 1: record call stacks
  uint64_t reportStrategy = 0;     // kReportStrategyNever, or any other value to report
};
