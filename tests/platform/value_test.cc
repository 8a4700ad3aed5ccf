#include "Platform/foundation/value.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::plat {
namespace {

TEST(ValueTest, JsonRoundTripKeepsTypes) {
  auto v = Value::ParseJson(R"({"a":1,"b":2.5,"c":"x","d":[true,null],"e":{"f":-9007199254740993}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["a"].is_int());
  EXPECT_EQ((*v)["a"].AsInt(), 1);
  EXPECT_DOUBLE_EQ((*v)["b"].AsDouble(), 2.5);
  EXPECT_EQ((*v)["c"].AsString(), "x");
  EXPECT_TRUE((*v)["d"].At(0).AsBool());
  EXPECT_TRUE((*v)["d"].At(1).is_null());
  EXPECT_EQ((*v)["e"]["f"].AsInt(), -9007199254740993LL);
  auto again = Value::ParseJson(v->ToJson());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *v);
}

TEST(ValueTest, MalformedJsonAnswersNullopt) {
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "nul"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Value::ParseJson(text).has_value());
  }
}

// Text from outside (a page's script message, a server's answer) must not
// exhaust the stack: nesting up to the limit is read, deeper is refused, a
// million levels included.
TEST(ValueTest, NestingBeyondTheLimitIsRefusedWithoutExhaustingTheStack) {
  auto nested = [](size_t depth, bool objects) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
  };
  const struct {
    size_t depth;
    bool read;
  } cases[] = {{1, true}, {Value::kMaxParseDepth, true}, {Value::kMaxParseDepth + 1, false}, {1'000'000, false}};
  for (bool objects : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.depth) + (objects ? " objects" : " arrays"));
      const auto parsed = Value::ParseJson(nested(c.depth, objects));
      ASSERT_EQ(parsed.has_value(), c.read);
      if (!c.read) continue;
      const Value* v = &*parsed;
      for (size_t i = 0; i < c.depth; ++i) v = objects ? &(*v)["k"] : &v->At(0);
      EXPECT_EQ(v->AsInt(), 1);
    }
  }
}

TEST(ValueTest, WrongTypeAccessIsHarmless) {
  const Value arr = Value::ParseJson("[1,2]").value();
  EXPECT_TRUE(arr["key"].is_null());
  EXPECT_EQ(arr.Find("key"), nullptr);
  EXPECT_TRUE(arr.At(5).is_null());
  EXPECT_EQ(Value("text").AsInt(7), 7);
  EXPECT_EQ(Value().size(), 0u);
}

TEST(ValueTest, NonFiniteDoublesWriteAsNull) {
  Value v = Value::MakeObject({{"x", Value(1.0 / 0.0)}});
  EXPECT_EQ(v.ToJson(), R"({"x":null})");
}

TEST(ValueTest, FormatDoubleIsShortestExact) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{7, "7"}, {3.5, "3.5"}, {0.1, "0.1"}, {-2, "-2"}, {1e21, "1e+21"}, {123456789012, "123456789012"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(FormatDouble(c.in), c.out);
  }
}

// Whole numbers take a shortcut; its text must be the general shortest
// form's, fixed or exponent, at every magnitude and around each switch.
TEST(ValueTest, FormatDoubleOfWholeNumbersMatchesTheShortestForm) {
  auto shortest = [](double d) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
  };
  const struct {
    double in;
    const char* out;
  } fixed[] = {{0.0, "0"},        {-0.0, "-0"},     {10000, "10000"},  {100000, "1e+05"},
               {120000, "120000"}, {1200000, "1200000"}, {12000000, "1.2e+07"}, {-100000, "-1e+05"},
               {9007199254740991, "9007199254740991"}, {9007199254740992, "9007199254740992"}};
  for (const auto& c : fixed) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(FormatDouble(c.in), c.out);
  }
  std::vector<double> values;
  for (double p = 1; p < 1e17; p *= 10) {
    for (double m : {1.0, 2.0, 9.0, 12.0, 99.0, 101.0, 123.0, 1001.0, 12345.0, 1234567.0}) {
      values.push_back(m * p);
      values.push_back(m * p + 1);
      values.push_back(m * p - 1);
    }
  }
  for (int64_t v = (int64_t{1} << 53) - 20; v <= (int64_t{1} << 53) + 20; ++v) values.push_back(static_cast<double>(v));
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    values.push_back(static_cast<double>(x >> (11 + i % 53)));
  }
  for (double v : values) {
    for (double d : {v, -v}) {
      SCOPED_TRACE(shortest(d));
      EXPECT_EQ(FormatDouble(d), shortest(d));
    }
  }
}

}  // namespace
}  // namespace tarvo::plat
