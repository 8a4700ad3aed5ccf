// Byte-buffer helpers of the agent (the data category): JSON parsing, gzip
// and gunzip with zlib, UTF-8 decoding. A byte buffer is a std::string used
// as bytes; "nil" is std::nullopt.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/foundation/value.h"
#include "core/utils/TVKTypes.h"

namespace NSDataTVK {

// The largest output tvk_unzgip() produces: a stream that inflates to more
// than this answers nullopt (a decompression bomb cannot exhaust memory).
inline constexpr size_t kMaxInflatedSize = size_t{64} * 1024 * 1024;

// The deepest nesting of arrays and objects the JSON helpers accept: deeper
// documents are refused as malformed before the (recursive) parser sees
// them, so outside input cannot exhaust the stack.
inline constexpr size_t kMaxJsonDepth = 512;

// Parses the bytes as JSON (UTF-8). nullopt on a parse error (invalid
// UTF-8 and nesting deeper than kMaxJsonDepth included). A document whose top level is not an object answers an
// empty object: callers index the result as a dictionary.
std::optional<plat::Value> tvk_toDictionary(std::string_view data);

// gzip (deflate, default level, gzip wrapper). Empty data answers itself;
// when the compressor cannot be set up, the data itself is answered.
std::string tvk_gzip(std::string_view data);

// Inflates gzip or zlib data (wrapper detected automatically). Empty data
// answers itself. nullopt when the data is not a complete compressed stream
// or inflates to more than `max_output` bytes.
TVKOptionalString tvk_unzgip(std::string_view data,
                             size_t max_output = kMaxInflatedSize);

// The bytes as UTF-8 text; nullopt when they are not valid UTF-8.
TVKOptionalString tvk_toString(std::string_view data);

// True when `data` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool tvk_isValidUTF8(std::string_view data);

// True when the JSON text nests arrays and objects deeper than `limit`
// (brackets inside strings do not count). A cheap scan, not a validation.
bool tvk_jsonNestingExceeds(std::string_view text, size_t limit = kMaxJsonDepth);

}  // namespace NSDataTVK
