// UTF-8 clean-up for text that came off the wire as raw bytes.
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// `bytes` with every byte that does not start a valid UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF included)
// replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view bytes);

}  // namespace collector
