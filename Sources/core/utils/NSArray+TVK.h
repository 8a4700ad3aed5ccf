// Array helpers of the agent (the array category) over plat::Value arrays.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>

#include "Platform/foundation/value.h"
#include "core/utils/TVKTypes.h"

namespace NSArrayTVK {

// Compact JSON of `array`. nullopt when it is not an array or holds a value
// JSON cannot carry (a non-finite number); a string that is not valid UTF-8
// is a serialisation error: warn "[array] to json string error. %@" and
// nullopt.
TVKOptionalString toJSONString(const plat::Value& array);

}  // namespace NSArrayTVK
