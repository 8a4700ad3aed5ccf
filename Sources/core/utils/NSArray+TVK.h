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
// The same text appended to `out`, written straight from the value; false,
// with `out` unchanged, where toJSONString() answers nullopt (and with the
// same warning).
bool appendJSONString(const plat::Value& array, std::string& out);

}  // namespace NSArrayTVK
