// Knobs the benchmarks read from the environment (CI's one short pass sets
// them low; a measurement keeps the defaults).
#pragma once

#include <cstdlib>

namespace tarvo_bench {

// The integer in environment variable `name`, or `fallback` when unset or
// empty.
inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

}  // namespace tarvo_bench
