/*
 * Checks how JSON turns into configuration models. It covers TVKVynConfig documents with their
 * session, report, tracing and collector parts, the headers a TVKTracingRule asks for, and
 * TVKRemoteConfig's per-type set with its cross-platform trace view. It also covers the compact
 * forms read by TVKModuleConfig and TVKTraceConfig. Most tests are tables pairing JSON input with
 * expected values: defaults, wrong JSON types, duplicates, skipped elements and saturating
 * out-of-range numbers.
 */
#include "core/config/TVKRemoteConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/config/TVKModuleConfig.h"
#include "core/config/TVKTraceConfig.h"
#include "core/config/TVKTracingConfig.h"

namespace {

// A parse failure is reported, and a default Value is returned so the case still runs.
plat::Value Parse(const std::string& json) {
  auto v = plat::Value::ParseJson(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v.value_or(plat::Value());
}

// TVKVynConfig::config takes a pointer; the null case is tested separately in
// NullDictionaryIsInvalid.
std::shared_ptr<const TVKVynConfig> Doc(const std::string& json) {
  plat::Value v = Parse(json);
  return TVKVynConfig::config(&v);
}

struct ModelCase {
  const char* json;
  std::function<void(const TVKVynConfig&)> check;
};

TEST(TVKVynConfigTest, DocumentsToModels) {
  const std::vector<ModelCase> cases = {
      // The empty document is invalid and disabled, everything else null.
      {"{}",
       [](const TVKVynConfig& c) {
         EXPECT_TRUE(c.isInvalid());
         EXPECT_FALSE(c.isEnabled());
         EXPECT_EQ(c.session(), nullptr);
         EXPECT_EQ(c.report(), nullptr);
         EXPECT_EQ(c.tracing(), nullptr);
         EXPECT_FALSE(c.collectors().has_value());
       }},
      // A non-object document counts as empty.
      {"[1,2]", [](const TVKVynConfig& c) { EXPECT_TRUE(c.isInvalid()); }},
      // Defaults of a valid document.
      {R"({"session":{}})",
       [](const TVKVynConfig& c) {
         EXPECT_FALSE(c.isInvalid());
         EXPECT_TRUE(c.isEnabled());
         ASSERT_NE(c.session(), nullptr);
         EXPECT_TRUE(c.session()->sampling().is_double());
         EXPECT_EQ(c.session()->sampling().AsDouble(), 100.0);
         ASSERT_NE(c.report(), nullptr);
         EXPECT_EQ(c.report()->flushInterval(), 5000);
         EXPECT_EQ(c.report()->maxBatchCount(), 50);
         ASSERT_NE(c.tracing(), nullptr);
         EXPECT_FALSE(c.tracing()->isEnabled());
         EXPECT_FALSE(c.tracing()->rules().has_value());
         EXPECT_FALSE(c.collectors().has_value());
       }},
      {R"({"enable":false})",
       [](const TVKVynConfig& c) {
         EXPECT_FALSE(c.isInvalid());
         EXPECT_FALSE(c.isEnabled());
       }},
      {R"({"session":{"sampling":12.5},"report":{"flush_interval":100,"max_batch_count":7.9}})",
       [](const TVKVynConfig& c) {
         EXPECT_EQ(c.session()->sampling().AsDouble(), 12.5);
         EXPECT_EQ(c.report()->flushInterval(), 100);
         // max_batch_count 7.9 is truncated to 7, not rounded.
         EXPECT_EQ(c.report()->maxBatchCount(), 7);
       }},
      // Rule gating: the rule's own switch counts only under an enabled tracing object.
      {R"({"tracing":{"enable":false,"rules":[{"enable":true}]}})",
       [](const TVKVynConfig& c) {
         ASSERT_TRUE(c.tracing()->rules().has_value());
         ASSERT_EQ(c.tracing()->rules()->size(), 1u);
         EXPECT_FALSE(c.tracing()->rules()->at(0)->isEnabled());
       }},
      {R"({"tracing":{"enable":true,"rules":[{"enable":true}]}})",
       [](const TVKVynConfig& c) {
         const auto& rule = *c.tracing()->rules()->at(0);
         EXPECT_TRUE(rule.isEnabled());
         // A rule without protocols gets ["tracecontext"], and one without match_exp gets
         // "equals".
         EXPECT_EQ(rule.protocols(), std::vector<std::string>{"tracecontext"});
         EXPECT_EQ(rule.match(), "");
         EXPECT_EQ(rule.matchExp(), "equals");
         EXPECT_FALSE(rule.sampling().has_value());
         EXPECT_FALSE(rule.isBaggageEnabled());
         EXPECT_FALSE(rule.isTracestateEnabled());
       }},
      {R"({"tracing":{"enable":true,"rules":[{"enable":true,"baggage":true,"tracestate":true,)"
       R"("protocols":["b3",7,"w3c"],"sampling":30,"match":"api.example","match_exp":"contains"}]}})",
       [](const TVKVynConfig& c) {
         const auto& rule = *c.tracing()->rules()->at(0);
         EXPECT_TRUE(rule.isBaggageEnabled());
         EXPECT_TRUE(rule.isTracestateEnabled());
         // The non-string entry 7 is dropped, and the remaining names keep their order.
         EXPECT_EQ(rule.protocols(), (std::vector<std::string>{"b3", "w3c"}));
         ASSERT_TRUE(rule.sampling().has_value());
         EXPECT_EQ(*rule.sampling(), plat::Value(30));
         EXPECT_EQ(rule.match(), "api.example");
         EXPECT_EQ(rule.matchExp(), "contains");
       }},
      // An empty rules array leaves no rules; non-object rules are skipped.
      {R"({"tracing":{"enable":true,"rules":[]}})",
       [](const TVKVynConfig& c) { EXPECT_FALSE(c.tracing()->rules().has_value()); }},
      {R"({"tracing":{"enable":true,"rules":[null,3,"x",{"match":"a"}]}})",
       [](const TVKVynConfig& c) {
         ASSERT_EQ(c.tracing()->rules()->size(), 1u);
         EXPECT_EQ(c.tracing()->rules()->at(0)->match(), "a");
       }},
      // Collector sampling is truncated; `enabled` needs exactly 100.
      {R"({"collectors":[{"name":"network","sampling":99.9,"enable":true}]})",
       [](const TVKVynConfig& c) {
         const auto& m = *c.collectors()->at("network");
         EXPECT_EQ(m.sample(), 99);
         EXPECT_FALSE(m.enabled());
         EXPECT_TRUE(m.enable());
       }},
      {R"({"collectors":[{"name":"crash","sampling":100,"threshold":null,"spaMode":true},)"
       R"({"name":"lagstuck","threshold":3000,"spaMode":{"a":1}},{"name":"h5","spaMode":"hash"},)"
       R"({"name":"view","spaMode":2.5},{"name":"action","spaMode":null}]})",
       [](const TVKVynConfig& c) {
         const auto& cs = *c.collectors();
         EXPECT_TRUE(cs.at("crash")->enabled());
         // A null threshold reads as 0.
         EXPECT_EQ(cs.at("crash")->threshold(), 0);
         // spaMode keeps a string unchanged and renders other values as text: true becomes "1",
         // 2.5 becomes "2.5", and an object becomes its JSON. Null gives no value.
         EXPECT_EQ(cs.at("crash")->spaMode(), "1");
         EXPECT_EQ(cs.at("lagstuck")->threshold(), 3000);
         EXPECT_EQ(cs.at("lagstuck")->spaMode(), R"({"a":1})");
         EXPECT_EQ(cs.at("h5")->spaMode(), "hash");
         EXPECT_EQ(cs.at("view")->spaMode(), "2.5");
         EXPECT_FALSE(cs.at("action")->spaMode().has_value());
         // A collector with neither enable nor sampling is off, with sample 0.
         EXPECT_FALSE(cs.at("action")->enable());
         EXPECT_EQ(cs.at("action")->sample(), 0);
       }},
      // A later collector of the same name replaces the earlier one.
      {R"({"collectors":[{"name":"view","sampling":10},{"name":"view","sampling":20}]})",
       [](const TVKVynConfig& c) {
         ASSERT_EQ(c.collectors()->size(), 1u);
         EXPECT_EQ(c.collectors()->at("view")->sample(), 20);
       }},
      // Collectors without a (string) name and non-object elements are skipped.
      {R"({"collectors":[{"sampling":100},{"name":5},7,null,{"name":"custom"}]})",
       [](const TVKVynConfig& c) {
         ASSERT_EQ(c.collectors()->size(), 1u);
         EXPECT_EQ(c.collectors()->count("custom"), 1u);
       }},
      // An empty collectors array is an empty (present) dictionary.
      {R"({"collectors":[]})",
       [](const TVKVynConfig& c) {
         ASSERT_TRUE(c.collectors().has_value());
         EXPECT_TRUE(c.collectors()->empty());
       }},
      // Wrong JSON types count as absent and take the defaults.
      {R"({"enable":null,"session":[],"report":{"flush_interval":"9","max_batch_count":null},)"
       R"("tracing":{"enable":"yes","rules":{}},"collectors":{"name":"view"}})",
       [](const TVKVynConfig& c) {
         EXPECT_FALSE(c.isInvalid());
         EXPECT_TRUE(c.isEnabled());
         EXPECT_EQ(c.session()->sampling().AsDouble(), 100.0);
         EXPECT_EQ(c.report()->flushInterval(), 5000);
         EXPECT_EQ(c.report()->maxBatchCount(), 50);
         EXPECT_FALSE(c.tracing()->isEnabled());
         EXPECT_FALSE(c.tracing()->rules().has_value());
         EXPECT_FALSE(c.collectors().has_value());
       }},
      {R"({"enable":"false","session":{"sampling":"50"},"tracing":[]})",
       [](const TVKVynConfig& c) {
         // The string "false" is not a boolean, so enable keeps its default of true. Likewise "50"
         // leaves sampling at 100.
         EXPECT_TRUE(c.isEnabled());
         EXPECT_EQ(c.session()->sampling().AsDouble(), 100.0);
         EXPECT_FALSE(c.tracing()->isEnabled());
       }},
      {R"({"collectors":[{"name":"view","sampling":"100","enable":"true","threshold":"5"}]})",
       [](const TVKVynConfig& c) {
         const auto& m = *c.collectors()->at("view");
         // String forms such as "100", "true" and "5" are not converted, so the defaults 0 and
         // false apply.
         EXPECT_EQ(m.sample(), 0);
         EXPECT_FALSE(m.enable());
         EXPECT_EQ(m.threshold(), 0);
       }},
      // Out-of-range numbers saturate instead of overflowing.
      {R"({"report":{"flush_interval":1e300,"max_batch_count":-1e300},)"
       R"("collectors":[{"name":"view","sampling":-1e30}]})",
       [](const TVKVynConfig& c) {
         // 1e300 clamps to the int64 maximum, and -1e300 and -1e30 clamp to the minimum.
         EXPECT_EQ(c.report()->flushInterval(), std::numeric_limits<int64_t>::max());
         EXPECT_EQ(c.report()->maxBatchCount(), std::numeric_limits<int64_t>::min());
         EXPECT_EQ(c.collectors()->at("view")->sample(), std::numeric_limits<int64_t>::min());
       }},
  };
  for (const ModelCase& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto doc = Doc(tc.json);
    ASSERT_NE(doc, nullptr);
    tc.check(*doc);
  }
}

TEST(TVKVynConfigTest, NullDictionaryIsInvalid) {
  // A null dictionary still gives a document, not null, and that document counts as invalid and
  // disabled.
  auto doc = TVKVynConfig::config(nullptr);
  EXPECT_TRUE(doc->isInvalid());
  EXPECT_FALSE(doc->isEnabled());
}

// The headers a rule's protocols ask for, read once when the rule is made:
// the default, each name that asks for a header, names that ask for none
// (also mixed in), and an empty list.
TEST(TVKTracingRuleTest, ProtocolsAskForTheirHeaders) {
  const struct {
    const char* rule;
    bool traceparent;
    bool sw8;
  } cases[] = {
      {R"({})", true, false},
      {R"({"protocols":["tracecontext"]})", true, false},
      {R"({"protocols":["w3c"]})", true, false},
      {R"({"protocols":["sw8"]})", false, true},
      {R"({"protocols":["b3",7,"sw8","w3c"]})", true, true},
      {R"({"protocols":["b3","SW8","W3C"]})", false, false},
      {R"({"protocols":[]})", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rule);
    const plat::Value dict = Parse(tc.rule);
    TVKTracingRule rule(&dict, true);
    // tracecontext or w3c asks for traceparent, and sw8 asks for sw8. Matching is case-sensitive,
    // and an empty list asks for neither, unlike an absent list.
    EXPECT_EQ(rule.asks().traceparent, tc.traceparent);
    EXPECT_EQ(rule.asks().sw8, tc.sw8);
  }
}

// config() with no argument, with null or with {} gives an empty set, while configFromVynConfig
// with no argument gives null.
TEST(TVKRemoteConfigTest, ConfigFromDictionaryAndAddConfig) {
  EXPECT_TRUE(TVKRemoteConfig::config()->configs().empty());
  EXPECT_TRUE(TVKRemoteConfig::config(nullptr)->configs().empty());
  plat::Value empty = Parse("{}");
  EXPECT_TRUE(TVKRemoteConfig::config(&empty)->configs().empty());
  EXPECT_EQ(TVKRemoteConfig::configFromVynConfig(), nullptr);

  plat::Value doc = Parse(R"({"enable":true})");
  // A document passed to config becomes the app document, and no web document is made.
  auto config = TVKRemoteConfig::config(&doc);
  ASSERT_NE(config->getAppConfig(), nullptr);
  EXPECT_EQ(config->getWebConfig(), nullptr);
  EXPECT_TRUE(config->getAppConfig()->isEnabled());

  // addConfig replaces the document of a type. Adding null leaves the existing one in place, as
  // the web checks show.
  config->addConfig(Doc(R"({"enable":false})"), TVK_CONFIG_APP);
  config->addConfig(Doc(R"({"session":{}})"), TVK_CONFIG_WEB);
  EXPECT_EQ(config->configs().size(), 2u);
  EXPECT_FALSE(config->getAppConfig()->isEnabled());
  ASSERT_NE(config->getWebConfig(), nullptr);
  config->addConfig(nullptr, TVK_CONFIG_WEB);
  EXPECT_NE(config->getWebConfig(), nullptr);
}

// The view needs a valid app document, so there is none for null, for an empty set, or when the
// app document is invalid.
TEST(TVKRemoteConfigTest, CrossPlatformTraceView) {
  EXPECT_FALSE(TVKNetworkTraceConfigView(nullptr).has_value());
  auto config = TVKRemoteConfig::config();
  EXPECT_FALSE(TVKNetworkTraceConfigView(config.get()).has_value());
  config->addConfig(Doc("{}"), TVK_CONFIG_APP);  // invalid: no tracing object
  EXPECT_FALSE(TVKNetworkTraceConfigView(config.get()).has_value());

  config->addConfig(Doc(R"({"session":{}})"), TVK_CONFIG_APP);
  auto view = TVKNetworkTraceConfigView(config.get());
  ASSERT_TRUE(view.has_value());
  // A valid document without tracing yields enable false and an empty rules array.
  EXPECT_EQ(*view, Parse(R"({"enable":false,"rules":[]})"));

  // The second rule has no enable, so it is off in the view even under enabled tracing. Its empty
  // protocol list stays empty, while the first rule gets the default list.
  config->addConfig(Doc(R"({"tracing":{"enable":true,"rules":[{"enable":true},)"
                        R"({"sampling":12.5,"match":"m","match_exp":"regex","protocols":[]}]}})"),
                    TVK_CONFIG_APP);
  view = TVKNetworkTraceConfigView(config.get());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, Parse(R"({"enable":true,"rules":[)"
                         R"({"enable":true,"baggage":false,"tracestate":false,"sampling":100,)"
                         R"("match":"","match_exp":"equals","protocols":["tracecontext"]},)"
                         R"({"enable":false,"baggage":false,"tracestate":false,"sampling":12.5,)"
                         R"("match":"m","match_exp":"regex","protocols":[]}]})"));
  // The rule without sampling carries the integer 100, not a double.
  EXPECT_TRUE((*view)["rules"].At(0)["sampling"].is_int());
}

// The keys n, c and tv feed name(), sample() and threshold(). Sample 100 makes enabled true, and a
// null tv gives 0.
TEST(TVKModuleConfigTest, CompactFormAndPlaceholder) {
  plat::Value compact = Parse(R"({"n":"crash","c":100,"tv":250})");
  auto m = TVKModuleConfig::moduleWithDict(compact);
  EXPECT_EQ(m->name(), "crash");
  EXPECT_EQ(m->sample(), 100);
  EXPECT_TRUE(m->enabled());
  EXPECT_EQ(m->threshold(), 250);
  plat::Value null_threshold = Parse(R"({"n":"x","tv":null})");
  EXPECT_EQ(TVKModuleConfig::moduleWithDict(null_threshold)->threshold(), 0);

  auto placeholder = TVKModuleConfig::invalidModule("launch");
  EXPECT_EQ(placeholder->name(), "launch");
  EXPECT_FALSE(placeholder->enable());
  EXPECT_EQ(placeholder->sample(), 0);
  EXPECT_FALSE(placeholder->enabled());
}

// Each row gives the expected type, sample and enabled. rhr enables only when it is an array, even
// an empty one, and sample falls back to 100 when no rule has rhsr. The domain is "r" in every
// row.
TEST(TVKTraceConfigTest, CompactAndRuleForms) {
  struct Case {
    const char* json;
    int64_t type;
    int64_t sample;
    bool enabled;
  };
  const Case cases[] = {
      {R"({})", 0, 100, false},
      {R"({"rhr":{}})", 0, 100, false},
      {R"({"rhr":[]})", 0, 100, true},
      {R"({"rhr":[{"rhsr":30,"rht":4}]})", 2, 30, true},
      {R"({"rhr":[{"rht":5}]})", 1, 100, true},
      {R"({"rhr":[{"rht":6},{"rhsr":7}]})", 1, 7, true},
      {R"({"rhr":[{"rht":3},7,null]})", 0, 100, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto t = TVKTraceConfig::moduleWithDict(Parse(tc.json));
    EXPECT_EQ(t->domain(), "r");
    EXPECT_EQ(t->type(), tc.type);
    EXPECT_EQ(t->sample(), tc.sample);
    EXPECT_EQ(t->enabled(), tc.enabled);
  }

  // The rule form reads the key protocol, in the singular, and truncates sampling 55.8 to 55.
  auto rule = TVKTraceConfig::moduleWithVynConfig(
      Parse(R"({"enable":true,"sampling":55.8,"protocol":["tracecontext"],"match":"h","match_exp":"prefix"})"));
  EXPECT_TRUE(rule->enabled());
  EXPECT_EQ(rule->sample(), 55);
  EXPECT_EQ(rule->protocols(), std::vector<std::string>{"tracecontext"});
  EXPECT_EQ(rule->match(), "h");
  EXPECT_EQ(rule->matchExp(), "prefix");
  // setEnabled can only switch off.
  rule->setEnabled(true);
  EXPECT_TRUE(rule->enabled());
  rule->setEnabled(false);
  EXPECT_FALSE(rule->enabled());
  rule->setEnabled(true);
  EXPECT_FALSE(rule->enabled());
}

}  // namespace
