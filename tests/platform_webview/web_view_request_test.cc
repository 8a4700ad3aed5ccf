// Page requests (XMLHttpRequest) go through the platform URL layer to a
// real HTTPS server on loopback, and a document can be loaded from it.
#include <gtest/gtest.h>

#include <memory>

#include "Platform/net/tls_trust.h"
#include "Platform/webview/wk_web_view.h"
#include "tests/platform_webview/web_view_support.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_ca.h"

namespace webview_test {

namespace {

using tarvo_test::HttpsTestServer;
using tarvo_test::Request;
using tarvo_test::Response;

// For each test, a fresh test CA issues a server certificate, the CA file is added to the platform
// trust list, and an HTTPS server using that certificate is started on loopback. TearDown clears
// the trusted CA files again, so later tests do not trust this CA.
class WebViewRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ca_ = tarvo_test::TestCA::Create(&error);
    ASSERT_TRUE(ca_) << error;
    ASSERT_TRUE(ca_->IssueServerCertificate({}, &cert_, &error)) << error;
    ASSERT_TRUE(plat::AddTrustedCAFile(ca_->ca_cert_path()));
    server_ = std::make_unique<HttpsTestServer>(cert_.cert_pem, cert_.key_pem, [](const Request& r) {
      Response out;
      // The page's script posts its own pathname through handler "t", which the load test expects
      // to be "/page".
      if (r.path == "/page") {
        out.headers = {{"Content-Type", "text/html"}};
        out.body = "<title>Remote</title><script>webkit.messageHandlers.t.postMessage(location.pathname)</script>";
        return out;
      }
      // Any other path echoes the request. For example, POST /api/cart with body item=1 answers
      // "POST /api/cart item=1", with X-Test copied into X-Echo; "/missing" gets the same kind of
      // body but status 404.
      out.status = r.path == "/missing" ? 404 : 200;
      out.headers = {{"X-Echo", r.Header("X-Test")}};
      out.body = r.method + " " + r.path + " " + r.body;
      return out;
    });
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  void TearDown() override {
    // server_ is null if SetUp stopped before creating it.
    if (server_) server_->Stop();
    plat::ClearTrustedCAFiles();
  }

  std::unique_ptr<tarvo_test::TestCA> ca_;
  tarvo_test::ServerCertificate cert_;
  std::unique_ptr<HttpsTestServer> server_;
};

TEST_F(WebViewRequestTest, XMLHttpRequestReachesTheServerAndAnswersThePage) {
  auto config = std::make_shared<plat::WKWebViewConfiguration>();
  auto handler = std::make_shared<RecordingHandler>();
  config->userContentController()->addScriptMessageHandler(handler, "t");
  auto view = std::make_shared<plat::WKWebView>(config);
  // The document's URL is on the test server, so the relative paths passed to send() resolve to
  // it.
  const std::string base = server_->BaseURL("localhost");
  ASSERT_TRUE(LoadAndWait(view,
                          "<script>"
                          "function send(method, path, body) {"
                          "  var x = new XMLHttpRequest(); x.open(method, path); x.setRequestHeader('X-Test', 'yes');"
                          "  x.onload = function(){ webkit.messageHandlers.t.postMessage(x.status + '|' + x.responseText + '|' + x.getResponseHeader('x-echo')); };"
                          "  x.onerror = function(e){ webkit.messageHandlers.t.postMessage('error|' + e.message); };"
                          "  x.send(body);"
                          "}"
                          "send('POST', '/api/cart', 'item=1');"
                          "</script>",
                          base + "/shop/index.html"));
  ASSERT_TRUE(RunMainUntil([&] { return handler->received.size() == 1; }));
  // Posted as status|body|echoed header: 200, the server's echo, and "yes" from X-Test.
  EXPECT_EQ(handler->received[0].body, plat::Value("200|POST /api/cart item=1|yes"));
  Eval(view, "send('GET', '/missing')");
  ASSERT_TRUE(RunMainUntil([&] { return handler->received.size() == 2; }));
  // send() without a body echoes an empty body, which leaves the trailing space after the path.
  EXPECT_EQ(handler->received[1].body, plat::Value("404|GET /missing |yes"));
  Eval(view, "send('GET', 'https://127.0.0.1:1/closed')");
  ASSERT_TRUE(RunMainUntil([&] { return handler->received.size() == 3; }));
  EXPECT_EQ(handler->received[2].body.AsString().rfind("error|", 0), 0u);
  // The page's resource timing lists the three requests.
  EXPECT_EQ(Eval(view, "performance.getEntriesByType('resource').length"), plat::Value(3));
}

TEST_F(WebViewRequestTest, LoadRequestFetchesAndRunsTheDocument) {
  auto config = std::make_shared<plat::WKWebViewConfiguration>();
  auto handler = std::make_shared<RecordingHandler>();
  config->userContentController()->addScriptMessageHandler(handler, "t");
  auto view = std::make_shared<plat::WKWebView>(config);
  // URLWithString's result is dereferenced directly; the URL string is built from the running
  // server's base URL.
  view->loadRequest(plat::URLRequest(*plat::URL::URLWithString(server_->BaseURL("localhost") + "/page")));
  ASSERT_TRUE(RunMainUntil([&] { return handler->received.size() == 1; }));
  EXPECT_EQ(handler->received[0].body, plat::Value("/page"));
  // The title comes from the fetched document's <title>.
  EXPECT_EQ(view->title(), "Remote");
}

}  // namespace
}  // namespace webview_test
