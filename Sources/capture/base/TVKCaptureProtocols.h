// Install states of capture services and in-flight states of pipelines.
#pragma once

#include <cstdint>

constexpr int64_t TVK_UNINSTALLED = 0;
constexpr int64_t TVK_INSTALLED = 1;
constexpr unsigned TVK_PROCESS_IDLE = 0;
constexpr unsigned TVK_PROCESS_BUSY = 1;
