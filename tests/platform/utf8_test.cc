// UTF-8 checks and repair: each kind of ill-formed input against what the
// repair makes of it (one U+FFFD per maximal ill-formed subpart, encoded
// surrogate pairs combined), and well-formed text left alone.
#include "Platform/foundation/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes each byte as two uppercase hex digits and a space, e.g. "\xC3\xA9" becomes "C3 A9 ", so a
// failure shows the bytes that differ.
std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

TEST(Utf8Test, RepairTable) {
  // The UTF-8 encoding of U+FFFD, which repair writes once for each ill-formed part.
  const std::string fffd = "\xEF\xBF\xBD";
  // Each case names a kind of input. For example, an overlong "\xE0\x80\xAF" gets three
  // replacements, because 0x80 cannot follow 0xE0, so each byte is its own maximal ill-formed
  // part.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } const cases[] = {
      {"empty", "", ""},
      {"ascii longer than a word", "plain ascii text, 33 bytes long!", "plain ascii text, 33 bytes long!"},
      {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"encoded surrogate pair", "a\xED\xA0\xBD\xED\xB8\x80z", "a\xF0\x9F\x98\x80z"},
      {"lone high surrogate", "a\xED\xA0\xBDz", "a" + fffd + "z"},
      {"lone low surrogate", "\xED\xB8\x80", fffd},
      {"low before high", "\xED\xB8\x80\xED\xA0\xBD", fffd + fffd},
      {"high surrogate at the end after a pair", "\xED\xA0\xBD\xED\xB8\x80\xED\xA0\xBD", "\xF0\x9F\x98\x80" + fffd},
      {"overlong two bytes", "\xC0\xAF", fffd + fffd},
      {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"bytes that never occur", "\xFF\xFEx", fffd + fffd + "x"},
      {"stray continuation", "a\x80" "b", "a" + fffd + "b"},
      {"truncated three bytes", "\xE2\x82", fffd},
      {"truncated four bytes then ascii", "\xF0\x9F\x98" "abc", fffd + "abc"},
      {"raw byte in a URL", "https://h/p\xE9th", "https://h/p" + fffd + "th"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = plat::RepairUtf8(c.in);
    // Comparing the hex forms keeps failure messages readable when bytes are not printable.
    EXPECT_EQ(Hex(got), Hex(c.want));
    EXPECT_TRUE(plat::IsValidUtf8(got));
    // Input is valid exactly when repair leaves it unchanged, which ties the checker to the table.
    EXPECT_EQ(plat::IsValidUtf8(c.in), c.in == c.want);
  }
}

}  // namespace
