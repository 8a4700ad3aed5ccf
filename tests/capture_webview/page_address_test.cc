// The address of a resource item against the full URL parse: the same
// address, path and host for every text, plain http(s) URLs read in place.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Platform/net/url.h"
#include "capture/webview/TVKPageAddress.h"

namespace {

// What the request record reads from `text`: the full parse's address,
// path ("/" for none) and host, or "", "/", "" when it is no URL.
struct Expected {
  std::string url;
  std::string path = "/";
  std::string host;
};

Expected ByFullParse(std::string_view text) {
  Expected out;
  std::optional<plat::URL> url = plat::URL::URLWithString(text);
  if (!url) return out;
  out.url = url->absoluteString();
  if (!url->path().empty()) out.path = url->path();
  out.host = url->host().value_or("");
  return out;
}

// Checks the address of `text` against the full parse; answers whether it
// was read in place.
bool CheckAgainstFullParse(const std::string& text) {
  SCOPED_TRACE("text: " + text);
  const Expected want = ByFullParse(text);
  const TVKPageAddress address(text);
  EXPECT_EQ(address.url(), want.url);
  EXPECT_EQ(address.path(), want.path);
  EXPECT_EQ(address.host(), want.host);
  if (address.readInPlace()) {
    // In place: views of the text itself.
    EXPECT_EQ(address.url().data(), text.data());
    EXPECT_GE(address.host().data(), text.data());
    EXPECT_LE(address.host().data() + address.host().size(), text.data() + text.size());
  }
  return address.readInPlace();
}

// URLs of the tests and of real pages' resources, and texts near them that
// the full parse rewrites, refuses or reads differently.
TEST(PageAddressTest, ReadsEveryURLAsTheFullParseDoes) {
  struct Case {
    const char* text;
    bool in_place;
    const char* path;  // the expected path and host, pinned beside the full parse's
    const char* host;
  } const cases[] = {
      // Page resources: read in place.
      {"https://shop.example/api/cart", true, "/api/cart", "shop.example"},
      {"https://app.example/api/cart?x=1", true, "/api/cart", "app.example"},
      {"https://app.example", true, "/", "app.example"},
      {"https://app.example/", true, "/", "app.example"},
      {"http://app.example/api?q=1", true, "/api", "app.example"},
      {"https://app.example?q=1", true, "/", "app.example"},
      {"https://app.example#top", true, "/", "app.example"},
      {"https://app.example/p?", true, "/p", "app.example"},
      {"https://app.example/p#", true, "/p", "app.example"},
      {"https://cdn.example/static/js/app.3f2a1b.chunk.js", true, "/static/js/app.3f2a1b.chunk.js", "cdn.example"},
      {"https://fonts.example/s/roboto/v30/KFOmCnqEu92Fr1Mu4mxK.woff2", true, "/s/roboto/v30/KFOmCnqEu92Fr1Mu4mxK.woff2",
       "fonts.example"},
      {"https://api.example/v1/items?ids=1,2,3&sort=-date&cb=[x]{y}|^`<>\"\\", true, "/v1/items", "api.example"},
      {"https://www.example.com/search?q=%E4%BD%A0%E5%A5%BD#r/../s", true, "/search", "www.example.com"},
      {"https://www.example.com/wiki/Caf%C3%A9_(disambiguation)", true, "/wiki/Caf%C3%A9_(disambiguation)",
       "www.example.com"},
      {"https://img.example/a;v=1/b,c/~user/:x@y!$&'*+=", true, "/a;v=1/b,c/~user/:x@y!$&'*+=", "img.example"},
      {"https://Host.Example/Path/A", true, "/Path/A", "Host.Example"},
      {"https://a-b.c-d.example//double//slash", true, "//double//slash", "a-b.c-d.example"},
      {"https://1password.example/x", true, "/x", "1password.example"},
      {"http://localhost/x", true, "/x", "localhost"},
      {"https://h/a.b/c..d/e.", true, "/a.b/c..d/e.", "h"},
      // Rewritten, refused or read otherwise by the full parse.
      {"http://localhost:8080/api", false, "/api", "localhost"},
      {"https://app.example:443/", false, "/", "app.example"},
      {"https://app.example:99999/", false, "/", ""},
      {"https://127.0.0.1/x", false, "/x", "127.0.0.1"},
      {"https://127.1/x", false, "/x", "127.0.0.1"},
      {"https://0x7f.1/x", false, "/x", "127.0.0.1"},
      {"https://a.1/x", false, "/x", "a.1"},
      {"https://[::1]/x", false, "/x", "[::1]"},
      {"https://user:pw@host.example/p", false, "/p", "host.example"},
      {"https://host.example/a/../b", false, "/b", "host.example"},
      {"https://host.example/./a/.", false, "/a/", "host.example"},
      {"https://host.example/.well-known/x", false, "/.well-known/x", "host.example"},
      {"https://host.example./x", false, "/x", "host.example."},
      {"https://host..example/x", false, "/x", "host..example"},
      {"HTTPS://HOST.EXAMPLE/A", false, "/A", "HOST.EXAMPLE"},
      {"https://ex_ample.com/x", false, "/x", "ex_ample.com"},
      {"https://b\xc3\xbc" "cher.example/", false, "/", "b\xc3\xbc" "cher.example"},
      {"https://host.example/caf\xc3\xa9", false, "/caf\xc3\xa9", "host.example"},
      {"https://host.example/a|b", false, "/a|b", "host.example"},
      {"https://host.example/a\\b", false, "/a\\b", "host.example"},
      {"https:/host.example/x", false, "/x", "host.example"},
      {"https:///x", false, "/", "x"},
      {"https://", false, "/", ""},
      {"file:///tmp/x", false, "/tmp/x", ""},
      {"ftp://files.example/f", false, "/f", "files.example"},
      {"chrome-extension://abc/x.js", false, "/x.js", "abc"},
      {"data:image/png;base64,iVBORw0KGgo=", false, "/", ""},
      {"blob:https://app.example/0b1c", false, "/", ""},
      {"about:blank", false, "/", ""},
      {"javascript:void(0)", false, "/", ""},
      {"/api/relative", false, "/", ""},
      {"//cdn.example/x.js", false, "/", ""},
      {"not a url at all", false, "/", ""},
      {"https://host.example/a b", false, "/", ""},
      {"https://host.example/\x7f", false, "/", ""},
      {"", false, "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CheckAgainstFullParse(c.text), c.in_place);
    const TVKPageAddress address(c.text);
    EXPECT_EQ(address.path(), c.path);
    EXPECT_EQ(address.host(), c.host);
  }
}

// Texts made of URL pieces (schemes, users, hosts, ports, dot segments,
// escapes, bytes outside ASCII) and texts of random bytes after a scheme:
// each is read as the full parse reads it, and a good share of them is
// read in place.
TEST(PageAddressTest, ReadsGeneratedTextsAsTheFullParseDoes) {
  const std::vector<std::string> schemes = {"https://", "http://", "HTTP://", "http:/", "https:///", "ftp://", "", "http:",
                                            "ws://"};
  const std::vector<std::string> users = {"", "u@", "u:p@", "@", ":@"};
  const std::vector<std::string> hosts = {
      "shop.example", "a", "A.Example", "localhost", "127.0.0.1", "127.1", "0x7f.1", "0.0", "1.2.3.a", "a.1", "a.0x1",
      "a..b", ".a", "a.", "-a-.b-", "xn--bcher-kva.example", "[::1]", "[::1", "ex_ample.com", "ex%41mple.com",
      "b\xc3\xbc" "cher.example", "1password.com", "a.b.c.d.e.f.g", "", "h~", "h!", "h*"};
  const std::vector<std::string> ports = {"", ":", ":80", ":443", ":0", ":65535", ":65536", ":080", ":x"};
  const std::vector<std::string> segments = {
      "/a", "/", "/.", "/..", "/./", "/../", "/.well-known", "/%2e", "/%2E%2E", "/%", "/%zz", "//", "/a;b=c", "/~u",
      "/a:b", "/@", "/\\", "\\", "/a.b", "/a..b", "/b.", "/\xc3\xa9", "/{x}", "/|", "/^", "/`", "/\"", "/<>", "/[]",
      "/!$&'()*+,", "/?", "/#"};
  const std::vector<std::string> queries = {"", "?", "?a=1&b=2", "?a=%zz", "?a/b?c", "?[]{}|\\^`\"<>", "?\xc3\xa9",
                                            "?..", "?/../", "?#"};
  const std::vector<std::string> fragments = {"", "#", "#x", "#a#b", "#/../", "#\xc3\xa9", "#?q"};
  std::mt19937 random(4512);
  // Mostly the first piece of a list (a plain one), else any.
  auto pick = [&](const std::vector<std::string>& pieces) {
    if (std::uniform_int_distribution<int>(0, 9)(random) < 7) return pieces[0];
    return pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
  };
  int pieced_in_place = 0;
  constexpr int kPieced = 20000;
  for (int i = 0; i < kPieced; ++i) {
    std::string text = pick(schemes) + pick(users) + pick(hosts) + pick(ports);
    const int n = std::uniform_int_distribution<int>(0, 3)(random);
    for (int k = 0; k < n; ++k) text += pick(segments);
    text += pick(queries) + pick(fragments);
    pieced_in_place += CheckAgainstFullParse(text);
    if (::testing::Test::HasFailure()) return;  // the first text that differs is enough
  }

  // Random printable bytes (and a few others) after a scheme.
  const std::string bytes =
      "abcxyzABZ0189-._~!$&'()*+,;=:@/%?#[]{}|\\^`\"<> \x7f\xc3\xa9\x01";
  int random_in_place = 0;
  constexpr int kRandom = 20000;
  for (int i = 0; i < kRandom; ++i) {
    std::string text = i % 2 ? "https://" : "http://a";
    const int n = std::uniform_int_distribution<int>(0, 16)(random);
    for (int k = 0; k < n; ++k) text += bytes[std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(random)];
    random_in_place += CheckAgainstFullParse(text);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(pieced_in_place, kPieced / 20);
  EXPECT_GT(random_in_place, kRandom / 20);
}

// Texts longer than any page's URL, up to past the length the full parse
// refuses: read as the full parse reads them (compared without printing
// them).
TEST(PageAddressTest, LongTextsAreReadAsTheFullParseReadsThem) {
  for (const size_t length : {size_t{70'000}, size_t{8'000'019}}) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::string text = "https://shop.example/";
    text.resize(length, 'p');
    const Expected want = ByFullParse(text);
    const TVKPageAddress address(text);
    EXPECT_EQ(address.url().size(), want.url.size());
    EXPECT_TRUE(address.url() == want.url);
    EXPECT_TRUE(address.path() == want.path);
    EXPECT_EQ(address.host(), want.host);
  }
}

}  // namespace
