/*
 * Checks conversion helpers for strings, numbers, bundle info and the process environment. The
 * tests cover base64 encoding and decoding, turning values into strings, rounding and decimal text
 * of doubles, turning values into numbers, the app version, name and package read from the main
 * bundle info, and detecting a preview run from one environment variable. Most tests are tables
 * whose cases run under SCOPED_TRACE, so a failure names its input.
 */
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Platform/system/bundle.h"
#include "core/utils/NSBundle+TVK.h"
#include "core/utils/NSNumber+TVK.h"
#include "core/utils/NSProcessInfo+TVK.h"
#include "core/utils/NSString+TVK.h"

namespace {

// Plain texts of length 0 to 6 cover each padding case: length mod 3 of 1 ends in "==", 2 ends in
// "=", and 0 needs no padding.
TEST(Base64Test, EncodeAndDecodeKnownVectors) {
  struct Case {
    std::string plain;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"com.example.app", "Y29tLmV4YW1wbGUuYXBw"},
      {"\xc3\xa9t\xc3\xa9", "w6l0w6k="},
      {"1.2 (34)", "MS4yICgzNCk="},
      {std::string(100, '?'), [] {
         // 100 bytes make 33 full 3-byte groups, each 4 characters, plus one leftover byte padded
         // to 4 characters, so the result has 136 characters.
         std::string s;
         for (int i = 0; i < 33; ++i) s += "Pz8/";
         return s + "Pw==";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain.substr(0, 20));
    std::string enc = NSStringTVK::tvk_base64Encode(c.plain);
    // No line breaks are added, even to the 136-character result.
    EXPECT_EQ(enc.find('\n'), std::string::npos);
    EXPECT_EQ(enc, c.encoded);
    EXPECT_EQ(NSStringTVK::tvk_base64Decode(enc), std::optional<std::string>(c.plain));
  }
}

TEST(Base64Test, DecodeRefusesMalformedTextAndNonUtf8Results) {
  // The cases cover missing padding, whitespace, padding in the wrong place, data after padding,
  // characters outside the alphabet, and well-formed base64 whose bytes are not UTF-8.
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Zm9v YmFy", "Z===", "Zm=v", "Zm9v====",
                          "Zg==Zg==", "Zm9*", "_w==", "/w=="}) {  // "/w==" decodes to 0xff
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NSStringTVK::tvk_base64Decode(bad).has_value());
  }
}

TEST(ToStringTest, ConvertsTolerantly) {
  plat::Value str("text");
  plat::Value empty("");
  plat::Value integer(42);
  plat::Value negative(-7);
  plat::Value dbl(3.5);
  plat::Value yes(true);
  plat::Value null;
  plat::Value dict = plat::Value::MakeObject({{"a", 1}});
  plat::Value arr = plat::Value::MakeArray();
  arr.Push("x");
  plat::Value bad_dict = plat::Value::MakeObject({{"n", std::nan("")}});
  // A null pointer and a JSON null both answer nullopt, true becomes "1", containers become
  // compact JSON, and a dictionary holding NaN cannot be written, so it answers nullopt.
  struct Case {
    const char* what;
    const plat::Value* in;
    std::optional<std::string> want;
  } cases[] = {
      {"nil", nullptr, std::nullopt},
      {"string", &str, "text"},
      {"empty string", &empty, ""},
      {"integer", &integer, "42"},
      {"negative", &negative, "-7"},
      {"double", &dbl, "3.5"},
      {"boolean", &yes, "1"},
      {"null", &null, std::nullopt},
      {"dictionary", &dict, "{\"a\":1}"},
      {"array", &arr, "[\"x\"]"},
      {"unwritable dictionary", &bad_dict, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NSStringTVK::tvk_toString(c.in), c.want);
  }
}

// Halves round away from zero, not to even (2.5 gives 3, -2.5 gives -3); values past the int32
// range, infinity included, clamp to its limits; NaN gives 0.
TEST(NumberTest, RoundValueHalvesAwayFromZeroAndClamps) {
  struct Case {
    double in;
    int32_t want;
  } cases[] = {
      {0.0, 0},
      {1.4, 1},
      {1.5, 2},
      {2.5, 3},
      {-1.5, -2},
      {-2.5, -3},
      {-0.4, 0},
      {123456.7, 123457},
      {1e12, std::numeric_limits<int32_t>::max()},
      {-1e12, std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max()},
      {std::nan(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NSNumberTVK::tvk_roundValue(c.in), c.want);
  }
}

// The text never uses an exponent (1e21 is written in full) and has the shortest digits that read
// back to the same double (1/3 gives sixteen threes); non-finite values give "0".
TEST(NumberTest, DecimalTextIsPlainAndShortest) {
  struct Case {
    double in;
    const char* want;
  } const cases[] = {
      {0.00005, "0.00005"}, {1500, "1500"}, {2.5, "2.5"}, {-0.125, "-0.125"}, {0, "0"},
      {1e21, "1000000000000000000000"}, {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "0"}, {std::nan(""), "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(NSNumberTVK::tvk_decimalText(c.in), c.want);
  }
}

// Numbers are kept and true becomes 1; numeric text is not parsed, and it answers zero like null,
// a missing value and a dictionary.
TEST(NumberTest, ToNumberKeepsNumbersAndAnswersZeroOtherwise) {
  plat::Value integer(12);
  plat::Value dbl(0.25);
  plat::Value yes(true);
  plat::Value numeric_text("12");
  plat::Value null;
  plat::Value dict = plat::Value::MakeObject({{"a", 1}});
  EXPECT_EQ(NSNumberTVK::tvk_toNumber(&integer), plat::Value(12));
  EXPECT_EQ(NSNumberTVK::tvk_toNumber(&dbl), plat::Value(0.25));
  EXPECT_EQ(NSNumberTVK::tvk_toNumber(&yes), plat::Value(1));
  const plat::Value* others[] = {nullptr, &numeric_text, &null, &dict};
  for (const plat::Value* v : others) {
    plat::Value got = NSNumberTVK::tvk_toNumber(v);
    EXPECT_TRUE(got.is_number());
    // The default of -1 would show through if the answer were not a number.
    EXPECT_EQ(got.AsInt(-1), 0);
  }
}

class BundleCategoryTest : public ::testing::Test {
 protected:
  // Resets the bundle info so later tests do not see what a case set.
  void TearDown() override { plat::ResetMainBundleInfoForTesting(); }
};

TEST_F(BundleCategoryTest, VersionNameAndPackage) {
  plat::BundleInfo info;
  info.short_version = "1.2";
  info.build = "34";
  info.identifier = "com.example.app";
  info.display_name = "Shown";
  plat::SetMainBundleInfo(info);
  // The version reads "short_version (build)".
  EXPECT_EQ(NSBundleTVK::tvk_AppVersion(), "1.2 (34)");
  EXPECT_EQ(NSBundleTVK::tvk_packageName(), "com.example.app");
  EXPECT_EQ(NSBundleTVK::tvk_AppName(), "Shown");
  info.name = "Named";
  plat::SetMainBundleInfo(info);
  // display_name is used while name is empty; once name is set, it takes precedence.
  EXPECT_EQ(NSBundleTVK::tvk_AppName(), "Named");

  plat::SetMainBundleInfo(plat::BundleInfo{});
  // With no fields set, the version falls back to "0.0.0 (0)"; each part defaults on its own, so a
  // build of "7" alone gives "0.0.0 (7)".
  EXPECT_EQ(NSBundleTVK::tvk_AppVersion(), "0.0.0 (0)");
  EXPECT_EQ(NSBundleTVK::tvk_AppName(), "");
  EXPECT_EQ(NSBundleTVK::tvk_packageName(), "");
  info = plat::BundleInfo{};
  info.build = "7";
  plat::SetMainBundleInfo(info);
  EXPECT_EQ(NSBundleTVK::tvk_AppVersion(), "0.0.0 (7)");
}

TEST(ProcessInfoCategoryTest, PreviewOnlyWhenTheVariableIsOne) {
  struct Case {
    const char* value;  // nullptr = unset
    bool want;
  } cases[] = {{nullptr, false}, {"1", true}, {"0", false}, {"", false}, {"true", false}, {"11", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("XCODE_RUNNING_FOR_PREVIEWS", c.value, 1);
    } else {
      unsetenv("XCODE_RUNNING_FOR_PREVIEWS");
    }
    EXPECT_EQ(NSProcessInfoTVK::isSwiftUIPreview(), c.want);
  }
  // Removes the variable so later tests run without it.
  unsetenv("XCODE_RUNNING_FOR_PREVIEWS");
}

}  // namespace
