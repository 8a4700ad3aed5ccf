// The libcurl engine behind URLSession: one multi handle per worker, driven
// by the worker's one thread; see transfer_internal.h.

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/net/host_map.h"
#include "Platform/net/tls_trust.h"
#include "Platform/net/transfer_internal.h"

namespace tarvo::plat::net_internal {
namespace {

// How often the worker checks time-outs while transfers are active. The
// checks read plat::GetClock(), so tests drive them with a FakeClock.
constexpr int kTimerTickMs = 20;
constexpr int kIdlePollMs = 60000;
constexpr long kMaxResponseHeaderLines = 1000;

// Transfer threads whose worker was shut down on the thread itself (the
// session's last reference was dropped in one of its callbacks). Such a
// thread ends on its own right after that callback. It is joined by the
// next Shutdown() made on another thread or, at the latest, when the
// process exits: before the TLS library's exit clean-up, which must not
// overlap a thread still inside it (that thread's per-thread TLS state
// would never be freed, and its own frees would race the clean-up).
struct Orphan {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;  // set as the thread's last step
};

struct OrphanList {
  plat::Mutex mu;
  std::vector<Orphan> threads GUARDED_BY(mu);
};

// Never destroyed: used from an exit handler.
OrphanList& Orphans() {
  static plat::NoDestructor<OrphanList> list;
  return *list;
}

// SessionReferenceScope counts, process-wide and for the calling thread.
std::atomic<int> g_session_references{0};
thread_local int t_session_references = 0;

// Joins the orphans that have finished. With `wait_ms` > 0, first waits up
// to that long for the others to finish and for other threads' session
// references (whose release may add an orphan) to go. Never joins the
// calling thread.
void JoinOrphans(int wait_ms) {
  OrphanList& list = Orphans();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    bool references_held = g_session_references.load() > t_session_references;
    std::vector<Orphan> done;
    size_t others = 0;
    {
      plat::MutexLock lock(list.mu);
      for (auto it = list.threads.begin(); it != list.threads.end();) {
        if (it->thread.get_id() == std::this_thread::get_id()) {
          ++it;
        } else if (it->finished->load()) {
          done.push_back(std::move(*it));
          it = list.threads.erase(it);
        } else {
          ++others;
          ++it;
        }
      }
    }
    for (Orphan& orphan : done) orphan.thread.join();
    if ((others == 0 && (wait_ms <= 0 || !references_held)) ||
        std::chrono::steady_clock::now() >= deadline) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The exit gate: when the process exits, every worker thread still running
// frees its transfers and stops where it waits for its next step, never
// inside libcurl or the TLS library, before the TLS library's own exit
// clean-up frees the tables a handshake in progress would still use. (That clean-up is registered by
// whoever initialises the TLS library first: the host or another library
// it links may have done so before us with the clean-up switched on.)
// A stopped worker stays parked until the process ends.
struct ExitGate {
  plat::Mutex mu;
  std::condition_variable cv;
  // Set once, under mu, before the workers are woken; read without the
  // lock at every step of every worker.
  std::atomic<bool> exiting{false};
  // Workers inside Run() and not parked, with their multi handles (valid
  // while registered: a worker unregisters before its handle is freed).
  std::vector<void*> running GUARDED_BY(mu);
};

// Never destroyed: used from an exit handler and by parked threads.
ExitGate& Gate() {
  static plat::NoDestructor<ExitGate> gate;
  return *gate;
}

thread_local bool t_is_worker = false;

void EnterGate(void* multi) {
  ExitGate& gate = Gate();
  plat::MutexLock lock(gate.mu);
  gate.running.push_back(multi);
  t_is_worker = true;
}

void LeaveGateLocked(ExitGate& gate, void* multi) REQUIRES(gate.mu) {
  auto it = std::find(gate.running.begin(), gate.running.end(), multi);
  if (it != gate.running.end()) gate.running.erase(it);
  gate.cv.notify_all();
}

void LeaveGate(void* multi) {
  ExitGate& gate = Gate();
  plat::MutexLock lock(gate.mu);
  LeaveGateLocked(gate, multi);
  t_is_worker = false;
}

// Parks the calling worker thread for good (the process is exiting).
[[noreturn]] void ParkForExit(void* multi) {
  ExitGate& gate = Gate();
  plat::MutexLock lock(gate.mu);
  LeaveGateLocked(gate, multi);
  for (;;) gate.cv.wait(lock.native());
}

bool Exiting() { return Gate().exiting.load(std::memory_order_acquire); }

// Runs before the TLS library's exit clean-up (see EnsureCurlGlobalInit).
// Orphans end on their own and are joined first; then every running worker
// is woken and parks. A thread still stuck in a host callback after these
// bounds is left alone, as is the calling thread when exit() was called on
// a worker.
void StopTransfersAtExit() {
  JoinOrphans(2000);
  ExitGate& gate = Gate();
  plat::MutexLock lock(gate.mu);
  gate.exiting.store(true, std::memory_order_release);
  for (void* multi : gate.running) curl_multi_wakeup(static_cast<CURLM*>(multi));
  const size_t own = t_is_worker ? 1 : 0;
  gate.cv.wait_for(lock.native(), std::chrono::milliseconds(2000), [&] {
    gate.mu.AssertHeld();
    return gate.running.size() <= own;
  });
}

}  // namespace

SessionReferenceScope::SessionReferenceScope() {
  g_session_references.fetch_add(1);
  ++t_session_references;
}

SessionReferenceScope::~SessionReferenceScope() {
  --t_session_references;
  g_session_references.fetch_sub(1);
}

namespace {

// Transfer threads may still be inside the TLS library when the host calls
// exit(): the library's own exit clean-up would free its tables under them.
// So it is asked, as early as possible (here at load, and again before the
// first transfer), to leave its state to the end of the process. When the
// host initialised the library before us this changes nothing, and the
// orphan join below still shortens the window.
void KeepTlsLibraryStateUntilExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

[[maybe_unused]] const bool g_tls_state_kept = (KeepTlsLibraryStateUntilExit(), true);

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    KeepTlsLibraryStateUntilExit();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) NetLog("curl_global_init failed");
    // Registered after the TLS library's own exit handler (set up by the
    // global init at the latest), so it runs before it.
    atexit(StopTransfersAtExit);
  });
}

int64_t MonoNow() { return GetClock().MonotonicNanos(); }

long MapCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return kURLErrorTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return kURLErrorCannotConnectToHost;
    case CURLE_URL_MALFORMAT:
      return kURLErrorBadURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kURLErrorUnsupportedURL;
    case CURLE_PEER_FAILED_VERIFICATION:
      return kURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return kURLErrorSecureConnectionFailed;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return kURLErrorNetworkConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS:
      return kURLErrorHTTPTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
      return kURLErrorBadServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
      return kURLErrorCannotDecodeContentData;
    case CURLE_ABORTED_BY_CALLBACK:
      return kURLErrorCancelled;
    default:
      return kURLErrorUnknown;
  }
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

const char* ProtocolName(long http_version) {
  switch (http_version) {
    case CURL_HTTP_VERSION_1_0: return "http/1.0";
    case CURL_HTTP_VERSION_1_1: return "http/1.1";
    case CURL_HTTP_VERSION_2_0: return "h2";
    case CURL_HTTP_VERSION_3: return "h3";
    default: return nullptr;
  }
}

const char* VersionText(long http_version) {
  switch (http_version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return "";
  }
}

bool IsBodyMethod(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

void NetLog(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Log(LogLevel::kWarn, "net", line);
}

// One transfer: its easy handle and everything libcurl's callbacks touch.
// Owned and used only by the worker thread.
struct CurlWorker::Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  std::shared_ptr<TransferObserver> observer;
  TransferRequest spec;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool https = false;
  std::string roots_file;         // SSL_CERT_FILE, else libcurl's default CA file
  std::string cert_dir;           // SSL_CERT_DIR when set

  double start_wall = 0;          // plat clock, seconds since 1970
  int64_t start_mono = 0;         // plat clock, for time-outs
  int64_t last_activity_mono = 0;
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
  std::chrono::steady_clock::time_point start_steady;
  std::optional<std::chrono::steady_clock::time_point> body_sent_steady;

  size_t body_offset = 0;
  int64_t body_received = 0;      // response body bytes of the final answer
  bool body_over_limit = false;   // the answer went past the request's limit
  std::string status_line;
  HTTPHeaderFields response_headers;
  long header_lines = 0;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * count;
    t->last_activity_mono = MonoNow();
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
      // A new response (after a 100 Continue, or an authentication round).
      t->status_line = Trim(line);
      t->response_headers = HTTPHeaderFields();
      t->header_lines = 0;
      return len;
    }
    if (Trim(line).empty()) {
      // End of a head: an answer that announces more than the limit is
      // refused before its body is read.
      int64_t limit = t->spec.request->maximumResponseBodyLength();
      if (limit > 0) {
        HTTPURLResponse head(URL(), 0, std::string(), t->response_headers);
        long long declared = head.expectedContentLength();
        if (declared > limit) {
          t->body_over_limit = true;
          return 0;  // aborts: write error
        }
      }
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    if (++t->header_lines > kMaxResponseHeaderLines) return 0;  // aborts: write error
    t->response_headers.Append(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * count;
    t->last_activity_mono = MonoNow();
    int64_t limit = t->spec.request->maximumResponseBodyLength();
    if (limit > 0 && static_cast<uint64_t>(len) > static_cast<uint64_t>(limit - t->body_received)) {
      t->body_over_limit = true;
      return 0;  // aborts: write error
    }
    t->body_received += static_cast<int64_t>(len);
    t->observer->OnTransferData(std::string_view(data, len));
    return len;
  }

  static size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const Data& body = t->spec.request->HTTPBody();
    size_t n = std::min(size * count, body.size() - t->body_offset);
    memcpy(buffer, body.data() + t->body_offset, n);
    t->body_offset += n;
    if (t->body_offset == body.size() && !t->body_sent_steady) {
      t->body_sent_steady = std::chrono::steady_clock::now();
    }
    return n;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
      t->last_dl = dlnow;
      t->last_ul = ulnow;
      t->last_activity_mono = MonoNow();
    }
    return 0;
  }

  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return SetUpConnectionTrust(ssl_ctx, t->roots_file, t->cert_dir) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
  }

  // Sets up the easy handle. False with *error for a request that cannot
  // be sent (bad or unsupported URL).
  bool Configure(NetError* error);
  TransferResult Collect(std::optional<NetError> error, CURLcode code, bool completed);
};

bool CurlWorker::Transfer::Configure(NetError* error) {
  const URLRequest& request = *spec.request;
  const URL& url = request.URL();
  if (url.empty() || !url.host()) {
    *error = NetError::Make(kURLErrorBadURL, "the request has no absolute URL");
    return false;
  }
  if (url.scheme() != "https" && url.scheme() != "http") {
    *error = NetError::Make(kURLErrorUnsupportedURL, "scheme " + url.scheme() + " is not supported");
    return false;
  }
  https = url.scheme() == "https";
  easy = curl_easy_init();
  if (easy == nullptr) {
    *error = NetError::Make(kURLErrorUnknown, "curl_easy_init failed");
    return false;
  }
  CURL* e = easy;
  curl_easy_setopt(e, CURLOPT_URL, url.absoluteString().c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  // TLS: always verified, peer and host name.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The roots: libcurl loads none itself. Each new connection's store gets
  // them from our callback instead: the roots file (looked up by subject,
  // so only the roots a chain needs are read), the SSL_CERT_DIR folder
  // (looked up by subject hash, the way OpenSSL programs read it) and the
  // trusted files' certificates. Loading the whole bundle per session would
  // keep about 1 MB per session and cost tens of milliseconds.
  // libcurl's cache would hand a later connection the store of an earlier
  // one, with the roots it had read then (a root since removed from the
  // file, or a trusted file since cleared): each connection gets its own.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (https) {
    if (const char* file = getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      roots_file = file;
    } else if (const char* builtin = curl_version_info(CURLVERSION_NOW)->cainfo; builtin != nullptr) {
      roots_file = builtin;
    }
    if (const char* dir = getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') cert_dir = dir;
    if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslContext) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this) != CURLE_OK) {
      *error = NetError::Make(kURLErrorSecureConnectionFailed, "libcurl cannot be given the trusted roots");
      return false;
    }
  }

  // Method and body. The body is handed over by the read callback, which
  // also tells when its last byte left.
  const std::string& method = request.HTTPMethod();
  const Data& body = request.HTTPBody();
  bool sends_body = !body.empty() || IsBodyMethod(method);
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Header fields exactly as the request has them: libcurl's own defaults
  // for Expect and (on bodies) Content-Type are suppressed.
  const HTTPHeaderFields& fields = request.allHTTPHeaderFields();
  for (const auto& [name, value] : fields.fields()) {
    if (!HTTPHeaderFields::IsValidField(name, value)) {
      NetLog("header field \"%s\" dropped: invalid name or CR/LF/NUL in the value", name.c_str());
      continue;
    }
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!fields.Contains("Expect")) headers = curl_slist_append(headers, "Expect:");
  if (sends_body && !fields.Contains("Content-Type")) {
    headers = curl_slist_append(headers, "Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  // Host mapping: connect elsewhere, keep the host name for TLS and Host.
  if (std::optional<HostMapping> mapping = LookupHostMapping(*url.host(), url.effectivePort())) {
    std::string address = mapping->address;
    if (address.find(':') != std::string::npos && address.front() != '[') {
      address = "[" + address + "]";
    }
    std::string entry = *url.host() + ":" + std::to_string(url.effectivePort()) + ":" + address +
                        ":" + std::to_string(mapping->port);
    connect_to = curl_slist_append(connect_to, entry.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  return true;
}

TransferResult CurlWorker::Transfer::Collect(std::optional<NetError> error, CURLcode code,
                                             bool completed) {
  TransferResult result;
  CURL* e = easy;
  curl_off_t namelookup = 0, connect = 0, appconnect = 0, pretransfer = 0, starttransfer = 0,
             total = 0, uploaded = 0, downloaded = 0;
  long num_connects = 0, request_size = 0, header_size = 0, http_version = 0, status = 0;
  long remote_port = 0, local_port = 0;
  char* remote_ip = nullptr;
  char* local_ip = nullptr;
  curl_easy_getinfo(e, CURLINFO_NAMELOOKUP_TIME_T, &namelookup);
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &appconnect);
  curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(e, CURLINFO_STARTTRANSFER_TIME_T, &starttransfer);
  curl_easy_getinfo(e, CURLINFO_TOTAL_TIME_T, &total);
  curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &num_connects);
  curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &request_size);
  curl_easy_getinfo(e, CURLINFO_HEADER_SIZE, &header_size);
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &http_version);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &remote_ip);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &remote_port);
  curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &local_ip);
  curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &local_port);

  // A transfer cut short by this layer never reached curl's end, whose
  // total time is then stale: use the time seen here.
  auto steady_now = std::chrono::steady_clock::now();
  curl_off_t elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                              steady_now - start_steady)
                              .count();
  if (!completed) total = std::max<curl_off_t>(elapsed_us, pretransfer);
  bool got_response = !status_line.empty();

  URLSessionTaskTransactionMetrics m;
  m.request = *spec.request;
  auto at = [&](curl_off_t us) { return start_wall + static_cast<double>(us) / 1e6; };
  m.fetchStartDate = start_wall;
  m.reusedConnection = num_connects == 0 && pretransfer > 0;
  if (!m.reusedConnection) {
    if (namelookup > 0) {
      m.domainLookupStartDate = start_wall;
      m.domainLookupEndDate = at(namelookup);
      m.connectStartDate = at(namelookup);
    }
    curl_off_t connected = https ? appconnect : connect;
    if (connect > 0 && connected > 0) m.connectEndDate = at(connected);
    if (https && connect > 0) {
      m.secureConnectionStartDate = at(connect);
      if (appconnect > 0) m.secureConnectionEndDate = at(appconnect);
    }
  }
  if (pretransfer > 0) {
    m.requestStartDate = at(pretransfer);
    // The request has ended when its body's last byte left (or at once for
    // a request without body), and at the latest when the answer began.
    curl_off_t request_end = pretransfer;
    if (body_sent_steady) {
      request_end = std::chrono::duration_cast<std::chrono::microseconds>(*body_sent_steady -
                                                                          start_steady)
                        .count();
    }
    curl_off_t upper = got_response && starttransfer > 0 ? starttransfer : total;
    request_end = std::clamp(request_end, pretransfer, std::max(pretransfer, upper));
    if (got_response || completed || body_sent_steady || spec.request->HTTPBody().empty()) {
      m.requestEndDate = at(request_end);
    }
  }
  if (got_response && starttransfer > 0) {
    m.responseStartDate = at(starttransfer);
    m.responseEndDate = at(std::max(total, starttransfer));
  }
  if (got_response) {
    if (const char* name = ProtocolName(http_version)) m.networkProtocolName = name;
  }
  m.countOfRequestHeaderBytesSent = request_size;
  m.countOfRequestBodyBytesSent = uploaded;
  m.countOfResponseHeaderBytesReceived = header_size;
  m.countOfResponseBodyBytesReceived = downloaded;
  if (remote_ip != nullptr && *remote_ip != '\0') m.remoteAddress = remote_ip;
  if (remote_port > 0) m.remotePort = static_cast<int>(remote_port);
  if (local_ip != nullptr && *local_ip != '\0') m.localAddress = local_ip;
  if (local_port > 0) m.localPort = static_cast<int>(local_port);

  result.bytes_sent = uploaded;
  result.bytes_received = downloaded;

  // An answer longer than the request takes still answered: its status and
  // headers are kept beside the error (its body is dropped).
  const bool answered_too_long = !error && body_over_limit && status > 0;
  if (!error && body_over_limit) {
    error = NetError::Make(kURLErrorDataLengthExceedsMaximum,
                           "the answer is longer than " +
                               std::to_string(spec.request->maximumResponseBodyLength()) + " bytes");
  }
  if (!error && code != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    error = NetError::Make(MapCurlCode(code), detail);
  }
  if (!error && status <= 0) error = NetError::Make(kURLErrorBadServerResponse, "no HTTP status");
  if (!error || answered_too_long) {
    char* effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    std::optional<URL> response_url =
        effective != nullptr ? URL::URLWithString(effective) : std::nullopt;
    HTTPURLResponse response(response_url.value_or(spec.request->URL()), static_cast<int>(status),
                             VersionText(http_version), response_headers);
    result.response = response;
    m.response = std::move(response);
  }
  result.error = std::move(error);
  result.transaction = std::move(m);
  return result;
}

// ---------------------------------------------------------------------------
// CurlWorker

std::shared_ptr<CurlWorker> CurlWorker::Create() {
  EnsureCurlGlobalInit();
  return std::shared_ptr<CurlWorker>(new CurlWorker());
}

CurlWorker::CurlWorker() {
  multi_ = curl_multi_init();
}

CurlWorker::~CurlWorker() {
  // The thread held a reference while it ran, so it has ended; every easy
  // handle was removed before it did.
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

bool CurlWorker::Start(uint64_t id, TransferRequest request,
                       std::shared_ptr<TransferObserver> observer) {
  plat::MutexLock lock(mu_);
  if (stopping_ || multi_ == nullptr) return false;
  commands_.push_back(Command{Command::Kind::kStart, id, std::move(request), std::move(observer)});
  if (!thread_started_) {
    thread_started_ = true;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    thread_finished_ = finished;
    thread_ = std::thread([self = shared_from_this(), finished]() mutable {
      self->Run();
      self.reset();  // may be the last reference: frees the multi handle here
      finished->store(true);
    });
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  return true;
}

void CurlWorker::Cancel(uint64_t id) {
  plat::MutexLock lock(mu_);
  if (stopping_ || !thread_started_) return;
  commands_.push_back(Command{Command::Kind::kCancel, id, {}, nullptr});
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CurlWorker::Shutdown() {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  {
    plat::MutexLock lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
    finished = std::move(thread_finished_);
    if (multi_ != nullptr && thread_started_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
  if (thread.joinable() && Exiting()) {
    // The process is exiting: the thread is parked (or about to be) and
    // never ends.
    thread.detach();
    return;
  }
  if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) {
    // Ends after the callback that called us returns; joined later.
    OrphanList& orphans = Orphans();
    plat::MutexLock lock(orphans.mu);
    orphans.threads.push_back(Orphan{std::move(thread), std::move(finished)});
    return;
  }
  if (thread.joinable()) thread.join();
  JoinOrphans(0);
}

bool CurlWorker::IsWorkerThread() const { return worker_id_.load() == std::this_thread::get_id(); }

void CurlWorker::Run() {
  worker_id_.store(std::this_thread::get_id());
  CURLM* multi = static_cast<CURLM*>(multi_);
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> active;
  EnterGate(multi);

  // Ends one active transfer: detaches it, collects its outcome, frees it,
  // then tells the observer (which may run host code).
  auto finish = [&](uint64_t id, std::optional<NetError> error, CURLcode code, bool completed) {
    auto it = active.find(id);
    if (it == active.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    TransferResult result = t->Collect(std::move(error), code, completed);
    std::shared_ptr<TransferObserver> observer = std::move(t->observer);
    t.reset();
    observer->OnTransferDone(std::move(result));
  };

  for (;;) {
    if (Exiting()) {
      // Transfers in flight end without an outcome (no host code runs during
      // exit); their handles are freed now, while the TLS library is still
      // whole, and their observers kept, so nothing of the host's is
      // destroyed on this thread.
      std::vector<std::shared_ptr<TransferObserver>> kept;
      for (auto& [id, t] : active) {
        curl_multi_remove_handle(multi, t->easy);
        kept.push_back(std::move(t->observer));
      }
      active.clear();
      ParkForExit(multi);
    }
    std::deque<Command> commands;
    bool stop;
    {
      plat::MutexLock lock(mu_);
      commands.swap(commands_);
      stop = stopping_;
    }
    for (Command& c : commands) {
      if (c.kind == Command::Kind::kCancel) {
        finish(c.id, NetError::Make(kURLErrorCancelled), CURLE_OK, false);
        continue;
      }
      if (stop) {
        c.observer->OnTransferDone(TransferResult{std::nullopt, NetError::Make(kURLErrorCancelled),
                                                  std::nullopt, 0, 0});
        continue;
      }
      auto t = std::make_unique<Transfer>();
      t->id = c.id;
      t->observer = std::move(c.observer);
      t->spec = std::move(c.request);
      NetError error;
      if (!t->Configure(&error)) {
        std::shared_ptr<TransferObserver> observer = std::move(t->observer);
        t.reset();
        observer->OnTransferDone(TransferResult{std::nullopt, error, std::nullopt, 0, 0});
        continue;
      }
      t->start_wall = GetClock().Now();
      t->start_mono = MonoNow();
      t->last_activity_mono = t->start_mono;
      t->start_steady = std::chrono::steady_clock::now();
      if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        std::shared_ptr<TransferObserver> observer = std::move(t->observer);
        t.reset();
        observer->OnTransferDone(TransferResult{
            std::nullopt, NetError::Make(kURLErrorUnknown, "curl_multi_add_handle failed"),
            std::nullopt, 0, 0});
        continue;
      }
      active[c.id] = std::move(t);
    }
    if (stop) {
      std::vector<uint64_t> ids;
      for (auto& [id, t] : active) ids.push_back(id);
      for (uint64_t id : ids) finish(id, NetError::Make(kURLErrorCancelled), CURLE_OK, false);
      LeaveGate(multi);
      break;
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      CURLcode code = msg->data.result;
      if (t != nullptr) finish(t->id, std::nullopt, code, true);
    }

    // Time-outs, on the plat clock.
    int64_t now = MonoNow();
    std::vector<std::pair<uint64_t, std::string>> expired;
    for (auto& [id, t] : active) {
      double since_start = static_cast<double>(now - t->start_mono) / 1e9;
      double idle = static_cast<double>(now - t->last_activity_mono) / 1e9;
      const TransferRequest& spec = t->spec;
      char why[160];
      if (spec.total_timeout > 0 && since_start >= spec.total_timeout) {
        snprintf(why, sizeof(why), "no answer within the time limit of %.3f s", spec.total_timeout);
        expired.emplace_back(id, why);
      } else if (spec.idle_timeout > 0 && idle >= spec.idle_timeout) {
        snprintf(why, sizeof(why), "nothing sent or received for %.3f s", spec.idle_timeout);
        expired.emplace_back(id, why);
      } else if (spec.connect_timeout > 0 && since_start >= spec.connect_timeout) {
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer == 0) {
          snprintf(why, sizeof(why), "connection not established within %.3f s",
                   spec.connect_timeout);
          expired.emplace_back(id, why);
        }
      }
    }
    for (auto& [id, why] : expired) {
      finish(id, NetError::Make(kURLErrorTimedOut, why), CURLE_OK, false);
    }

    int wait_ms = active.empty() ? kIdlePollMs : kTimerTickMs;
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
}

}  // namespace tarvo::plat::net_internal

namespace tarvo::plat {

size_t RunningTransferThreadsForTesting() {
  net_internal::ExitGate& gate = net_internal::Gate();
  plat::MutexLock lock(gate.mu);
  return gate.running.size();
}

}  // namespace tarvo::plat
