// A loopback HTTPS test server that the platform's URL layer trusts: a new
// test CA, trusted through plat::AddTrustedCAFile (the caller clears it with
// plat::ClearTrustedCAFiles when done), issues the server's certificate for
// "localhost" and 127.0.0.1. Header-only: its users link the URL layer.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "Platform/net/tls_trust.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_ca.h"

namespace tarvo_test {

struct TrustedHttpsServer {
  std::unique_ptr<TestCA> ca;
  ServerCertificate cert;
  std::unique_ptr<HttpsTestServer> server;

  // Answers false with *error filled when any step fails.
  bool Start(HttpsTestServer::Handler handler, std::string* error) {
    ca = TestCA::Create(error);
    if (!ca || !ca->IssueServerCertificate({}, &cert, error)) return false;
    if (!plat::AddTrustedCAFile(ca->ca_cert_path())) {
      *error = "cannot trust " + ca->ca_cert_path();
      return false;
    }
    server = std::make_unique<HttpsTestServer>(cert.cert_pem, cert.key_pem, std::move(handler));
    return server->Start(error);
  }
};

}  // namespace tarvo_test
