// String helpers of the agent (the string category): JSON text to a
// dictionary, Base64 of UTF-8 text, and the tolerant "anything to text"
// conversion used on page messages and configuration values.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/foundation/value.h"
#include "core/utils/TVKTypes.h"

namespace NSStringTVK {

// Parses the text as JSON and always answers an object: text that is not
// valid JSON (or not valid UTF-8, or nested deeper than
// NSDataTVK::kMaxJsonDepth) writes "NSString to NSDictionary error. <why>"
// to the system log and answers an empty object; a valid document whose top
// level is not an object answers an empty object too (page input reaches
// this helper and callers index the result as a dictionary).
plat::Value toDictionary(std::string_view text);

// Standard Base64 (with padding, no line breaks) of the bytes.
std::string tvk_base64Encode(std::string_view text);
// The same text appended to `out` (no allocation when `out` has room).
void tvk_base64Append(std::string_view text, std::string& out);
// Decodes standard Base64 (padding required, no other characters) and
// answers the bytes when they are valid UTF-8; nullopt otherwise.
TVKOptionalString tvk_base64Decode(std::string_view base64);

// nullptr -> nullopt; a string as it is; an object or array as its compact
// JSON (nullopt when it cannot be written); a number or boolean as its
// decimal text ("12", "3.5", "1" for true); null -> nullopt.
TVKOptionalString tvk_toString(const plat::Value* object);

}  // namespace NSStringTVK
