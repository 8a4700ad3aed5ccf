// The platform layer's dynamic value type, plat::Value. Its declaration is
// in the public include tree (tarvo/value.h: the public interface takes and
// answers Values); this header adds the helpers the agent uses with it.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "tarvo/value.h"

namespace tarvo::plat {

// Shortest decimal text that reads back as exactly `d` ("7", "3.5", "0.1").
std::string FormatDouble(double d);
// Room FormatDoubleTo() needs: the longest shortest form of a double
// ("-2.2250738585072014e-308") and more.
inline constexpr size_t kFormatDoubleSize = 32;
// The same text written into `out`, without allocating; answers its length.
size_t FormatDoubleTo(double d, char (&out)[kFormatDoubleSize]);

// The compact JSON text of `value` that Value::ToJson() answers, appended to
// `out` (a caller that reuses `out` writes JSON without allocating).
void AppendJson(const Value& value, std::string& out);

// What keeps a value from JSON text that reads back as the same value.
enum class JsonFault { kNone, kNonFinite, kNotUtf8 };
// AppendJson() for a value that JSON carries exactly; else the first fault
// in writing order (a number that is not finite; a key or string that is
// not well-formed UTF-8), with `out` left as it was.
JsonFault AppendExactJson(const Value& value, std::string& out);

// Value::ParseJson() for text whose arrays and objects nest at most
// `max_depth` (at most Value::kMaxParseDepth) deep: deeper text is refused
// as it is read, like text that is not JSON.
std::optional<Value> ParseJsonWithin(std::string_view text, size_t max_depth);

}  // namespace tarvo::plat
