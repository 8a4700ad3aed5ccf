#include "Platform/foundation/value.h"

#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Platform/foundation/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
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
// million levels included. A caller may ask for a lower limit, never a
// higher one.
TEST(ValueTest, NestingBeyondTheLimitIsRefusedWithoutExhaustingTheStack) {
  auto nested = [](size_t depth, bool objects) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
  };
  constexpr size_t kMax = Value::kMaxParseDepth;
  const struct {
    size_t limit;  // kMax: Value::ParseJson(), else ParseJsonWithin()
    size_t depth;
    bool read;
  } cases[] = {{kMax, 1, true},        {kMax, kMax, true}, {kMax, kMax + 1, false}, {kMax, 1'000'000, false},
               {64, 64, true},         {64, 65, false},    {64, 1'000'000, false},  {1, 1, true},
               {2 * kMax, kMax, true}, {2 * kMax, kMax + 1, false}};
  for (bool objects : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.depth) + (objects ? " objects" : " arrays") + " within " + std::to_string(c.limit));
      const std::string text = nested(c.depth, objects);
      const auto parsed = c.limit == kMax ? Value::ParseJson(text) : tarvo::plat::ParseJsonWithin(text, c.limit);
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

// The compact JSON text (ToJson(), AppendJson()) is, byte for byte, what
// the JSON library's own writer makes of the same value: its escapes
// (control characters, quote and backslash; every other byte as it is) and
// its number forms. Stored texts and the wire depend on it.
std::string LibraryText(const Value& v) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  const std::function<void(const Value&)> write = [&](const Value& x) {
    switch (x.type()) {
      case Value::Type::kNull:
        w.Null();
        break;
      case Value::Type::kBool:
        w.Bool(x.AsBool());
        break;
      case Value::Type::kInt:
        w.Int64(x.AsInt());
        break;
      case Value::Type::kDouble:
        if (std::isfinite(x.AsDouble())) {
          w.Double(x.AsDouble());
        } else {
          w.Null();
        }
        break;
      case Value::Type::kString:
        w.String(x.str().data(), static_cast<rapidjson::SizeType>(x.str().size()));
        break;
      case Value::Type::kArray:
        w.StartArray();
        for (const Value& e : x.array()) write(e);
        w.EndArray();
        break;
      case Value::Type::kObject:
        w.StartObject();
        for (const auto& [k, e] : x.object()) {
          w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
          write(e);
        }
        w.EndObject();
        break;
    }
  };
  write(v);
  return std::string(buffer.GetString(), buffer.GetSize());
}

TEST(ValueTest, CompactJsonIsTheJsonLibrarysText) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  std::vector<Value> values = {
      Value(),
      Value(true),
      Value(false),
      Value(0),
      Value(-1),
      Value(std::numeric_limits<int64_t>::min()),
      Value(std::numeric_limits<int64_t>::max()),
      Value(every_byte),
      Value(std::string("nul\0inside", 10)),
      Value(""),
      Value::MakeArray(),
      Value::MakeObject(),
      Value::MakeObject({{every_byte, every_byte}, {"", Value::MakeObject({{"\"", Value::MakeArray()}})}}),
      Value(Value::Array{1, 2.5, "x", nullptr, Value::Array{Value::Array{}}, Value::MakeObject({{"k", -0.0}})}),
      Value(std::numeric_limits<double>::quiet_NaN()),
      Value(-std::numeric_limits<double>::infinity()),
  };
  for (double d : {0.0, -0.0, 0.1, 3.0, 1e21, 1e-7, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                   0.30000000000000004, 123456789012345680000.0, -42.5, 1e15, 1e16, 1e17}) {
    values.emplace_back(d);
  }
  // Doubles and integers of every magnitude and digit count.
  uint64_t bits = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 2000; ++i) {
    bits ^= bits << 13;
    bits ^= bits >> 7;
    bits ^= bits << 17;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.emplace_back(d);
    values.emplace_back(static_cast<int64_t>(bits) >> (i % 64));
  }
  for (const Value& v : values) {
    const std::string expected = LibraryText(v);
    SCOPED_TRACE(expected);
    EXPECT_EQ(v.ToJson(), expected);
    std::string appended = "kept:";
    AppendJson(v, appended);
    EXPECT_EQ(appended, "kept:" + expected);
  }
}

// The exact form writes what JSON carries as it is, and refuses the rest at
// the first fault in writing order (keys and members in key order), leaving
// the text it appends to as it was.
TEST(ValueTest, ExactJsonRefusesWhatJsonCannotCarry) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string bad = "a\xC0\xAF";  // an overlong encoding
  const struct {
    const char* label;
    Value value;
    JsonFault fault;
  } kCases[] = {
      {"plain object", Value::MakeObject({{"a", 1}, {"b", Value::Array{2.5, "caf\xC3\xA9"}}}), JsonFault::kNone},
      {"NaN", Value(nan), JsonFault::kNonFinite},
      {"infinity inside", Value::MakeObject({{"a", Value::Array{1, std::numeric_limits<double>::infinity()}}}),
       JsonFault::kNonFinite},
      {"ill-formed string", Value::Array{"ok", bad}, JsonFault::kNotUtf8},
      {"ill-formed key", Value::MakeObject({{bad, 1}}), JsonFault::kNotUtf8},
      {"NaN before an ill-formed string", Value::MakeObject({{"a", nan}, {"b", bad}}), JsonFault::kNonFinite},
      {"ill-formed string before NaN", Value::MakeObject({{"a", bad}, {"b", nan}}), JsonFault::kNotUtf8},
      {"ill-formed key before its NaN", Value::MakeObject({{bad, nan}}), JsonFault::kNotUtf8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string out = "kept:";
    EXPECT_EQ(AppendExactJson(c.value, out), c.fault);
    EXPECT_EQ(out, c.fault == JsonFault::kNone ? "kept:" + c.value.ToJson() : "kept:");
  }
}

// Pinned texts of values whose forms are easy to get wrong: escapes of
// control characters, quote and backslash (and no others: DEL, '/', line
// separators and non-ASCII bytes as they are, ill-formed ones too, as the
// compact form writes every byte it is given), number forms at the ends of
// their ranges, nesting and empty containers.
TEST(ValueTest, CompactJsonOfTrickyValues) {
  const struct {
    Value value;
    const char* json;
  } kCases[] = {
      {Value(std::string("\x00\x01\x1F \x7F", 5)), R"("\u0000\u0001\u001F )"
                                                   "\x7F\""},
      {Value("\b\t\n\f\r"), R"("\b\t\n\f\r")"},
      {Value("say \"hi\" \\ / ok"), R"("say \"hi\" \\ / ok")"},
      {Value("caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
      {Value("lone \xED\xA0\x80 surrogate, \xFF"), "\"lone \xED\xA0\x80 surrogate, \xFF\""},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(-0.0), "-0.0"},
      {Value(1e21), "1e21"},
      {Value(-1.5e-7), "-1.5e-7"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e308"},
      {Value(123456.0), "123456.0"},
      {Value::MakeObject({{"b", Value::Array{}}, {"a", Value::MakeObject()}, {"", Value::Array{Value(Value::Array{nullptr})}}}),
       R"({"":[[null]],"a":{},"b":[]})"},
      {Value::MakeObject({{"k\"\n", Value::MakeObject({{"x", Value::Array{true, false, -1, 0.25, "\\"}}})}}),
       R"({"k\"\n":{"x":[true,false,-1,0.25,"\\"]}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.value.ToJson(), c.json);
    EXPECT_EQ(c.value.ToJson(), LibraryText(c.value));
  }
}

// Keys and strings are scanned eight bytes at a time and copied whole when
// nothing in them is escaped (or, in the exact form, checked): each byte or
// sequence that is escaped, checked or at the edge of a class of bytes, at
// every place in strings up to three blocks long, comes out as the
// library's text in both forms; the exact form refuses what is not UTF-8
// and nothing else.
TEST(ValueTest, EachByteAtEachPlaceOfAStringIsWrittenAsTheLibraryWrites) {
  const std::string kPieces[] = {
      std::string(1, '\0'), "\x01", "\x08", "\n", "\x1F", " ", "!", "\"", "#", "/", "[", "\\", "]", "\x7F",
      "\x80", "\xA2", "\xDC", "\xFF", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\xAF",
  };
  for (size_t n = 1; n <= 25; ++n) {
    for (size_t at = 0; at < n; ++at) {
      for (const std::string& piece : kPieces) {
        std::string s(n, 'x');
        s.replace(at, 1, piece);
        const Value v(s);
        const std::string expected = LibraryText(v);
        SCOPED_TRACE(expected);
        EXPECT_EQ(v.ToJson(), expected);
        std::string exact = "kept:";
        const JsonFault fault = AppendExactJson(Value::MakeObject({{s, v}}), exact);
        if (IsValidUtf8(s)) {
          EXPECT_EQ(fault, JsonFault::kNone);
          EXPECT_EQ(exact, "kept:{" + expected + ":" + expected + "}");
        } else {
          EXPECT_EQ(fault, JsonFault::kNotUtf8);
          EXPECT_EQ(exact, "kept:");
        }
      }
    }
  }
}

// An object's members whose key and value are short and written as they
// are take a shorter way into the text than other members; both ways must
// give the library's text, in both forms, wherever a member falls in the
// writer's buffer and whatever members it follows: keys and strings at and
// just past the short length, with an escape, non-ASCII (well-formed or
// not), every value kind, integers at their limits.
TEST(ValueTest, ObjectMembersOfEveryKindAreWrittenAsTheLibraryWrites) {
  const std::string kShortest(40, 's'), kLonger(41, 'l'), kLong(300, 'L');
  const struct {
    const char* label;
    std::string key;
    Value value;
    JsonFault fault;  // of the exact form
  } kMembers[] = {
      {"short text", "coupon", Value("SPRING"), JsonFault::kNone},
      {"empty key and text", "", Value(""), JsonFault::kNone},
      {"longest short key and text", kShortest, Value(kShortest), JsonFault::kNone},
      {"key and text one past short", kLonger, Value(kLonger), JsonFault::kNone},
      {"long text", "k", Value(kLong), JsonFault::kNone},
      {"escape in key", "a\"b", Value(1), JsonFault::kNone},
      {"escape in text", "esc", Value("tab\\there\n"), JsonFault::kNone},
      {"control character last", "ctl", Value(std::string("abcdefg\x1F", 8)), JsonFault::kNone},
      {"well-formed non-ASCII", "caf\xC3\xA9", Value("na\xC3\xAFve \xF0\x9F\x98\x80"), JsonFault::kNone},
      {"ill-formed text", "bad", Value("a\xC0\xAF"), JsonFault::kNotUtf8},
      {"ill-formed key", "b\xFF", Value(2), JsonFault::kNotUtf8},
      {"int min", "min", Value(std::numeric_limits<int64_t>::min()), JsonFault::kNone},
      {"int max", "max", Value(std::numeric_limits<int64_t>::max()), JsonFault::kNone},
      {"small int", "n", Value(-7), JsonFault::kNone},
      {"zero", "z", Value(0), JsonFault::kNone},
      {"double", "d", Value(0.30000000000000004), JsonFault::kNone},
      {"whole double", "w", Value(42.0), JsonFault::kNone},
      {"not finite", "inf", Value(std::numeric_limits<double>::infinity()), JsonFault::kNonFinite},
      {"bool", "t", Value(true), JsonFault::kNone},
      {"null", "nul", Value(), JsonFault::kNone},
      {"array", "arr", Value(Value::Array{1, "x", Value::MakeObject({{"in", "y"}})}), JsonFault::kNone},
      {"object", "obj", Value::MakeObject({{"in", 1}, {"long", kLonger}}), JsonFault::kNone},
  };
  const auto check = [](const Value& v) {
    const std::string expected = LibraryText(v);
    EXPECT_EQ(v.ToJson(), expected);
    std::string exact = "kept:";
    const JsonFault fault = AppendExactJson(v, exact);
    EXPECT_EQ(exact, fault == JsonFault::kNone ? "kept:" + expected : "kept:");
    return fault;
  };
  for (const auto& m : kMembers) {
    SCOPED_TRACE(m.label);
    EXPECT_EQ(check(Value::MakeObject({{m.key, m.value}})), m.fault);
    // After each other member ("~" sorts after every other key used here).
    for (const auto& before : kMembers) {
      SCOPED_TRACE(before.label);
      const JsonFault fault = check(Value::MakeObject({{before.key, before.value}, {"~" + m.key, m.value}}));
      EXPECT_EQ(fault, before.fault != JsonFault::kNone ? before.fault : m.fault);
    }
    // After a run of short members that moves it through the writer's
    // buffer, with room for one more short member and without.
    for (size_t before = 0; before < 40; ++before) {
      SCOPED_TRACE(before);
      Value::Object o;
      for (size_t k = 0; k < before; ++k) {
        o.emplace("#" + std::to_string(100 + k),
                  k % 3 == 0 ? Value(kShortest.substr(k)) : Value(-static_cast<int64_t>(k)));
      }
      o.emplace("~" + m.key, m.value);
      EXPECT_EQ(check(Value(std::move(o))), m.fault);
    }
  }
  // All of them, and all of them nested in themselves: the first fault in
  // key order is the ill-formed text's.
  Value::Object all;
  for (const auto& m : kMembers) all.emplace(m.key, m.value);
  Value::Object nested = all;
  nested.emplace("~all", Value(all));
  EXPECT_EQ(check(Value(all)), JsonFault::kNotUtf8);
  EXPECT_EQ(check(Value(std::move(nested))), JsonFault::kNotUtf8);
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
