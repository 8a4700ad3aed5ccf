/*
 * Checks TVKSessionId. idWithSampling builds a lowercase UUID followed by a "-00" or "-01" suffix
 * that records the sampling decision. idWithSessionId reads that decision back from any text and
 * keeps the text unchanged.
 */
#include "core/session/TVKSessionId.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// The lowercase UUID form is followed by "-00" or "-01". Generated ids must match it, even though
// parsing also accepts uppercase.
const std::regex kIdForm("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}-0[01]$");

TEST(SessionIdTest, NewIdsCarryTheirSamplingDecision) {
  const struct {
    std::optional<double> sampling;
    const char* suffix;
  } kCases[] = {
      {0.0, "-00"}, {-3.0, "-00"}, {100.0, "-01"}, {250.0, "-01"}, {std::nullopt, "-01"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sampling ? std::to_string(*c.sampling) : "missing");
    // Twenty ids per rate, since at these rates the result must not depend on the draw.
    for (int i = 0; i < 20; ++i) {
      TVKSessionId id = TVKSessionId::idWithSampling(c.sampling);
      ASSERT_TRUE(id.sessionId().has_value());
      const std::string& text = *id.sessionId();
      EXPECT_TRUE(std::regex_match(text, kIdForm)) << text;
      EXPECT_EQ(text.substr(text.size() - 3), c.suffix);
      EXPECT_EQ(id.sampled(), std::string(c.suffix) == "-01");
      // Read back from the text alone, the decision is the same.
      EXPECT_EQ(TVKSessionId::idWithSessionId(text).sampled(), id.sampled());
    }
  }
}

TEST(SessionIdTest, TheDrawDecidesBetweenTheBounds) {
  // The second argument supplies the draw. At rate 12.34 a draw of 122 samples and 123 does not,
  // so the cut-off for this rate falls between those two draws.
  TVKSessionId in = TVKSessionId::idWithSampling(12.34, [] { return 122u; });
  TVKSessionId out = TVKSessionId::idWithSampling(12.34, [] { return 123u; });
  EXPECT_TRUE(in.sampled());
  EXPECT_FALSE(out.sampled());
  EXPECT_EQ(in.sessionId()->substr(37), "01");
  EXPECT_EQ(out.sessionId()->substr(37), "00");
  // Ids are fresh each time.
  EXPECT_NE(TVKSessionId::idWithSampling(100.0).sessionId(), TVKSessionId::idWithSampling(100.0).sessionId());
}

// Parsing marks an id sampled only when splitting on '-' gives exactly six parts and the last is
// exactly "01". The other parts are not checked for length, case or hex digits.
TEST(SessionIdTest, ParsingTable) {
  const struct {
    std::optional<std::string> text;
    bool sampled;
  } kCases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e-01", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e-00", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", false},       // no suffix: five parts
      {"0f8fad5b-d9cb-469f-a165-70867728950e-1", false},     // suffix must be "01"
      {"0f8fad5b-d9cb-469f-a165-70867728950e-01-", false},   // seven parts, last empty
      {"0f8fad5b-d9cb-469f-a165-70867728950e-01-01", false}, // seven parts
      {"abc-01", false},                                     // two parts ending in "01"
      {"a-b-c-d-e-01", true},                                // any six parts ending in "01"
      {"-----01", true},                                     // empty parts count
      {"0F8FAD5B-D9CB-469F-A165-70867728950E-01", true},
      {"01", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.value_or("(nil)"));
    TVKSessionId id = TVKSessionId::idWithSessionId(c.text);
    EXPECT_EQ(id.sampled(), c.sampled);
    // The stored id is the input as given, including an empty string or nullopt.
    EXPECT_EQ(id.sessionId(), c.text);
  }
}

}  // namespace
