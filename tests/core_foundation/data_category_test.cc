/*
 * Tests gzip compression and inflation, plus UTF-8 checking, in NSDataTVK. RandomBytes gives
 * seeded, repeatable, incompressible input. ZlibCompress builds zlib-wrapped data straight from
 * zlib, to show the inflater accepts that format as well as gzip. The cases cover round trips,
 * empty input, broken or truncated streams, the output cap and its default, and a table of valid
 * and invalid UTF-8.
 */
#include "core/utils/NSData+TVK.h"

#include <zlib.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

using tarvo_test::LogCapture;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Keeps the low byte of each 32-bit draw; the same seed always gives the same bytes.
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string ZlibCompress(const std::string& in) {
  // compressBound gives the worst-case output size; compress lowers size to the bytes actually
  // written, and the string is then cut to that.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions that
  // return void.
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size())),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(GzipTest, AbcRoundTripStartsWithTheGzipMagic) {
  std::string gz = NSDataTVK::tvk_gzip("abc");
  // 18 bytes is the smallest gzip stream: a 10-byte header plus an 8-byte trailer.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(static_cast<unsigned char>(gz[2]), 8);  // deflate
  EXPECT_EQ(NSDataTVK::tvk_unzgip(gz), std::optional<std::string>("abc"));
}

TEST(GzipTest, RoundTripTable) {
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"one byte", "x"},
      {"binary with zeros", std::string("\0\1\2\0\xff", 5)},
      {"compressible 1 MiB", std::string(1 << 20, 'a')},
      // Incompressible input makes the output outgrow its first 16 KiB
      // buffer several times.
      {"random 200 KiB", RandomBytes(200 * 1024, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string gz = NSDataTVK::tvk_gzip(c.data);
    ASSERT_GE(gz.size(), 2u);
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
    auto back = NSDataTVK::tvk_unzgip(gz);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.data);
  }
}

TEST(GzipTest, EmptyDataAnswersItself) {
  // Empty input answers empty output in both directions rather than a header-only stream or
  // nullopt.
  EXPECT_EQ(NSDataTVK::tvk_gzip(""), "");
  EXPECT_EQ(NSDataTVK::tvk_unzgip(""), std::optional<std::string>(""));
}

TEST(GunzipTest, ZlibWrappedDataInflatesToo) {
  std::string plain = "hello hello hello hello";
  EXPECT_EQ(NSDataTVK::tvk_unzgip(ZlibCompress(plain)), std::optional<std::string>(plain));
}

TEST(GunzipTest, DataThatIsNotACompleteStreamAnswersNullopt) {
  std::string gz = NSDataTVK::tvk_gzip(RandomBytes(5000, 3));
  std::string corrupted = gz;
  // XOR with 0x55 flips bits in the middle of the deflate data.
  corrupted[gz.size() / 2] = static_cast<char>(corrupted[gz.size() / 2] ^ 0x55);
  std::string bad_crc = gz;
  // The gzip trailer is a 4-byte CRC-32 followed by a 4-byte length, so size - 6 lies inside the
  // CRC; this flips one checksum bit and leaves the body intact.
  bad_crc[gz.size() - 6] = static_cast<char>(bad_crc[gz.size() - 6] ^ 0x01);
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"plain text", "abc"},
      {"plain JSON", "{\"a\":1}"},
      {"magic only", "\x1f\x8b"},
      {"truncated stream", gz.substr(0, gz.size() / 2)},
      {"stream without trailer", gz.substr(0, gz.size() - 4)},
      {"corrupted body", corrupted},
      {"bad checksum", bad_crc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(NSDataTVK::tvk_unzgip(c.data).has_value());
  }
}

TEST(GunzipTest, OutputIsCappedExactly) {
  std::string plain(100000, 'z');
  std::string gz = NSDataTVK::tvk_gzip(plain);
  // A cap equal to the inflated size is accepted; one byte less is refused, with a single warning
  // that names the cap.
  EXPECT_EQ(NSDataTVK::tvk_unzgip(gz, 100000), std::optional<std::string>(plain));
  LogCapture log;
  EXPECT_FALSE(NSDataTVK::tvk_unzgip(gz, 99999).has_value());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "[TarvoRUM] [WARN   ] [rum] [gunzip] inflated data exceeds 99999 bytes, discarded");
}

// A small input that inflates past 64 MiB (a decompression bomb) is refused
// by the default cap.
TEST(GunzipTest, DecompressionBombAnswersNullopt) {
  EXPECT_EQ(NSDataTVK::kMaxInflatedSize, 64u * 1024 * 1024);
  // 64 MiB + 1 zero bytes compress to under 100 KiB, and the default cap refuses them after
  // inflating one byte too many.
  std::string bomb = NSDataTVK::tvk_gzip(std::string(NSDataTVK::kMaxInflatedSize + 1, '\0'));
  EXPECT_LT(bomb.size(), 100u * 1024);
  LogCapture log;
  EXPECT_FALSE(NSDataTVK::tvk_unzgip(bomb).has_value());
  EXPECT_EQ(log.lines().size(), 1u);
}

// Overlong forms, surrogates, values above the Unicode maximum, truncated sequences and stray
// bytes are refused; an embedded NUL is accepted, and valid input comes back byte for byte.
TEST(DataToStringTest, Utf8Table) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},          // euro sign
      {"\xf0\x9f\x98\x80", true},      // emoji
      {std::string("a\0b", 3), true},  // U+0000 is a character
      {"\xc3", false},                 // truncated
      {"\x80", false},                 // lone continuation
      {"\xc0\xaf", false},             // overlong "/"
      {"\xe0\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto s = NSDataTVK::tvk_toString(c.bytes);
    EXPECT_EQ(s.has_value(), c.valid);
    if (s) {
      EXPECT_EQ(*s, c.bytes);
    }
  }
}

}  // namespace
