// Log lines of the frame-rate monitor: the performance monitor's logging
// bridge with the module "FPS" (nothing is built while no adapter delegate
// wants the level).
#pragma once

#include <string>

#include "monitor/shared/TVKZarnAdapter.h"

#define TVK_ZARN_FPS_LOG_AT(level, prefix, ...)                                                   \
  do {                                                                                            \
    if (tvk_zarn_shouldlog(level)) {                                                              \
      tvk_zarn_log(level, "FPS", __FILE__, __LINE__, __func__,                                    \
                   std::string(prefix) + tvk_zarn_format(__VA_ARGS__));                           \
    }                                                                                             \
  } while (0)
#define FPS_INFO(...) TVK_ZARN_FPS_LOG_AT(2, "INFO: ", __VA_ARGS__)
#define FPS_ERROR(...) TVK_ZARN_FPS_LOG_AT(4, "ERROR: ", __VA_ARGS__)
