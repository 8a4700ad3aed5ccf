// Internal to Platform/net: the libcurl transfer engine behind URLSession.
// Hosts use url_session.h; nothing outside this folder includes this file.
//
// A CurlWorker owns one curl multi handle and the one thread that drives
// it. Other threads only enqueue commands (start, cancel, stop) and wake
// the thread with curl_multi_wakeup(). Each transfer ends with exactly one
// OnTransferDone() call on the worker thread: the response, a transport
// error, a time-out or a cancellation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Platform/foundation/mutex.h"
#include "Platform/net/net_error.h"
#include "Platform/net/url_request.h"
#include "Platform/net/url_session.h"
#include "Platform/net/url_session_task_metrics.h"

namespace tarvo::plat::net_internal {

// A data task on the layer's own session, made and resumed without going
// through the runtime's tables (so capture hooks never see it): what
// URLConnection runs on. Callbacks run on that session's transfer thread.
std::shared_ptr<URLSessionTask> StartInternalDataTask(const URLRequest& request, DataTaskCompletionHandler handler);
// Whether the calling thread is the internal session's transfer thread.
bool IsInternalTransferThread();

// printf-style diagnostic line, prefixed "[net] " (message cut to 1023
// bytes), to the process log sink at warning level.
void NetLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Marks a stretch of code that holds a strong session reference taken from
// a weak one (a delivery to the delegate or completion handler). When the
// host drops its own reference meanwhile, the session ends when that stretch
// does, possibly stopping its transfer thread from that thread. At process
// exit the library waits (briefly) for such stretches on other threads and
// for the transfer threads they stopped before the TLS library cleans up.
// Declare it before the reference, so it ends after the reference is gone.
class SessionReferenceScope {
 public:
  SessionReferenceScope();
  ~SessionReferenceScope();
  SessionReferenceScope(const SessionReferenceScope&) = delete;
  SessionReferenceScope& operator=(const SessionReferenceScope&) = delete;
};

// Sets up the trust of a new connection's SSL_CTX: its store looks up the
// certificates of `roots_file` (when not empty) by subject, the folder
// `cert_dir` (when not empty) by subject hash, and holds the trusted CA
// files' certificates. False when the roots file cannot be read or holds no
// certificate (the connection then fails).
bool SetUpConnectionTrust(void* ssl_ctx, const std::string& roots_file, const std::string& cert_dir);

struct TransferRequest {
  // Header fields already merged with the session's. Shared with the task
  // that sends it (never changed once made: a task that is sent no longer
  // takes a new request), so handing it on copies nothing.
  std::shared_ptr<const URLRequest> request;
  double idle_timeout = 0;     // seconds without bytes moving; <= 0: none
  double connect_timeout = 0;  // seconds to establish TCP and TLS; <= 0: none
  double total_timeout = 0;    // seconds from start to end; <= 0: none
};

struct TransferResult {
  std::optional<HTTPURLResponse> response;  // set exactly when error is not
  std::optional<NetError> error;
  // Present when a request went to the network (absent for a transfer
  // refused before it started or cancelled while queued).
  std::optional<URLSessionTaskTransactionMetrics> transaction;
  int64_t bytes_sent = 0;      // request body bytes
  int64_t bytes_received = 0;  // response body bytes
};

class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // A piece of the response body (worker thread).
  virtual void OnTransferData(std::string_view bytes) = 0;
  // The one outcome (worker thread).
  virtual void OnTransferDone(TransferResult result) = 0;
};

class CurlWorker : public std::enable_shared_from_this<CurlWorker> {
 public:
  struct Command {
    enum class Kind { kStart, kCancel } kind = Kind::kStart;
    uint64_t id = 0;
    TransferRequest request;
    std::shared_ptr<TransferObserver> observer;
  };

  static std::shared_ptr<CurlWorker> Create();
  ~CurlWorker();
  CurlWorker(const CurlWorker&) = delete;
  CurlWorker& operator=(const CurlWorker&) = delete;

  // Queues a transfer; starts the thread on first use. Answers false (and
  // never calls the observer) after Shutdown().
  [[nodiscard]] bool Start(uint64_t id, TransferRequest request,
                           std::shared_ptr<TransferObserver> observer);
  // Ends transfer `id` with a cancelled outcome if it has not ended yet.
  void Cancel(uint64_t id);
  // Cancels every transfer and stops the thread. Joins it, unless called on
  // the worker thread itself (then the thread ends on its own after the
  // current callback and is joined by a later Shutdown() on another thread,
  // or at process exit before the TLS library's exit clean-up). Idempotent.
  void Shutdown();
  bool IsWorkerThread() const;

 private:
  struct Transfer;
  CurlWorker();
  void Run();

  void* multi_ = nullptr;  // CURLM*; used by the worker thread, and by other
                           // threads only through curl_multi_wakeup()

  mutable plat::Mutex mu_;
  std::deque<Command> commands_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool thread_started_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
  std::shared_ptr<std::atomic<bool>> thread_finished_ GUARDED_BY(mu_);  // set by the thread last
  std::atomic<std::thread::id> worker_id_{};
};

}  // namespace tarvo::plat::net_internal
