// Number helpers of the agent (the number category): rounding and the
// tolerant "anything to number" conversion of page messages.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/foundation/value.h"

namespace NSNumberTVK {

// `value` rounded to the nearest integer, halves away from zero. Values
// outside the 32-bit range answer the nearest bound; NaN answers 0.
int32_t tvk_roundValue(double value);

// The shortest plain decimal text that reads back as `value` ("0.00005",
// "1500", never an exponent); "0" for a value that is not finite.
std::string tvk_decimalText(double value);

// `object` when it is a number (an integer or double; a boolean counts as
// the integer 1 or 0), else the integer 0 (nil, strings, containers, null).
plat::Value tvk_toNumber(const plat::Value* object);

}  // namespace NSNumberTVK
