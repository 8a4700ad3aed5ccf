// URL parsing, header field lists, error texts and host-mapping input checks.
#include <gtest/gtest.h>

#include "Platform/net/host_map.h"
#include "Platform/net/http_header_fields.h"
#include "Platform/net/net_error.h"
#include "Platform/net/url.h"
#include "Platform/net/url_request.h"

namespace tarvo::plat {
namespace {

TEST(URLTest, ParsesPartsOfAbsoluteURLs) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<int> port;
    int effective_port;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const Case cases[] = {
      {"https://example.com", "https", "example.com", std::nullopt, 443, "/", std::nullopt,
       std::nullopt},
      {"http://example.com/", "http", "example.com", std::nullopt, 80, "/", std::nullopt,
       std::nullopt},
      {"https://Example.com:8443/a/b?x=1&y=2#frag", "https", "Example.com", 8443, 8443, "/a/b",
       "x=1&y=2", "frag"},
      {"https://h/p?", "https", "h", std::nullopt, 443, "/p", "", std::nullopt},
      {"https://h/p#", "https", "h", std::nullopt, 443, "/p", std::nullopt, ""},
      {"https://127.0.0.1:1/", "https", "127.0.0.1", 1, 1, "/", std::nullopt, std::nullopt},
      {"https://[::1]:9/x", "https", "[::1]", 9, 9, "/x", std::nullopt, std::nullopt},
      {"ftp://files.example/f", "ftp", "files.example", std::nullopt, 0, "/f", std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<URL> url = URL::URLWithString(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), std::optional<std::string>(c.host));
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->effectivePort(), c.effective_port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
  }
}

TEST(URLTest, RejectsTextThatIsNotAnAbsoluteURL) {
  const char* cases[] = {"", "/relative/path", "example.com/x", "https://", "https://a b/",
                         "https://host/\r\nX-Injected: 1", "https://host:99999/", "http://h/\x7f"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(URL::URLWithString(text).has_value());
  }
}

// A URL never changes once parsed: copies (and requests holding one) share
// its parts instead of copying the texts, and the empty URL has none.
TEST(URLTest, CopiesShareThePartsAndTheEmptyURLHasNone) {
  const URL parsed = *URL::URLWithString("https://a-long-host-name.example:8443/some/long/path?q=1#frag");
  const URL copy = parsed;
  EXPECT_EQ(&copy.absoluteString(), &parsed.absoluteString());
  EXPECT_EQ(&copy.path(), &parsed.path());
  EXPECT_EQ(copy, parsed);
  EXPECT_EQ(copy.effectivePort(), 8443);
  URLRequest request(parsed);
  const URLRequest request_copy = request;
  EXPECT_EQ(&request_copy.URL().absoluteString(), &parsed.absoluteString());

  const URL empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.absoluteString(), "");
  EXPECT_EQ(empty.scheme(), "");
  EXPECT_EQ(empty.path(), "");
  EXPECT_FALSE(empty.host());
  EXPECT_FALSE(empty.port());
  EXPECT_FALSE(empty.query());
  EXPECT_FALSE(empty.fragment());
  EXPECT_EQ(empty.effectivePort(), 0);
  EXPECT_FALSE(empty == parsed);
}

TEST(URLTest, ResolvesReferencesAgainstABase) {
  std::optional<URL> base = URL::URLWithString("https://h.example:444/a/b/c?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* expected;
  };
  const Case cases[] = {
      {"d", "https://h.example:444/a/b/d"},
      {"../d?z=2", "https://h.example:444/a/d?z=2"},
      {"/root", "https://h.example:444/root"},
      {"https://other.example/x", "https://other.example/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    std::optional<URL> url = URL::Resolve(*base, c.ref);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), c.expected);
  }
  EXPECT_FALSE(URL::Resolve(URL(), "x").has_value());
}

TEST(HTTPHeaderFieldsTest, LookupIgnoresCaseAndKeepsFirstSpellingAndOrder) {
  HTTPHeaderFields f;
  f.Set("Content-Type", "a");
  f.Set("x-log-apiversion", "0.6.0");
  f.Set("content-type", "b");  // replaces, keeps the first spelling and place
  f.Add("X-Multi", "1");
  f.Add("x-multi", "2");
  f.Append("Vary", "Accept");
  f.Append("VARY", "Origin");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f.fields()[0], (HTTPHeaderFields::Field{"Content-Type", "b"}));
  EXPECT_EQ(f.fields()[1].first, "x-log-apiversion");
  EXPECT_EQ(f.Get("X-LOG-APIVERSION"), "0.6.0");
  EXPECT_EQ(f.Get("x-multi"), "1,2");
  EXPECT_EQ(f.Get("vary"), "Accept, Origin");
  EXPECT_EQ(f.Get("missing"), std::nullopt);
  f.Remove("CONTENT-TYPE");
  EXPECT_FALSE(f.Contains("content-type"));
  EXPECT_EQ(f.size(), 3u);
}

TEST(HTTPHeaderFieldsTest, ValidityRejectsFieldsThatCouldSplitAMessage) {
  struct Case {
    const char* name;
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"x-log-compresstype", "lz4", true},
      {"X-Empty", "", true},
      {"Bad Name", "v", false},
      {"", "v", false},
      {"Bad:Name", "v", false},
      {"X-Inject", "a\r\nX-Evil: 1", false},
      {"X-Newline", "a\nb", false},
      {"X-Nul", std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HTTPHeaderFields::IsValidField(c.name, c.value), c.valid);
  }
}

TEST(URLRequestTest, DefaultsAndHeaderAccumulation) {
  URLRequest r(*URL::URLWithString("https://h/"));
  EXPECT_EQ(r.HTTPMethod(), "GET");
  EXPECT_EQ(r.timeoutInterval(), 60.0);
  EXPECT_TRUE(r.HTTPBody().empty());
  r.addValue("a", "Accept");
  r.addValue("b", "accept");
  r.setValue("1", "X-One");
  r.setValue("2", "x-one");
  EXPECT_EQ(r.valueForHTTPHeaderField("ACCEPT"), "a,b");
  EXPECT_EQ(r.valueForHTTPHeaderField("X-One"), "2");
}

TEST(HTTPURLResponseTest, ExpectedContentLength) {
  struct Case {
    std::optional<std::string> header;
    long long expected;
  };
  const Case cases[] = {{"12", 12}, {std::nullopt, -1}, {"", -1}, {"12x", -1}, {"-5", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("<absent>"));
    HTTPHeaderFields f;
    if (c.header) f.Set("Content-Length", *c.header);
    HTTPURLResponse resp(URL(), 200, "HTTP/1.1", f);
    EXPECT_EQ(resp.expectedContentLength(), c.expected);
  }
}

// A response never changes once made: copies share it; a default response
// has status 0, no fields and no length.
TEST(HTTPURLResponseTest, CopiesShareTheResponseAndTheDefaultIsEmpty) {
  HTTPHeaderFields f;
  f.Set("Content-Type", "application/json; charset=utf-8");
  const HTTPURLResponse made(*URL::URLWithString("https://h.example/x"), 404, "HTTP/2", f);
  const HTTPURLResponse copy = made;
  EXPECT_EQ(&copy.allHeaderFields(), &made.allHeaderFields());
  EXPECT_EQ(copy.statusCode(), 404);
  EXPECT_EQ(copy.HTTPVersion(), "HTTP/2");
  EXPECT_EQ(copy.URL().absoluteString(), "https://h.example/x");
  EXPECT_EQ(copy.valueForHTTPHeaderField("content-type"), "application/json; charset=utf-8");

  const HTTPURLResponse none;
  EXPECT_EQ(none.statusCode(), 0);
  EXPECT_TRUE(none.URL().empty());
  EXPECT_EQ(none.HTTPVersion(), "");
  EXPECT_TRUE(none.allHeaderFields().fields().empty());
  EXPECT_EQ(none.expectedContentLength(), -1);
}

TEST(NetErrorTest, MakeFillsDomainDescriptionAndText) {
  NetError e = NetError::Make(kURLErrorTimedOut, "detail");
  EXPECT_EQ(e.domain, kURLErrorDomain);
  EXPECT_EQ(e.code, -1001);
  EXPECT_EQ(e.description, "The request timed out.");
  EXPECT_EQ(e.detail, "detail");
  EXPECT_EQ(e.ToString(), "domain: URLErrorDomain, code: -1001, description: The request timed out.");
  EXPECT_EQ(NetError::Make(kURLErrorCancelled).description, "cancelled");
  EXPECT_EQ(NetError::Make(12345).description, "unknown error");
}

TEST(HostMapTest, MappingsAreCaseInsensitiveAndValidated) {
  ClearHostMappings();
  EXPECT_TRUE(MapHost("Collector.Example", 443, "127.0.0.1", 8443));
  std::optional<HostMapping> m = LookupHostMapping("collector.example", 443);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->address, "127.0.0.1");
  EXPECT_EQ(m->port, 8443);
  EXPECT_FALSE(LookupHostMapping("collector.example", 80));
  EXPECT_TRUE(MapHost("collector.example", 443, "::1", 9000));  // replaces
  EXPECT_EQ(LookupHostMapping("COLLECTOR.EXAMPLE", 443)->address, "::1");
  UnmapHost("collector.example", 443);
  EXPECT_FALSE(LookupHostMapping("collector.example", 443));

  struct Bad {
    const char* host;
    int port;
    const char* address;
    int address_port;
  };
  const Bad bad[] = {{"", 443, "127.0.0.1", 1},      {"h", 0, "127.0.0.1", 1},
                     {"h", 443, "", 1},              {"h", 443, "127.0.0.1", 70000},
                     {"h x", 443, "127.0.0.1", 1},   {"h", 443, "1.2.3.4/x", 1}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.host);
    EXPECT_FALSE(MapHost(b.host, b.port, b.address, b.address_port));
  }
  ClearHostMappings();
}

}  // namespace
}  // namespace tarvo::plat
