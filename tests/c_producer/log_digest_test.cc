// Digests and encodings of the signed form against the published vectors:
// RFC 2202 (HMAC-SHA1), RFC 3174 (SHA-1), RFC 1321 (MD5), RFC 4648 (base64).
#include "c_producer/src/log_digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Renders bytes as lowercase hex, high nibble first and two characters per byte; for example, byte
// 0xab becomes "ab", so a 20-byte digest gives the 40 characters the expected strings hold.
std::string Hex(const unsigned char *bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

// One HMAC vector: key and data are std::string so they can hold non-printable and high bytes, and
// digest is the expected lowercase hex.
struct HmacCase {
  const char *name;
  std::string key;
  std::string data;
  const char *digest;
};

std::vector<HmacCase> Rfc2202() {
  std::string key4;
  // The key holds bytes 1 through 25, below the printable range, so it is built in a loop rather
  // than written as a literal.
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  return {
      {"1", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"3", std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"4", key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"5", std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"6", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"7", std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
}

TEST(DigestTest, HmacSha1MatchesRfc2202OneShotAndIncremental) {
  for (const HmacCase &tc : Rfc2202()) {
    SCOPED_TRACE(tc.name);
    unsigned char out[20] = {};
    // Key and data lengths are passed in bits, so the 4-byte key "Jefe" becomes 32.
    ASSERT_EQ(log_hmac_sha1(out, tc.key.data(), static_cast<uint32_t>(tc.key.size() * 8), tc.data.data(),
                            static_cast<uint32_t>(tc.data.size() * 8)),
              0);
    EXPECT_EQ(Hex(out, 20), tc.digest);

    // The same through whole blocks and a last partial block.
    log_hmac_sha1_ctx ctx;
    ASSERT_EQ(log_hmac_sha1_init(&ctx, tc.key.data(), static_cast<uint32_t>(tc.key.size() * 8)), 0);
    size_t at = 0;
    // Feeds whole 64-byte blocks while at least 64 bytes remain; for case 7's 73-byte data that is
    // one block at offset 0, leaving 9 bytes.
    for (; tc.data.size() - at >= 64; at += 64) ASSERT_EQ(log_hmac_sha1_nextBlock(&ctx, tc.data.data() + at), 0);
    // The remainder always goes through lastBlock, even when it is empty, with its length in bits:
    // 9 bytes left gives 72.
    ASSERT_EQ(log_hmac_sha1_lastBlock(&ctx, tc.data.data() + at, static_cast<uint16_t>((tc.data.size() - at) * 8)), 0);
    unsigned char inc[20] = {};
    ASSERT_EQ(log_hmac_sha1_final(inc, &ctx), 0);
    EXPECT_EQ(Hex(inc, 20), tc.digest);
  }
  unsigned char out[20];
  // A 7-bit key length is not a whole number of bytes, and the one-shot call answers -1 for it.
  EXPECT_EQ(log_hmac_sha1(out, "k", 7, "m", 8), -1) << "lengths are whole bytes";
}

TEST(DigestTest, Sha1MatchesRfc3174) {
  std::string million_a(1000000, 'a');
  std::string repeated;
  // Ten copies of a 64-character string give 640 bytes, an exact multiple of the 64-byte block.
  for (int i = 0; i < 10; ++i) repeated += "0123456701234567012345670123456701234567012345670123456701234567";
  struct Case {
    std::string message;
    const char *digest;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {repeated, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
  };
  for (const Case &tc : cases) {
    // Traces by only the first 16 characters, so the million-byte message does not flood the
    // failure output.
    SCOPED_TRACE(tc.message.substr(0, 16));
    unsigned char out[20] = {};
    // log_sha1 also takes its length in bits; 1000000 bytes becomes 8000000, which still fits
    // uint32_t.
    ASSERT_EQ(log_sha1(out, tc.message.data(), static_cast<uint32_t>(tc.message.size() * 8)), 0);
    EXPECT_EQ(Hex(out, 20), tc.digest);
  }
}

TEST(DigestTest, Md5IsUpperCaseHex) {
  // 32 hex characters plus the terminator that EXPECT_STREQ relies on.
  char out[33];
  md5_to_string("abc", 3, out);
  EXPECT_STREQ(out, "900150983CD24FB0D6963F7D28E17F72");
  md5_to_string("", 0, out);
  EXPECT_STREQ(out, "D41D8CD98F00B204E9800998ECF8427E");
  md5_to_string("message digest", 14, out);
  EXPECT_STREQ(out, "F96B697D7CB7938D525A2F31AAF161D0");
}

TEST(DigestTest, Base64MatchesRfc4648) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.in);
    char out[16];
    // The return value is the encoded length without a terminator; 6 input bytes yield 8
    // characters, well inside the 16-byte buffer.
    int n = obx_base64_encode(reinterpret_cast<const unsigned char *>(tc.in), std::strlen(tc.in), out);
    EXPECT_EQ(n, static_cast<int>(std::strlen(tc.out)));
    EXPECT_STREQ(out, tc.out);
  }
  // RFC 2202 case 2 as a signature: base64 of effcdf6a...9c259a7c79.
  char sig[64];
  const char msg[] = "what do ya want for nothing?";
  // A 20-byte digest encodes to 28 characters: six full 3-byte groups give 24, and the 2 bytes
  // left give 4 more with one '=' pad.
  EXPECT_EQ(signature_to_base64(msg, std::strlen(msg), "Jefe", 4, sig), 28);
  EXPECT_STREQ(sig, "7/zfauXrL6LSdBbV8YTfnCWafHk=");
}

}  // namespace
