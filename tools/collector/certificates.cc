/*
 * Builds a throw-away PKI in memory with OpenSSL and writes it to disk. GenerateCertificates makes
 * two P-256 keys and a self-signed CA through NewCertificate and AddExtension. It then makes a
 * server certificate issued by that CA, with AddSubjectAltNames listing every host, and signs both
 * with the CA key. Both are rendered as PEM into memory BIOs and written out. Each helper returns
 * a Status, and OpenSslError turns any OpenSSL failure into one. Every OpenSSL object is held by a
 * unique_ptr with the Free deleter, so each early return releases it.
 */
#include "tools/collector/certificates.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Platform/system/file.h"

namespace collector {
namespace {

// One deleter overloaded per OpenSSL type, so each unique_ptr alias picks the matching free
// function by argument type.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Reports the earliest error OpenSSL still has queued, or "unknown error" when the queue is empty.
// It then clears the queue so a later failure is not described with this one's leftovers.
Status OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return Status::Error(what + ": " + text);
}

Status MakeDirs(const std::string& dir) {
  plat::file::FileStatus status = plat::file::CreateFolders(dir, 0700);
  return status.ok() ? Status::Ok() : Status::Error(status.message());
}

Status WriteFileAtomically(const std::string& path, const std::string& data, unsigned mode) {
  plat::file::FileStatus status = plat::file::WriteFileAtomically(path, data, mode);
  return status.ok() ? Status::Ok() : Status::Error(status.message());
}

// Copies all bytes written to a memory BIO; no data gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Builds one extension from its text form, for example "critical,CA:TRUE,pathlen:0", with no
// config database. The issuer set in the context is what keyid:always reads, and the subject is
// what "hash" reads.
Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(
      X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return OpenSslError(std::string("cannot add extension ") + OBJ_nid2sn(nid));
  }
  return Status::Ok();
}

Status AddSubjectAltNames(X509* cert, const std::vector<std::string>& hosts) {
  std::unique_ptr<GENERAL_NAMES, Free> names(sk_GENERAL_NAME_new_null());
  if (!names) return OpenSslError("cannot allocate names");
  for (const std::string& host : hosts) {
    if (host.empty()) return Status::Error("empty host name");
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!name) return OpenSslError("cannot allocate name");
    unsigned char ip[16];
    int ip_len = 0;
    if (inet_pton(AF_INET, host.c_str(), ip) == 1) ip_len = 4;
    else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) ip_len = 16;
    ASN1_STRING* value = ASN1_STRING_type_new(ip_len ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
    bool ok = value != nullptr;
    if (ok) {
      ok = ip_len ? ASN1_STRING_set(value, ip, ip_len) == 1
                  : ASN1_STRING_set(value, host.data(), static_cast<int>(host.size())) == 1;
    }
    // value is not yet attached to name here, so each is freed on its own.
    if (!ok) {
      ASN1_STRING_free(value);
      GENERAL_NAME_free(name);
      return OpenSslError("cannot set name " + host);
    }
    // From here name owns value; once pushed, the stack owns name and the deleter of names frees
    // it.
    GENERAL_NAME_set0_value(name, ip_len ? GEN_IPADD : GEN_DNS, value);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
      GENERAL_NAME_free(name);
      return OpenSslError("cannot add name " + host);
    }
  }
  // Encodes the whole list as one non-critical extension appended to the certificate.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, 0) != 1) {
    return OpenSslError("cannot add subjectAltName");
  }
  return Status::Ok();
}

// Fills what both certificates share: version 3 (the value 2), a random serial, validity from one
// hour ago to 30 days ahead, the public key, and an O plus CN subject. Issuer, extensions and
// signature are left to the caller.
Status NewCertificate(EVP_PKEY* key, const std::string& common_name, Cert* out) {
  Cert cert(X509_new());
  if (!cert) return OpenSslError("cannot allocate certificate");
  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial)) != 1) {
    return OpenSslError("no random serial");
  }
  // The shift keeps the serial below 2^63, and the low bit rules out zero: all-zero random bytes
  // give serial 1.
  serial = (serial >> 1) | 1;  // positive and not zero
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) ||
      X509_set_pubkey(cert.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("tarvo-collector"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1) {
    return OpenSslError("cannot fill certificate");
  }
  *out = std::move(cert);
  return Status::Ok();
}

}  // namespace

Status GenerateCertificates(const std::string& dir_in, const std::vector<std::string>& hosts,
                            CertificateFiles* files) {
  // This check runs before the file system is touched, because the first host becomes the server's
  // common name.
  if (hosts.empty()) return Status::Error("no host names for the certificate");
  std::string dir = dir_in;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X's in place and makes the folder with mode 0700; an empty TMPDIR
    // counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo-collector-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      return Status::Error("cannot make a folder " + pattern + ": " + std::strerror(errno));
    }
    dir = pattern;
  } else if (Status s = MakeDirs(dir); !s.ok()) {
    return s;
  }

  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return OpenSslError("cannot make keys");

  Cert ca;
  if (Status s = NewCertificate(ca_key.get(), "tarvo-collector local CA", &ca); !s.ok()) return s;
  // The CA is self-issued: its issuer is its own subject, and it is signed below with its own key.
  if (X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1) {
    return OpenSslError("cannot set CA issuer");
  }
  // pathlen:0 lets the CA sign only end-entity certificates. Its subject key identifier is what
  // the server's authority key identifier copies.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (Status s = AddExtension(ca.get(), ca.get(), nid, value); !s.ok()) return s;
  }
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0) return OpenSslError("cannot sign CA");

  Cert server;
  if (Status s = NewCertificate(server_key.get(), hosts.front(), &server); !s.ok()) return s;
  if (X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1) {
    return OpenSslError("cannot set server issuer");
  }
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    // The CA is passed as issuer so keyid:always can read the CA's key identifier.
    if (Status s = AddExtension(server.get(), ca.get(), nid, value); !s.ok()) return s;
  }
  if (Status s = AddSubjectAltNames(server.get(), hosts); !s.ok()) return s;
  if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) <= 0) {
    return OpenSslError("cannot sign server certificate");
  }

  std::unique_ptr<BIO, Free> ca_pem(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, Free> cert_pem(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, Free> key_pem(BIO_new(BIO_s_mem()));
  // The server key is written unencrypted, with no cipher or passphrase; the CA key is never
  // rendered.
  if (!ca_pem || !cert_pem || !key_pem || PEM_write_bio_X509(ca_pem.get(), ca.get()) != 1 ||
      PEM_write_bio_X509(cert_pem.get(), server.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_pem.get(), server_key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return OpenSslError("cannot write PEM");
  }

  // The key is written first with mode 0600, and the certificates with 0644. *files is set only
  // after all three writes succeed.
  CertificateFiles out{dir, dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  if (Status s = WriteFileAtomically(out.key_file, BioText(key_pem.get()), 0600); !s.ok()) return s;
  if (Status s = WriteFileAtomically(out.cert_file, BioText(cert_pem.get()), 0644); !s.ok()) return s;
  if (Status s = WriteFileAtomically(out.ca_file, BioText(ca_pem.get()), 0644); !s.ok()) return s;
  *files = std::move(out);
  return Status::Ok();
}

}  // namespace collector
