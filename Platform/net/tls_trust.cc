#include "Platform/net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/net/transfer_internal.h"

namespace tarvo::plat {
namespace {

struct TrustedFile {
  std::string path;
  std::vector<X509*> certs;  // owned references
};

// The roots file, indexed by subject: where each certificate's PEM block
// starts, by the hash of its subject name. A connection's store reads only
// the certificates its chains ask for, so a process keeps a few parsed
// roots instead of the whole bundle (about 1 MB for 150 roots) per session.
struct RootsIndex {
  std::string path;
  // The file as it was indexed: a file replaced or rewritten since is
  // indexed again before its next lookup.
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  std::unordered_multimap<unsigned long, long> offsets;  // subject hash -> PEM block
};

struct TrustState {
  plat::Mutex mu;
  std::vector<TrustedFile> files GUARDED_BY(mu);
  std::shared_ptr<const RootsIndex> roots GUARDED_BY(mu);  // of the last roots file asked for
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
}

std::vector<std::string> TrustedCAFiles() {
  TrustState& state = State();
  plat::MutexLock lock(state.mu);
  std::vector<std::string> out;
  for (const TrustedFile& file : state.files) out.push_back(file.path);
  return out;
}

namespace net_internal {
namespace {

bool SameFile(const RootsIndex& index, const struct stat& st) {
  return index.device == st.st_dev && index.inode == st.st_ino && index.size == st.st_size &&
         index.modified.tv_sec == st.st_mtim.tv_sec && index.modified.tv_nsec == st.st_mtim.tv_nsec;
}

unsigned long SubjectHash(const X509_NAME* name) {
  int ok = 0;
  unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  return ok ? hash : 0;
}

// Reads every certificate of the file once (one at a time), the way the
// file loader of the TLS library reads a bundle: "CERTIFICATE",
// "X509 CERTIFICATE" and "TRUSTED CERTIFICATE" blocks. Null when the file
// cannot be read or holds no certificate.
std::shared_ptr<const RootsIndex> IndexRoots(const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return nullptr;
  auto index = std::make_shared<RootsIndex>();
  struct stat st {};
  if (fstat(fileno(f), &st) != 0) {
    fclose(f);
    return nullptr;
  }
  index->path = path;
  index->device = st.st_dev;
  index->inode = st.st_ino;
  index->size = st.st_size;
  index->modified = st.st_mtim;
  for (;;) {
    const long at = ftell(f);
    X509* cert = PEM_read_X509_AUX(f, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    if (unsigned long hash = SubjectHash(X509_get_subject_name(cert)); hash != 0) {
      index->offsets.emplace(hash, at);
    }
    X509_free(cert);
  }
  fclose(f);
  ERR_clear_error();  // the end of the file reads as an error
  if (index->offsets.empty()) return nullptr;
  return index;
}

// The index of `path` as the file is now (indexed again when it changed).
// Null when it cannot be read.
std::shared_ptr<const RootsIndex> CurrentRoots(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return nullptr;
  TrustState& state = State();
  plat::MutexLock lock(state.mu);
  if (state.roots == nullptr || state.roots->path != path || !SameFile(*state.roots, st)) {
    state.roots = IndexRoots(path);
  }
  return state.roots;
}

// The lookup method: answers a store's question for the certificates of a
// subject name by reading them from the roots file into the store.
// Adds to `store` every certificate of the roots file whose subject is
// `name`. Several roots may share a name (a renewed root, a cross-signed
// one): the store gets each, and the chain builder picks by key. Answers
// whether any was added.
bool AddRootsNamed(X509_STORE* store, const RootsIndex& index, const X509_NAME* name) {
  const unsigned long hash = SubjectHash(name);
  if (hash == 0) return false;
  auto [begin, end] = index.offsets.equal_range(hash);
  if (begin == end) return false;
  FILE* f = fopen(index.path.c_str(), "re");
  if (f == nullptr) return false;
  // A file replaced after the index was checked reads as other
  // certificates, which the name check below turns away; the next lookup
  // indexes it again.
  bool added = false;
  for (auto it = begin; it != end; ++it) {
    if (fseek(f, it->second, SEEK_SET) != 0) continue;
    X509* cert = PEM_read_X509_AUX(f, nullptr, nullptr, nullptr);
    if (cert == nullptr) continue;
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 && X509_STORE_add_cert(store, cert) == 1) {
      added = true;
    }
    X509_free(cert);
  }
  fclose(f);
  ERR_clear_error();  // a certificate already in the store is not a failure
  return added;
}

int GetRootsBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  const auto* path = static_cast<const std::string*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (path == nullptr || store == nullptr) return 0;
  std::shared_ptr<const RootsIndex> index = CurrentRoots(*path);
  if (index == nullptr || !AddRootsNamed(store, *index, name)) return 0;
  // The answer is the store's own certificate of that name, and borrows the
  // store's reference, as the library's own lookups answer (its caller takes
  // a reference of its own).
  X509* held = nullptr;
  if (X509_STORE_lock(store) == 1) {
    X509_OBJECT* object = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    held = object != nullptr ? X509_OBJECT_get0_X509(object) : nullptr;
    X509_STORE_unlock(store);
  }
  if (held == nullptr || X509_OBJECT_set1_X509(ret, held) != 1) return 0;
  X509_free(held);  // the reference set1 took: the store keeps its own
  return 1;
}

void FreeRootsLookup(X509_LOOKUP* lookup) {
  delete static_cast<std::string*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* RootsLookupMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("tarvo roots file");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, &GetRootsBySubject);
      X509_LOOKUP_meth_set_free(m, &FreeRootsLookup);
    }
    return m;
  }();
  return method;
}

}  // namespace

bool SetUpConnectionTrust(void* ssl_ctx, const std::string& roots_file, const std::string& cert_dir) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return false;
  std::shared_ptr<const RootsIndex> roots;
  if (!roots_file.empty()) {
    roots = CurrentRoots(roots_file);
    if (roots == nullptr) {
      NetLog("roots file %s cannot be read or holds no certificate", roots_file.c_str());
      return false;
    }
    X509_LOOKUP_METHOD* method = RootsLookupMethod();
    X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (lookup == nullptr) return false;
    if (X509_LOOKUP_get_method_data(lookup) == nullptr) {
      X509_LOOKUP_set_method_data(lookup, new std::string(roots_file));
    }
  }
  if (!cert_dir.empty()) {
    // Answers the store's existing folder lookup when there is one; a
    // folder already on it is not added twice.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup != nullptr) X509_LOOKUP_add_dir(lookup, cert_dir.c_str(), X509_FILETYPE_PEM);
  }
  TrustState& state = State();
  plat::MutexLock lock(state.mu);
  for (const TrustedFile& file : state.files) {
    for (X509* cert : file.certs) {
      X509_STORE_add_cert(store, cert);
      // A store asks its lookups only for names it holds no certificate
      // of: the roots of the same name join now, as a store loaded from the
      // whole roots file would hold them beside this one.
      if (roots != nullptr) AddRootsNamed(store, *roots, X509_get_subject_name(cert));
    }
  }
  ERR_clear_error();  // a certificate already present is not a failure
  return true;
}

}  // namespace net_internal
}  // namespace tarvo::plat
