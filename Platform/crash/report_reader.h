// Bounded JSON decoding of reports: the text is parsed as it is read (in
// pieces from the file, never whole), into a plat::Value whose size the
// limits bound whatever the input holds, so a report of any size is read in
// bounded memory. The crash reporter reads every report this way; the
// monitor's JSON codec uses the same decoder with its own options.
//
// Limits: containers deeper than max_depth, elements of an array or members
// of an object beyond max_elements, string bytes beyond max_string_bytes
// (the string is cut at a UTF-8 character boundary) are left out; once
// max_kept_bytes (strings plus a fixed charge per value) are kept, the
// decoding stops as if the input ended there. Each of these sets
// `truncated`.
//
// Errors: input that is not JSON (or a file that cannot be read) answers
// no value, unless keep_partial is set: then what was decoded before the
// error comes back, its open containers closed, with `error` set.
//
// Thread safety: plain functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tarvo/value.h"

namespace tarvo::plat::crash {

struct JsonLimits {
  size_t max_depth = 64;
  size_t max_elements = 1024;
  size_t max_string_bytes = 1u << 20;
  size_t max_kept_bytes = 16u << 20;
  bool drop_nulls = false;    // null array elements and null members are left out
  bool keep_partial = false;  // a parse error keeps what was decoded before it
};

// The limits every report is read with.
JsonLimits ReportLimits();

struct JsonDecoded {
  std::optional<plat::Value> value;
  bool truncated = false;  // a limit left something out
  std::string error;       // empty when the input parsed (as far as it was read)
};

JsonDecoded DecodeJsonBounded(std::string_view text, const JsonLimits& limits);
// Reads the regular file at `path` (a link is not followed; anything else
// answers an error) in pieces.
JsonDecoded ReadJsonFileBounded(const std::string& path, const JsonLimits& limits);

}  // namespace tarvo::plat::crash
