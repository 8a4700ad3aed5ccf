// An owning pointer to a configuration set, for the suites that make and
// read sets.
#pragma once

#include <memory>

#include "core/config/vyn_config_model.h"

namespace config_test {

struct SetDeleter {
  void operator()(vyn_config_base* s) const { vyn_config_base_free(s); }
};
using SetPtr = std::unique_ptr<vyn_config_base, SetDeleter>;

}  // namespace config_test
