#include "Platform/net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/net/transfer_internal.h"

namespace tarvo::plat {
namespace {

struct TrustedFile {
  std::string path;
  std::vector<X509*> certs;  // owned references
};

struct TrustState {
  plat::Mutex mu;
  std::vector<TrustedFile> files GUARDED_BY(mu);
  // Counts changes that take certificates away (clear, or a file read
  // again). Sessions made before such a change stop reusing their cached
  // certificate stores, which may still hold the old certificates.
  std::atomic<uint64_t> removals{0};
};

// Never destroyed: connections may still be set up during static
// destruction.
TrustState& State() {
  static plat::NoDestructor<TrustState> state;
  return *state;
}

std::vector<X509*> ReadCertificates(const std::string& path) {
  std::vector<X509*> certs;
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return certs;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.push_back(cert);
  fclose(f);
  ERR_clear_error();  // the end of the list reads as an error
  return certs;
}

}  // namespace

bool AddTrustedCAFile(const std::string& path) {
  std::vector<X509*> certs = ReadCertificates(path);
  if (certs.empty()) {
    net_internal::NetLog("trusted CA file %s holds no readable PEM certificate", path.c_str());
    return false;
  }
  TrustState& state = State();
  plat::MutexLock lock(state.mu);
  for (TrustedFile& file : state.files) {
    if (file.path == path) {
      for (X509* c : file.certs) X509_free(c);
      file.certs = std::move(certs);
      state.removals.fetch_add(1);
      return true;
    }
  }
  state.files.push_back(TrustedFile{path, std::move(certs)});
  return true;
}

void ClearTrustedCAFiles() {
  TrustState& state = State();
  plat::MutexLock lock(state.mu);
  for (TrustedFile& file : state.files) {
    for (X509* c : file.certs) X509_free(c);
  }
  state.files.clear();
  state.removals.fetch_add(1);
}

std::vector<std::string> TrustedCAFiles() {
  TrustState& state = State();
  plat::MutexLock lock(state.mu);
  std::vector<std::string> out;
  for (const TrustedFile& file : state.files) out.push_back(file.path);
  return out;
}

namespace net_internal {

uint64_t TrustRemovalGeneration() { return State().removals.load(); }

bool HasTrustedCAFiles() {
  TrustState& state = State();
  plat::MutexLock lock(state.mu);
  return !state.files.empty();
}

void AddTrustedCAsToContext(void* ssl_ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return;
  TrustState& state = State();
  plat::MutexLock lock(state.mu);
  for (const TrustedFile& file : state.files) {
    for (X509* cert : file.certs) X509_STORE_add_cert(store, cert);
  }
  ERR_clear_error();  // a certificate already present is not a failure
}

}  // namespace net_internal
}  // namespace tarvo::plat
