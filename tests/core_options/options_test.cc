/*
 * Tests the options object. It checks how setEndpoint reduces an endpoint to its host and warns
 * about what it dropped. It checks how getUploadAddress builds the upload URL from that host, an
 * optional override host, the device id and percent-encoded query values, along with the URL host
 * parser and encoder behind them. It also covers the plain fields, the framework list and the
 * per-thread view of the remote configuration. Each TEST_F gets a fresh instance and a private
 * keychain folder with a known device id from the fixture, and TVKOptions::options() makes further
 * independent instances.
 */
#include "core/options/TVKOptions.h"

#include <gtest/gtest.h>

#include "core/config/TVKRemoteConfig.h"
#include "core/utils/TVKDispatchQueue.h"
#include "options_test_support.h"

namespace {

using tvk_options_test::LogCapture;
using tvk_options_test::OptionsTest;
using O = std::optional<std::string>;

// Stored before every endpoint case, so a refused input can be seen to leave the stored value as
// it was.
constexpr const char* kPrevious = "previous.example.com";

// Only the endpoint's host is kept (uploads and pulls go to its port 443
// over HTTPS); what else it named is dropped with a warning that says what.
TEST_F(OptionsTest, EndpointKeepsOnlyTheHost) {
  // Scheme names match whatever their case and never stay in the stored value, while a hostname
  // keeps its case. An explicit port 443 draws no warning. An IPv6 literal is stored lowercase and
  // compressed, so the 0:0 run becomes ::.
  const struct {
    O input;
    O stored;  // what endpoint() answers afterwards
    const char* warning;  // nullptr: no warning
  } kCases[] = {
      {"collector.example.com", "collector.example.com", nullptr},
      {"https://collector.example.com", "collector.example.com", nullptr},
      {"https://collector.example.com/", "collector.example.com", nullptr},
      {"http://collector.example.com", "collector.example.com",
       "[options] endpoint http://collector.example.com: only its host is used; dropped the scheme http (uploads use "
       "https)"},
      {"https://collector.example.com:8443/rum/path?x=1#frag", "collector.example.com",
       "[options] endpoint https://collector.example.com:8443/rum/path?x=1#frag: only its host is used; dropped the "
       "port 8443, the path /rum/path, the query x=1, the fragment frag"},
      {"HTTPS://Collector.Example.com:8443/p", "Collector.Example.com",
       "[options] endpoint HTTPS://Collector.Example.com:8443/p: only its host is used; dropped the port 8443, the "
       "path /p"},
      {"HtTp://collector.example.com", "collector.example.com",
       "[options] endpoint HtTp://collector.example.com: only its host is used; dropped the scheme http (uploads use "
       "https)"},
      // Begins with "http" but names no scheme: a host all the same.
      {"httpcollector.example.com", "httpcollector.example.com", nullptr},
      {"http.example.com/path", "http.example.com",
       "[options] endpoint http.example.com/path: only its host is used; dropped the path /path"},
      {"collector.example.com:8080", "collector.example.com",
       "[options] endpoint collector.example.com:8080: only its host is used; dropped the port 8080"},
      {"collector.example.com/some/path?q=1", "collector.example.com",
       "[options] endpoint collector.example.com/some/path?q=1: only its host is used; dropped the path /some/path, "
       "the query q=1"},
      {"10.0.0.7:443", "10.0.0.7", nullptr},  // the port used anyway
      {"[::1]:8443", "[::1]", "[options] endpoint [::1]:8443: only its host is used; dropped the port 8443"},
      {"[2001:DB8:0:0::1]", "[2001:db8::1]", nullptr},  // IPv6 in its canonical form
      {"user:pw@collector.example.com", "collector.example.com",
       "[options] endpoint user:pw@collector.example.com: only its host is used; dropped the user information"},
      // A URL without a host stores none.
      {"https://", std::nullopt, nullptr},
      {"https:///path", std::nullopt, nullptr},
      // Refused: the stored endpoint is unchanged.
      {"", kPrevious, "[options] endpoit should not be nil or empty"},
      {std::nullopt, kPrevious, "[options] endpoit should not be nil or empty"},
      {"collector example.com", kPrevious, "[options] endpoit shoud be a valid url"},
      {"https://bad host", kPrevious, "[options] endpoit shoud be a valid url"},
      {"https://[::1", kPrevious, "[options] endpoit shoud be a valid url"},
      {"ht tp://x.example.com", kPrevious, "[options] endpoit shoud be a valid url"},
      {"collector.example.com:99999", kPrevious, "[options] endpoit shoud be a valid url"},
      {"https://collector.example.com:port", kPrevious, "[options] endpoit shoud be a valid url"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input.value_or("(nil)"));
    options_->setEndpoint(kPrevious);
    ASSERT_EQ(options_->endpoint(), kPrevious);
    // Opened after the reset, the capture holds only what the setEndpoint under test logs. A
    // warned case must log exactly that one line, with the logger's fixed prefix before the
    // message.
    LogCapture log;
    options_->setEndpoint(c.input);
    // A refused input keeps kPrevious, while a URL with a scheme and no host stores no endpoint at
    // all and logs nothing.
    EXPECT_EQ(options_->endpoint(), c.stored);
    if (c.warning) {
      EXPECT_EQ(log.CountExact(std::string("[TarvoRUM] [WARN   ] [rum] ") + c.warning), 1u) << ::testing::PrintToString(log.lines());
      EXPECT_EQ(log.size(), 1u);
    } else {
      EXPECT_EQ(log.size(), 0u) << ::testing::PrintToString(log.lines());
    }
  }
}

// Builds the URL every case expects: HTTPS to the host, the fixed upload path, the fixture's
// device id and version 2.0.2, then the given rest of the query.
std::string Expected(const std::string& host, const std::string& query_rest) {
  return "https://" + host + "/rum/mobile/upload?deviceId=0123456789ABCDEF0123456789ABCDEF&version=2.0.2" +
         query_rest;
}

TEST_F(OptionsTest, UploadAddressFromTheEndpointHost) {
  EXPECT_EQ(options_->getUploadAddress(), std::nullopt) << "no endpoint yet";
  // Workspace and then service id follow the version in every address.
  options_->setWorkspace("ws-1");
  options_->setServiceId("svc_2");
  const struct {
    const char* endpoint;
    const char* host;
  } kCases[] = {
      {"collector.example.com", "collector.example.com"},
      {"https://collector.example.com:8443/rum/ingest?x=1", "collector.example.com"},
      {"http://collector.example.com", "collector.example.com"},
      {"httpcollector.example.com", "httpcollector.example.com"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    options_->setEndpoint(c.endpoint);
    // Only the stored host reaches the address, so the endpoint's scheme, port, path and query
    // never appear in it.
    EXPECT_EQ(options_->getUploadAddress(), Expected(c.host, "&workspace=ws-1&service_id=svc_2"));
  }
}

TEST_F(OptionsTest, UploadAddressOverrideReplacesTheHostOnly) {
  options_->setEndpoint("collector.example.com");
  options_->setWorkspace("ws");
  options_->setServiceId("svc");
  const struct {
    O override_address;
    const char* host;
  } kCases[] = {
      {"https://upload.example.net:9443/other/path?a=b", "upload.example.net"},
      {"http://upload.example.net", "upload.example.net"},
      {"upload.example.net", "collector.example.com"},  // no URL: ignored
      {"https:///nohost", "collector.example.com"},     // no host: ignored
      {"", "collector.example.com"},
      {std::nullopt, "collector.example.com"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.override_address.value_or("(nil)"));
    // uploadAddress() answers the override as stored. getUploadAddress takes only its host, and
    // only when it parses as a URL with a host.
    options_->setUploadAddress(c.override_address);
    EXPECT_EQ(options_->uploadAddress(), c.override_address);
    // A bare host or a host-less URL as override falls back to the endpoint's host.
    EXPECT_EQ(options_->getUploadAddress(), Expected(c.host, "&workspace=ws&service_id=svc"));
  }
  // The override alone makes no address.
  auto fresh = TVKOptions::options();
  fresh->setUploadAddress("https://upload.example.net");
  EXPECT_EQ(fresh->getUploadAddress(), std::nullopt);
}

TEST_F(OptionsTest, UploadAddressQueryValuesArePercentEncoded) {
  options_->setEndpoint("collector.example.com");
  EXPECT_EQ(options_->getUploadAddress(), Expected("collector.example.com", "&workspace=&service_id="))
      << "missing workspace and service give empty values";
  options_->setWorkspace("my ws&x=1");
  options_->setServiceId("svc/\xc3\xa9?#%");
  // Space, &, =, /, ?, # and % and each non-ASCII byte become % and two uppercase hex digits.
  EXPECT_EQ(options_->getUploadAddress(),
            Expected("collector.example.com", "&workspace=my%20ws%26x%3D1&service_id=svc%2F%C3%A9%3F%23%25"));
  // Ordinary ids are byte-identical, and every call reads the current values.
  options_->setWorkspace("Ws-1_a.b~c");
  options_->setServiceId("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(options_->getUploadAddress(),
            Expected("collector.example.com",
                     "&workspace=Ws-1_a.b~c&service_id=0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
}

TEST_F(OptionsTest, DeviceIdIsEncodedToo) {
  // Replaces the fixture's device id; the + and the space are encoded like any query value.
  TVKDeviceHelper::setDeviceId("dev+1 2");
  options_->setEndpoint("collector.example.com");
  EXPECT_EQ(options_->getUploadAddress(),
            "https://collector.example.com/rum/mobile/upload?deviceId=dev%2B1%202&version=2.0.2&workspace=&service_id=");
}

TEST(PercentEncodeTest, OnlyUnreservedCharactersStay) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {"a&b=c+d", "a%26b%3Dc%2Bd"},
      {"/?#[]@!$'()*,;:", "%2F%3F%23%5B%5D%40%21%24%27%28%29%2A%2C%3B%3A"},
      {"%", "%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"\x01\x7f\xff", "%01%7F%FF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    // Everything but ASCII letters, digits and - . _ ~ is written as % and two uppercase hex
    // digits, one per byte.
    EXPECT_EQ(TVKPercentEncodeQueryValue(c.in), c.out);
  }
  // A std::string with an explicit length carries the zero byte, which is encoded like any other.
  EXPECT_EQ(TVKPercentEncodeQueryValue(std::string("a\0b", 3)), "a%00b");
}

TEST(URLHostTest, HostsOfURLs) {
  const struct {
    const char* url;
    O host;
  } kCases[] = {
      {"https://h.example.com", "h.example.com"},
      {"https://h.example.com:1/p?q#f", "h.example.com"},
      {"https://user:pw@h.example.com/p", "h.example.com"},
      {"https://[2001:db8::1]:443/", "[2001:db8::1]"},
      {"https://", ""},
      // No host between "//" and the path, query or fragment.
      {"https:///path", ""},
      {"https://?q=1", ""},
      {"https://#f", ""},
      {"ftp://", ""},
      {"http://[2001:DB8:0:0::1]/", "[2001:db8::1]"},
      {"https://[fe80::1%25eth0]:8/", "[fe80::1]"},  // the zone is not part of the host
      {"https://h%2Eexample.com", "h.example.com"},
      {"https://h.example.com:/p", "h.example.com"},
      // Refused: ports that are no port, userinfo without a host, a second
      // "@", no scheme.
      {"https://h.example.com:99999", std::nullopt},
      {"https://h.example.com:8a", std::nullopt},
      {"https://user@/p", std::nullopt},
      {"https://:8443", std::nullopt},
      {"https://a@b@h.example.com", std::nullopt},
      {"h.example.com", std::nullopt},
      {"//h.example.com", std::nullopt},
      {"h.example.com:8443", std::nullopt},
      {"://h.example.com", std::nullopt},
      {"ht tp://h.example.com", std::nullopt},
      {"https://h example.com", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    // A URL with a scheme but no host gives an empty string, while a refused one gives no value.
    // Percent escapes in the host are decoded, an IPv6 zone is dropped and an empty port is
    // accepted.
    EXPECT_EQ(TVKURLHost(c.url), c.host);
  }
}

TEST_F(OptionsTest, IncludeFrameworksKeepsEachNameOnce) {
  EXPECT_TRUE(options_->includeFrameworks().empty());
  options_->addIncludeFramework("Shop");
  options_->addIncludeFramework(std::nullopt);
  options_->addIncludeFramework("ShopKit");
  options_->addIncludeFramework("Shop");
  options_->addIncludeFramework("");
  options_->addIncludeFramework("");
  // nullopt is ignored, a repeated name stays once in its first place, and the empty string counts
  // as a name.
  EXPECT_EQ(options_->includeFrameworks(), (std::vector<std::string>{"Shop", "ShopKit", ""}));
}

TEST_F(OptionsTest, FreshOptionsAndPlainSetters) {
  EXPECT_FALSE(options_->isEnabled());
  // A fresh instance is disabled, logs at level 0, has a dispatch queue of its own and no remote
  // configuration.
  EXPECT_EQ(options_->loggerLevel(), 0u);
  EXPECT_NE(options_->dispatchQueue(), nullptr);
  EXPECT_EQ(options_->remoteConfig(), nullptr);
  // Every optional text field starts with no value.
  for (auto getter : {&TVKOptions::endpoint, &TVKOptions::serviceId, &TVKOptions::appName, &TVKOptions::appVersion,
                      &TVKOptions::channel, &TVKOptions::framework, &TVKOptions::env, &TVKOptions::workspace,
                      &TVKOptions::userId, &TVKOptions::userName, &TVKOptions::uploadAddress}) {
    EXPECT_EQ(((*options_).*getter)(), std::nullopt);
  }

  // Each setter stores its own field; nil and the empty string stay apart.
  const struct {
    void (TVKOptions::*set)(const O&);
    O (TVKOptions::*get)() const;
  } kFields[] = {
      {&TVKOptions::setServiceId, &TVKOptions::serviceId}, {&TVKOptions::setAppName, &TVKOptions::appName},
      {&TVKOptions::setAppVersion, &TVKOptions::appVersion}, {&TVKOptions::setChannel, &TVKOptions::channel},
      {&TVKOptions::setFramework, &TVKOptions::framework}, {&TVKOptions::setEnv, &TVKOptions::env},
      {&TVKOptions::setWorkspace, &TVKOptions::workspace}, {&TVKOptions::setUserId, &TVKOptions::userId},
      {&TVKOptions::setUserName, &TVKOptions::userName},
  };
  int i = 0;
  for (const auto& f : kFields) {
    SCOPED_TRACE(i);
    // A value unique to each field shows that the paired getter reads back what its own setter
    // stored.
    const std::string value = "value-" + std::to_string(i++);
    ((*options_).*f.set)(value);
    EXPECT_EQ(((*options_).*f.get)(), value);
    ((*options_).*f.set)("");
    EXPECT_EQ(((*options_).*f.get)(), "");
    ((*options_).*f.set)(std::nullopt);
    EXPECT_EQ(((*options_).*f.get)(), std::nullopt);
  }

  options_->setEnable(true);
  options_->setLoggerLevel(15);
  auto config = TVKRemoteConfig::config();
  // The instance keeps the configuration pointer it was given, as the comparison below shows.
  options_->setRemoteConfig(config);
  auto queue = std::make_shared<TVKDispatchQueue>();
  // Replaces the instance's own queue so the getter can be compared against a known pointer.
  options_->setDispatchQueueForTest(queue);
  EXPECT_TRUE(options_->isEnabled());
  EXPECT_EQ(options_->loggerLevel(), 15u);
  EXPECT_EQ(options_->remoteConfig(), config);
  EXPECT_EQ(options_->dispatchQueue(), queue);
}

// The per-thread copy behind currentRemoteConfig(): it follows every set,
// a null one included, and one instance's copy is never answered for
// another (nor for one made where a released instance lived).
TEST_F(OptionsTest, CurrentRemoteConfigFollowsSetsAndInstances) {
  // Before any set, the per-thread copy answers no configuration.
  EXPECT_EQ(options_->currentRemoteConfig(), nullptr);
  auto first = TVKRemoteConfig::config();
  auto second = TVKRemoteConfig::config();
  options_->setRemoteConfig(first);
  EXPECT_EQ(options_->currentRemoteConfig(), first);
  EXPECT_EQ(options_->currentRemoteConfig(), first);  // answered from the copy
  options_->setRemoteConfig(second);
  EXPECT_EQ(options_->currentRemoteConfig(), second);
  options_->setRemoteConfig(second);  // the same one set again
  EXPECT_EQ(options_->currentRemoteConfig(), second);
  // Setting null replaces the copy too, rather than leaving the last configuration in place.
  options_->setRemoteConfig(nullptr);
  EXPECT_EQ(options_->currentRemoteConfig(), nullptr);

  // The first is set back so that the two live instances hold different configurations during the
  // checks below.
  options_->setRemoteConfig(first);
  // A second live instance starts with no configuration on this thread and keeps its own from then
  // on.
  auto other = TVKOptions::options();
  EXPECT_EQ(other->currentRemoteConfig(), nullptr);
  other->setRemoteConfig(second);
  EXPECT_EQ(other->currentRemoteConfig(), second);
  // Setting the second instance leaves what the first answers on this thread unchanged.
  EXPECT_EQ(options_->currentRemoteConfig(), first);
  EXPECT_EQ(other->currentRemoteConfig(), second);
  // Instances made and released one after another (the allocator hands the
  // same place back): each fresh one has no configuration.
  for (int i = 0; i < 4; ++i) {
    auto fresh = TVKOptions::options();
    EXPECT_EQ(fresh->currentRemoteConfig(), nullptr) << i;
    fresh->setRemoteConfig(first);
    EXPECT_EQ(fresh->currentRemoteConfig(), first) << i;
  }
}

TEST_F(OptionsTest, OptionsAreIndependentAndSharedIsOne) {
  auto other = TVKOptions::options();
  options_->setWorkspace("a");
  EXPECT_EQ(other->workspace(), std::nullopt);
  // Each instance has its own settings and dispatch queue, and shared() always answers one
  // instance that is not the fixture's.
  EXPECT_NE(other->dispatchQueue(), options_->dispatchQueue());
  EXPECT_EQ(TVKOptions::shared(), TVKOptions::shared());
  EXPECT_NE(TVKOptions::shared(), options_);
}

}  // namespace
