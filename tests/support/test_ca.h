// A certificate authority made at test time, and server certificates it
// signs. Everything lives in a fresh temporary folder that is removed when
// the TestCA is destroyed. Keys are EC P-256 (quick to generate).
//
// Thread safety: one TestCA is used by one thread at a time; the files it
// writes may be read from any thread while it lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarvo_test {

// A server certificate and its key, as PEM text and as files.
struct ServerCertificate {
  std::string cert_pem;   // the leaf certificate
  std::string key_pem;    // its private key (PKCS#8)
  std::string cert_path;  // file holding cert_pem
  std::string key_path;   // file holding key_pem
};

class TestCA {
 public:
  // Makes a new CA (its certificate written to ca_cert_path()). Answers null
  // and fills *error when OpenSSL or the file system fails.
  static std::unique_ptr<TestCA> Create(std::string* error = nullptr);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // Signs a server certificate valid for "localhost", 127.0.0.1, ::1 and
  // every name of `extra_hosts` (a name that parses as an IPv4 or IPv6
  // address becomes an IP entry, anything else a DNS entry). The first
  // host (or "localhost") is the subject's common name. Answers false and
  // fills *error on failure.
  bool IssueServerCertificate(const std::vector<std::string>& extra_hosts, ServerCertificate* out,
                              std::string* error = nullptr);

  const std::string& ca_cert_pem() const { return ca_cert_pem_; }
  const std::string& ca_cert_path() const { return ca_cert_path_; }
  // The temporary folder holding every file of this CA.
  const std::string& dir() const { return dir_; }

 private:
  struct Keys;
  TestCA();
  std::unique_ptr<Keys> keys_;
  std::string dir_;
  std::string ca_cert_pem_;
  std::string ca_cert_path_;
  int issued_ = 0;
  std::vector<std::string> files_;
};

}  // namespace tarvo_test
