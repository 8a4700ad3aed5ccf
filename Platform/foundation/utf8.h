// UTF-8 checks and repair for text that leaves the process (the upload's
// log fields): well-formed means no overlong form, no encoded surrogate and
// nothing above U+10FFFF.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// `text` made well-formed: a surrogate pair encoded as two three-byte
// sequences (what a JavaScript engine writes for a character beyond U+FFFF)
// becomes the character's four-byte sequence, a lone encoded surrogate
// becomes one U+FFFD (as a UTF-16 decoder reads it), and every other
// ill-formed part (an overlong form, a stray or missing continuation byte, a
// byte that never occurs) becomes one U+FFFD per maximal ill-formed subpart.
// Well-formed text comes back unchanged.
std::string RepairUtf8(std::string_view text);

}  // namespace plat
