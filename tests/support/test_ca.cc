/*
 * Creates a throwaway certificate authority for TLS tests. Create makes a new private temporary
 * folder, generates a P-256 key and a self-signed CA certificate, and writes the certificate as
 * PEM into that folder. IssueServerCertificate then signs server certificates with that same key
 * and writes each certificate and key to numbered files beside it. Every path written is recorded
 * in files_, so the destructor can unlink each one and then remove the folder. Failures go into an
 * optional error string, with OpenSSL's oldest queued error appended.
 */
#include "tests/support/test_ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace tarvo_test {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// Takes the oldest queued OpenSSL error, if any, as the detail, as in "CA key generation failed:
// <library text>", then clears the queue so a later failure does not report it again; with a null
// error the queue is left as it is.
void SetError(std::string* error, const std::string& what) {
  if (error == nullptr) return;
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  *error = what + (code != 0 ? std::string(": ") + buf : std::string());
  ERR_clear_error();
}

KeyPtr MakeKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// The context names the issuer and the subject so that values such as "hash" and "keyid:always"
// can be derived from their keys; for the CA both are the same certificate.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate with a random serial, valid from one hour ago for two days.
CertPtr NewCert(EVP_PKEY* key, const std::string& common_name) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // The value 2 means X.509 version 3, which the extensions added later require.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) return nullptr;
  // Clearing the top bit keeps the 128-bit serial positive when it is encoded as a DER integer.
  serial_bytes[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr);
  if (bn == nullptr) return nullptr;
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tarvo test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

std::string CertToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, which is not NUL-terminated, so the bytes are
  // copied by length before BIO_free releases them.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string KeyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

bool WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  out.close();
  // Closing flushes the stream first, so good() also reports a failed final write.
  return out.good();
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

struct TestCA::Keys {
  KeyPtr ca_key;
  CertPtr ca_cert;
};

TestCA::TestCA() : keys_(std::make_unique<Keys>()) {}

TestCA::~TestCA() {
  // rmdir only succeeds on an empty folder, so every file must be unlinked before it.
  for (const std::string& f : files_) ::unlink(f.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

std::unique_ptr<TestCA> TestCA::Create(std::string* error) {
  std::unique_ptr<TestCA> ca(new TestCA());
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvo-ca-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    if (error != nullptr) *error = "cannot make a temporary folder";
    return nullptr;
  }
  ca->dir_ = templ;

  ca->keys_->ca_key = MakeKey();
  if (!ca->keys_->ca_key) {
    SetError(error, "CA key generation failed");
    return nullptr;
  }
  ca->keys_->ca_cert = NewCert(ca->keys_->ca_key.get(), "Tarvo Test CA");
  X509* cert = ca->keys_->ca_cert.get();
  if (cert == nullptr) {
    SetError(error, "CA certificate creation failed");
    return nullptr;
  }
  // Setting the issuer to its own subject makes the certificate self-signed; signing comes last
  // because the signature covers the extensions.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  if (!AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(cert, cert, NID_subject_key_identifier, "hash") ||
      X509_sign(cert, ca->keys_->ca_key.get(), EVP_sha256()) == 0) {
    SetError(error, "CA certificate signing failed");
    return nullptr;
  }
  ca->ca_cert_pem_ = CertToPem(cert);
  ca->ca_cert_path_ = ca->dir_ + "/ca.pem";
  // The path is recorded before the write, so the destructor also removes a file that was only
  // partly written.
  ca->files_.push_back(ca->ca_cert_path_);
  if (!WriteFile(ca->ca_cert_path_, ca->ca_cert_pem_)) {
    if (error != nullptr) *error = "cannot write " + ca->ca_cert_path_;
    return nullptr;
  }
  return ca;
}

bool TestCA::IssueServerCertificate(const std::vector<std::string>& extra_hosts,
                                    ServerCertificate* out, std::string* error) {
  KeyPtr key = MakeKey();
  if (!key) {
    SetError(error, "server key generation failed");
    return false;
  }
  std::string cn = extra_hosts.empty() ? "localhost" : extra_hosts.front();
  CertPtr cert = NewCert(key.get(), cn);
  if (!cert) {
    SetError(error, "server certificate creation failed");
    return false;
  }
  X509* ca_cert = keys_->ca_cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert));
  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const std::string& host : extra_hosts) {
    san += (IsIpAddress(host) ? ",IP:" : ",DNS:") + host;
  }
  if (!AddExtension(cert.get(), ca_cert, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), ca_cert, NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), ca_cert, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), ca_cert, NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), ca_cert, NID_authority_key_identifier, "keyid:always") ||
      !AddExtension(cert.get(), ca_cert, NID_subject_alt_name, san) ||
      X509_sign(cert.get(), keys_->ca_key.get(), EVP_sha256()) == 0) {
    SetError(error, "server certificate signing failed");
    return false;
  }
  // The counter rises only after signing succeeds and before the files are named, so the first
  // certificate is server1.pem with server1.key, and each later one gets new names.
  ++issued_;
  out->cert_pem = CertToPem(cert.get());
  out->key_pem = KeyToPem(key.get());
  out->cert_path = dir_ + "/server" + std::to_string(issued_) + ".pem";
  out->key_path = dir_ + "/server" + std::to_string(issued_) + ".key";
  files_.push_back(out->cert_path);
  files_.push_back(out->key_path);
  if (!WriteFile(out->cert_path, out->cert_pem) || !WriteFile(out->key_path, out->key_pem)) {
    if (error != nullptr) *error = "cannot write the server certificate files";
    return false;
  }
  ::chmod(out->key_path.c_str(), 0600);
  return true;
}

}  // namespace tarvo_test
