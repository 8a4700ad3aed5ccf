// URLSession runs HTTP(S) data tasks over libcurl. A session is made from a
// configuration, an optional delegate and a delegate queue; its factories
// make tasks in the suspended state, resume() starts them, and each task
// ends with exactly one outcome: a response (any HTTP status) or a
// NetError (time-out, cannot connect, TLS failure, cancelled, bad URL, ...).
//
// Delegate queue: an Executor, a function that runs the closure it is given
// (on a queue, a run loop, a thread pool). Every completion handler and
// every delegate callback of a session is handed to it, one closure per
// callback, in the order the callbacks happen; the executor must keep that
// order (a serial queue does). The default executor runs closures at once
// on the thread that produced them: normally the session's transfer thread;
// for a task cancelled before it was resumed (or resumed after the session
// was invalidated), the thread that called cancel() or resume().
//
// Order of callbacks per task: didReceiveData (tasks without completion
// handler, one call per received piece), then didFinishCollectingMetrics,
// then either the completion handler (when the task has one) or
// didCompleteWithError (when it has none).
//
// Threads: each session owns one transfer thread (started with its first
// task) that owns its libcurl handles; other threads only enqueue work and
// wake it. Factories, resume(), cancel() and the accessors may be called
// from any thread.
//
// Lifetime: sessions and tasks are shared objects. Destroying a session (or
// invalidateAndCancel()) cancels its unfinished tasks, whose completion
// handlers still receive the cancelled error through the executor; delegate
// callbacks are not delivered once the session object is gone. The
// transfer thread is joined on destruction (when the last reference is
// dropped on the transfer thread itself, it finishes on its own).
//
// TLS is always verified (see tls_trust.h); host mappings of host_map.h
// apply to every transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/foundation/mutex.h"
#include "Platform/net/net_error.h"
#include "Platform/net/url_request.h"
#include "Platform/net/url_session_configuration.h"
#include "Platform/net/url_session_task_metrics.h"

namespace plat {

namespace net_internal {
struct SessionCore;
class CurlWorker;
class TaskTransferObserver;
}  // namespace net_internal

class URLSession;
class URLSessionTask;
class URLSessionDataTask;

using Executor = std::function<void(std::function<void()>)>;

// (data, response, error): data and response are set exactly when error is
// not; data is empty (not absent) for an empty body.
using DataTaskCompletionHandler =
    std::function<void(const std::optional<Data>& data, const std::optional<HTTPURLResponse>& response,
                       const std::optional<NetError>& error)>;

// Callbacks of a session's tasks, run through the session's executor. The
// defaults do nothing.
class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;
  virtual void didReceiveData(URLSession& session, URLSessionDataTask& task, const Data& data);
  virtual void didCompleteWithError(URLSession& session, URLSessionTask& task,
                                    const std::optional<NetError>& error);
  virtual void didFinishCollectingMetrics(URLSession& session, URLSessionTask& task,
                                          const URLSessionTaskMetrics& metrics);
};

enum class URLSessionTaskState {
  kRunning = 0,
  kSuspended = 1,
  kCanceling = 2,
  kCompleted = 3,
};

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
 public:
  virtual ~URLSessionTask();
  URLSessionTask(const URLSessionTask&) = delete;
  URLSessionTask& operator=(const URLSessionTask&) = delete;

  // Unique among the tasks of one session, counting from 1.
  uint64_t taskIdentifier() const { return identifier_; }
  // The request the task was made with.
  const URLRequest& originalRequest() const { return original_request_; }
  // The request as sent (the session's additional header fields merged).
  URLRequest currentRequest() const;
  // Set once the task has completed with a response.
  std::optional<HTTPURLResponse> response() const;
  // Set once the task has completed with an error.
  std::optional<NetError> error() const;
  URLSessionTaskState state() const;
  int64_t countOfBytesSent() const { return bytes_sent_.load(); }
  int64_t countOfBytesReceived() const { return bytes_received_.load(); }

  // Starts a suspended task; does nothing in any other state.
  void resume();
  // Ends the task with a kURLErrorCancelled outcome unless it has already
  // ended. A suspended task is completed at once (through the executor);
  // a running one as soon as its transfer thread sees the request.
  void cancel();

 protected:
  URLSessionTask(std::shared_ptr<net_internal::SessionCore> core, uint64_t identifier,
                 URLRequest request, DataTaskCompletionHandler completion);

 private:
  friend class URLSession;
  friend class net_internal::TaskTransferObserver;

  // Ends the task (worker thread, or caller of cancel()/resume()).
  void Complete(std::optional<HTTPURLResponse> response, std::optional<NetError> error,
                std::vector<URLSessionTaskTransactionMetrics> transactions);
  void ReceiveData(std::string_view bytes);
  // Caps the whole life of the task (seconds) below the configuration's
  // resource time-out; used by SendSynchronous().
  void SetTotalTimeLimit(double seconds);

  // Constant after construction.
  const std::shared_ptr<net_internal::SessionCore> core_;
  const uint64_t identifier_;
  const URLRequest original_request_;
  const URLRequest current_request_;
  const bool has_completion_;

  mutable plat::Mutex mu_;
  URLSessionTaskState state_ GUARDED_BY(mu_) = URLSessionTaskState::kSuspended;
  DataTaskCompletionHandler completion_ GUARDED_BY(mu_);
  std::optional<HTTPURLResponse> response_ GUARDED_BY(mu_);
  std::optional<NetError> error_ GUARDED_BY(mu_);
  Data body_ GUARDED_BY(mu_);  // tasks with a completion handler
  double resume_date_ GUARDED_BY(mu_) = 0;
  double total_limit_ GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> bytes_sent_{0};
  std::atomic<int64_t> bytes_received_{0};
};

class URLSessionDataTask final : public URLSessionTask {
 private:
  friend class URLSession;
  using URLSessionTask::URLSessionTask;
};

struct URLSessionSyncResult {
  std::optional<Data> data;
  std::optional<HTTPURLResponse> response;
  std::optional<NetError> error;
};

// No limit beyond the request and configuration time-outs.
inline constexpr double kNoTimeLimit = std::numeric_limits<double>::infinity();

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  // Session construction. These are the two public constructors; both end
  // in MakeSession(), the unhooked implementation.
  static std::shared_ptr<URLSession> sessionWithConfiguration(const URLSessionConfiguration& config);
  // `delegate` may be null; `delegateQueue` may be empty (run closures on
  // the transfer thread).
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      const URLSessionConfiguration& config, std::shared_ptr<URLSessionDelegate> delegate,
      Executor delegateQueue);

  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // Task factories. Each is a thin public entry that ends in
  // MakeDataTask(), the unhooked implementation. Tasks start suspended.
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest& request);
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest& request,
                                                          DataTaskCompletionHandler completionHandler);
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const URL& url);
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const URL& url,
                                                      DataTaskCompletionHandler completionHandler);

  // Runs one data task (made through dataTaskWithRequest, so it is seen
  // like any other task) and blocks until its completion handler has run on
  // the delegate queue. `timeout_seconds` caps the whole exchange on top of
  // the request's idle time-out and the connect time-out (<= 0 or infinite:
  // no extra cap); when it passes, the answer is a kURLErrorTimedOut error.
  // Must not be
  // called on the session's delegate queue if that queue is serial and
  // runs on the calling thread (deadlock); called on the session's own
  // transfer thread it fails at once with kURLErrorUnknown.
  URLSessionSyncResult SendSynchronous(const URLRequest& request,
                                       double timeout_seconds = kNoTimeLimit);

  const URLSessionConfiguration& configuration() const;
  // The delegate given at creation (may be null).
  const std::shared_ptr<URLSessionDelegate>& delegate() const;
  // Cancels every unfinished task and stops the transfer thread; tasks made
  // afterwards complete with kURLErrorCancelled when resumed. Idempotent.
  void invalidateAndCancel();

  // Delegate delivery seams: the layer calls these (on the delegate queue)
  // and nothing else to reach the delegate. Each does nothing without a
  // delegate.
  void DeliverDidReceiveData(URLSessionDataTask& task, const Data& data);
  void DeliverDidCompleteWithError(URLSessionTask& task, const std::optional<NetError>& error);
  void DeliverDidFinishCollectingMetrics(URLSessionTask& task, const URLSessionTaskMetrics& metrics);

 private:
  explicit URLSession(std::shared_ptr<net_internal::SessionCore> core);

  // Unhooked implementations behind the public constructors and factories.
  static std::shared_ptr<URLSession> MakeSession(const URLSessionConfiguration& config,
                                                 std::shared_ptr<URLSessionDelegate> delegate,
                                                 Executor delegateQueue);
  std::shared_ptr<URLSessionDataTask> MakeDataTask(const URLRequest& request,
                                                   DataTaskCompletionHandler completion);

  const std::shared_ptr<net_internal::SessionCore> core_;
};

// Test-only: transfer threads inside their run loop. When the process
// exits, every one of them is parked between two steps (never inside libcurl
// or the TLS library) before the TLS library's exit clean-up can run, so
// this answers 0 to an exit handler registered before the first transfer.
size_t RunningTransferThreadsForTesting();

}  // namespace plat
