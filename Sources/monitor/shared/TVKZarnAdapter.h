// The monitor's side of the logging adapter (include/tarvo/zarn/TVKZarnAdapter.h):
// every line goes through tvk_zarn_shouldlog / tvk_zarn_log, to the host's
// delegate when one is set. Without one the adapter is a front end of the
// process's one logger (Platform/foundation/log_sink.h): a level passes when
// it passes the one threshold, and the line goes out with the caller's
// module and without the level's prefix. A line that is not wanted is not
// built.
//
// Levels: 1 debug, 2 info, 3 warning, 4 error; callers put "DEBUG: ",
// "INFO: ", "WARNING: " or "ERROR: " in front of the message.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "tarvo/zarn/TVKZarnAdapter.h"

bool tvk_zarn_shouldlog(uint32_t level);
void tvk_zarn_log(uint32_t level, const char* module, const char* file, int line, const char* funcName,
                  const std::string& message);
// printf-style text for the macros below.
std::string tvk_zarn_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The callers' pattern: ask first, build the message (the level's prefix
// followed by the formatted text) only when the line is wanted.
#define TVK_ZARN_LOG_AT(level, prefix, ...)                                                               \
  do {                                                                                                    \
    if (tvk_zarn_shouldlog(level)) {                                                                      \
      tvk_zarn_log(level, "Tarvo", __FILE__, __LINE__, __func__, std::string(prefix) + tvk_zarn_format(__VA_ARGS__)); \
    }                                                                                                     \
  } while (0)
#define ZARN_DEBUG(...) TVK_ZARN_LOG_AT(1, "DEBUG: ", __VA_ARGS__)
#define ZARN_INFO(...) TVK_ZARN_LOG_AT(2, "INFO: ", __VA_ARGS__)
#define ZARN_WARNING(...) TVK_ZARN_LOG_AT(3, "WARNING: ", __VA_ARGS__)
#define ZARN_ERROR(...) TVK_ZARN_LOG_AT(4, "ERROR: ", __VA_ARGS__)
