/*
 * Tests the JSON parsing and writing helpers. NSDataTVK::tvk_toDictionary answers an object for
 * object text, an empty object for any other valid top level, and nullopt for unreadable or
 * too-deeply nested text. NSStringTVK::toDictionary always answers an object and logs one error
 * line for unreadable text. NSDictionaryTVK and NSArrayTVK write compact JSON with keys in sorted
 * order, answering nullopt for the wrong type, non-finite numbers or non-UTF-8 text. Nested builds
 * bracket-only text of a chosen depth to probe the nesting limit.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/utils/NSArray+TVK.h"
#include "core/utils/NSData+TVK.h"
#include "core/utils/NSDictionary+TVK.h"
#include "core/utils/NSString+TVK.h"
#include "tests/support/log_capture.h"

namespace {

using tarvo_test::LogCapture;

// For example, Nested(2) is "[[]]", two arrays deep.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonToDictionaryTest, DataAnswersObjectsAndEmptyObjectForOtherTopLevels) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // JSON of the answer; nullopt = nil
  } cases[] = {
      {R"({"a":1,"b":[true,null],"c":{"d":"e"}})", R"({"a":1,"b":[true,null],"c":{"d":"e"}})"},
      {"{}", "{}"},
      {"[1,2,3]", "{}"},
      {"[{\"a\":1}]", "{}"},
      {"\"text\"", "{}"},
      {"42", "{}"},
      {"null", "{}"},
      {"", std::nullopt},
      {"{", std::nullopt},
      {"{\"a\":}", std::nullopt},
      {"{\"a\":\"\xff\"}", std::nullopt},  // not UTF-8
      {Nested(NSDataTVK::kMaxJsonDepth + 1), std::nullopt},
  };
  // A valid array, string, number or null still answers an empty object; only empty, broken,
  // non-UTF-8 or too-deep text answers nullopt.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto got = NSDataTVK::tvk_toDictionary(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_TRUE(got->is_object());
      EXPECT_EQ(got->ToJson(), *c.want);
    }
  }
  // Nesting at the limit is still parsed (and is an array: empty object).
  auto deep = NSDataTVK::tvk_toDictionary(Nested(NSDataTVK::kMaxJsonDepth));
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->ToJson(), "{}");
}

TEST(JsonToDictionaryTest, NestingCountIgnoresBracketsInStrings) {
  // The value is 2000 '[' plus an escaped quote, 2001 characters; the escaped quote checks that
  // the depth count does not end the string early at \".
  std::string text = "{\"a\":\"" + std::string(2000, '[') + "\\\"" + "\"}";
  EXPECT_FALSE(NSDataTVK::tvk_jsonNestingExceeds(text));
  auto got = NSDataTVK::tvk_toDictionary(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["a"].str().size(), 2001u);
}

// Page messages reach the string helper: whatever the text, the answer can
// be indexed as a dictionary, and only unreadable text is reported.
TEST(StringToDictionaryTest, AlwaysAnswersAnObjectAndReportsParseErrors) {
  struct Case {
    std::string text;
    std::string want_json;
    bool logs;
  } cases[] = {
      {R"({"type":"event","data":{"x":1}})", R"({"data":{"x":1},"type":"event"})", false},
      {R"([{"type":"event"}])", "{}", false},
      {"17", "{}", false},
      {"not json", "{}", true},
      {"", "{}", true},
      {"{\"a\":\"\xc3\"}", "{}", true},
      {Nested(100000), "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    // Unreadable-text lines are written at error level, so a capture at kError still sees them.
    LogCapture log(plat::LogLevel::kError);  // the system log is written whatever the level
    plat::Value got = NSStringTVK::toDictionary(c.text);
    EXPECT_TRUE(got.is_object());
    EXPECT_EQ(got.ToJson(), c.want_json);
    // Indexing a missing key answers the default, so even the empty object can be read like a
    // message.
    EXPECT_EQ(got["type"].AsString("missing"), c.want_json == "{}" ? "missing" : "event");
    auto lines = log.lines();
    if (c.logs) {
      ASSERT_EQ(lines.size(), 1u);
      const std::string prefix = "[TarvoRUM] [ERROR  ] [rum] NSString to NSDictionary error. ";
      EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
      EXPECT_GT(lines[0].size(), prefix.size());
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(JsonWriterTest, DictionaryAndArrayWriteCompactJson) {
  plat::Value dict = plat::Value::MakeObject({{"b", 1}, {"a", "x\"y"}, {"c", plat::Value::MakeArray()}});
  EXPECT_EQ(NSDictionaryTVK::toData(dict), std::optional<std::string>(R"({"a":"x\"y","b":1,"c":[]})"));
  EXPECT_EQ(NSDictionaryTVK::toJSONString(dict), NSDictionaryTVK::toData(dict));

  plat::Value arr = plat::Value::MakeArray();
  arr.Push(1);
  arr.Push(2.5);
  arr.Push(dict);
  EXPECT_EQ(NSArrayTVK::toJSONString(arr),
            std::optional<std::string>(R"([1,2.5,{"a":"x\"y","b":1,"c":[]}])"));
}

TEST(JsonWriterTest, InvalidContainersAnswerNulloptAndOnlySerialisationErrorsWarn) {
  plat::Value arr = plat::Value::MakeArray();
  arr.Push(1);
  plat::Value dict = plat::Value::MakeObject({{"a", 1}});
  plat::Value nan_dict = plat::Value::MakeObject({{"n", std::nan("")}});
  plat::Value inf_arr = plat::Value::MakeArray();
  inf_arr.Push(std::numeric_limits<double>::infinity());
  plat::Value bad_text_dict = plat::Value::MakeObject({{"a", "\xff"}});
  plat::Value bad_key_dict = plat::Value::MakeObject({{"\xc3", 1}});
  plat::Value bad_text_arr = plat::Value::MakeArray();
  bad_text_arr.Push(bad_text_dict);

  LogCapture log;
  // Wrong container types and non-finite numbers answer nullopt without logging anything.
  EXPECT_FALSE(NSDictionaryTVK::toData(arr).has_value());  // wrong type
  EXPECT_FALSE(NSDictionaryTVK::toData(plat::Value("x")).has_value());
  EXPECT_FALSE(NSArrayTVK::toJSONString(dict).has_value());
  EXPECT_FALSE(NSDictionaryTVK::toData(nan_dict).has_value());
  EXPECT_FALSE(NSArrayTVK::toJSONString(inf_arr).has_value());
  EXPECT_TRUE(log.lines().empty());

  // Non-UTF-8 text in a value or a key fails during serialisation and logs one warning each; a bad
  // dictionary nested inside an array is reported with the array tag.
  EXPECT_FALSE(NSDictionaryTVK::toJSONString(bad_text_dict).has_value());
  EXPECT_FALSE(NSDictionaryTVK::toJSONString(bad_key_dict).has_value());
  EXPECT_FALSE(NSArrayTVK::toJSONString(bad_text_arr).has_value());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("[TarvoRUM] [WARN   ] [rum] [dictionary] to json string error. ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("[TarvoRUM] [WARN   ] [rum] [dictionary] to json string error. ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("[TarvoRUM] [WARN   ] [rum] [array] to json string error. ", 0), 0u);
}

TEST(JsonWriterTest, ToDictionaryPassesOnlyObjects) {
  plat::Value dict = plat::Value::MakeObject({{"a", 1}});
  plat::Value arr = plat::Value::MakeArray();
  plat::Value text("x");
  // An object comes back as the same pointer; anything else, including a null pointer, answers
  // nullptr.
  EXPECT_EQ(NSDictionaryTVK::tvk_toDictionary(&dict), &dict);
  EXPECT_EQ(NSDictionaryTVK::tvk_toDictionary(&arr), nullptr);
  EXPECT_EQ(NSDictionaryTVK::tvk_toDictionary(&text), nullptr);
  EXPECT_EQ(NSDictionaryTVK::tvk_toDictionary(nullptr), nullptr);
}

}  // namespace
