// Reaching a collector during development: a collector on the developer's
// machine or in a test network usually has a certificate from a private CA
// and listens at a local address and port, while the agent's upload address
// always names port 443 of the endpoint host given to TarvoRUMSDK::start().
// These two settings of the agent's URL layer let such a host reach it with
// TLS verification still on (it cannot be turned off):
//
//   tarvo::AddTrustedCAFile("/path/to/dev-ca.pem");
//   tarvo::MapHost("collector.dev.test", 443, "127.0.0.1", 8443);
//   TarvoRUMSDK::start("collector.dev.test", "my-workspace", "my-service");
//
// Production hosts need neither: the system's trusted roots (or the files
// named by SSL_CERT_FILE and SSL_CERT_DIR) and the system's resolver serve.
//
// Thread safety: may be called from any thread; a change applies to
// connections made afterwards.
#pragma once

#include <string>

#include "tarvo/export.h"

namespace tarvo {

// Adds the PEM certificates of `path` to the trusted roots of every later
// TLS connection of the agent, beside the system's. Answers false (and
// changes nothing) when the file cannot be read or holds no certificate.
TARVO_EXPORT bool AddTrustedCAFile(const std::string& path);

// Sends the agent's connections meant for `host`:`port` to
// `address`:`address_port`; the request, the TLS server name and the
// certificate check still name `host`. A later mapping of the same host and
// port replaces the earlier one. Answers false for an empty host or address
// or a port outside 1..65535.
TARVO_EXPORT bool MapHost(const std::string& host, int port, const std::string& address, int address_port);

}  // namespace tarvo
