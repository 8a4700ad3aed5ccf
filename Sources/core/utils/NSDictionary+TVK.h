// Dictionary helpers of the agent (the dictionary category) over plat::Value
// objects: compact JSON text and the tolerant "is it a dictionary" test.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>

#include "Platform/foundation/value.h"
#include "core/utils/TVKTypes.h"

namespace NSDictionaryTVK {

// Compact JSON of `dictionary`. nullopt when it is not an object or holds a
// value JSON cannot carry (a non-finite number); a string that is not valid
// UTF-8 is a serialisation error: warn "[dictionary] to json string error.
// %@" and nullopt.
TVKOptionalString toData(const plat::Value& dictionary);
// toData() as text (the bytes are valid UTF-8 whenever toData succeeds).
TVKOptionalString toJSONString(const plat::Value& dictionary);
// The same text appended to `out`, written straight from the value (a
// caller that reuses `out` makes no string per call); false, with `out`
// unchanged, where toData() answers nullopt (and with the same warning).
bool appendJSONString(const plat::Value& dictionary, std::string& out);

// `object` when it is a dictionary (object), else nullptr (nil in, nil out).
const plat::Value* tvk_toDictionary(const plat::Value* object);

}  // namespace NSDictionaryTVK

namespace tvk_json_internal {

// Appends the JSON text of `value` to `out` when JSON carries it exactly;
// else leaves `out` as it was, answers false and, for a key or string that
// is not valid UTF-8 (a serialisation error), warns "<category> to json
// string error. ..." (a non-finite number fails without a line). Shared by
// the dictionary and array writers.
bool AppendIfWritable(const plat::Value& value, const char* category, std::string& out);

}  // namespace tvk_json_internal
