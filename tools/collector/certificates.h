// Makes a throw-away certificate authority and a server certificate signed
// by it, for a collector that was given no certificate of its own.
//
// The CA certificate (ca.pem), the server certificate (server.pem) and the
// server's private key (server-key.pem, mode 0600) are written into the
// folder; the CA's private key is never written, so nothing else can be
// signed with it. Keys are EC P-256, signatures SHA-256, validity from one
// hour ago to 30 days ahead. Each host name becomes a subjectAltName entry:
// an IP entry when it is an IPv4/IPv6 literal, else a DNS entry.
//
// Thread safety: may be called from any thread; files are written to a
// temporary name, synced and renamed.
#pragma once

#include <string>
#include <vector>

#include "tools/collector/status.h"

namespace collector {

struct CertificateFiles {
  std::string dir;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// With an empty `dir` a new private folder is made under $TMPDIR (or /tmp).
Status GenerateCertificates(const std::string& dir, const std::vector<std::string>& hosts,
                            CertificateFiles* files);

}  // namespace collector
