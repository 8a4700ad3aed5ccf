// URLSession runs HTTP(S) tasks over libcurl. A session is made from a
// configuration, an optional delegate and a delegate queue; its factories
// make data, download and upload tasks in the suspended state, resume()
// starts them, and each task ends with exactly one outcome: a response (any
// HTTP status) or a NetError (time-out, cannot connect, TLS failure,
// cancelled, bad URL, ...).
//
// Runtime classes: URLSession, the tasks and the delegate are classes of
// the object runtime (Platform/runtime). The two session constructors are
// class methods, the seventeen task factories, a task's "resume",
// "currentRequest" and "setCurrentRequest:" are instance methods, and the
// delegate callbacks are selectors sent to the delegate object after a
// responds-to check. Every public C++ entry below is a thin send, so a
// replaced implementation (a host subclass, an agent hook) is what runs.
// Selector names and signatures are listed with each entry.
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
// Order of callbacks per task: didReceiveData (data and upload tasks
// without completion handler, one call per received piece), then
// didFinishCollectingMetrics, then for a download task without handler
// didFinishDownloadingToURL (when it got a response), then either the
// completion handler (when the task has one) or didCompleteWithError (when
// it has none). The delegate is called even when the session object is
// already gone (with a null session), so every task's end is reported.
//
// Download tasks write the body to a new 0600 file in the temporary folder
// (TMPDIR, else /tmp); its file URL goes to the handler or the delegate,
// and the file is removed once that call returns.
//
// Threads: each session owns one transfer thread (started with its first
// task) that owns its libcurl handles; other threads only enqueue work and
// wake it. Factories, resume(), cancel() and the accessors may be called
// from any thread.
//
// Lifetime: sessions and tasks are shared objects. Destroying a session (or
// invalidateAndCancel()) cancels its unfinished tasks, whose completion
// handlers and delegate still receive the cancelled error through the
// executor. The transfer thread is joined on destruction (when the last
// reference is dropped on the transfer thread itself, it finishes on its
// own).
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
#include "Platform/foundation/visibility.h"
#include "Platform/net/net_error.h"
#include "Platform/net/url_request.h"
#include "Platform/net/url_session_configuration.h"
#include "Platform/net/url_session_task_metrics.h"
#include "Platform/runtime/class_definition.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

namespace net_internal {
struct SessionCore;
class CurlWorker;
class TaskTransferObserver;
struct Access;
bool IsInternalTransferThread();
}  // namespace net_internal

class URLSession;
class URLSessionTask;
class URLSessionDataTask;
class URLSessionDownloadTask;
class URLSessionUploadTask;

using Executor = std::function<void(std::function<void()>)>;

// (data, response, error): data and response are set exactly when error is
// not; data is empty (not absent) for an empty body.
using DataTaskCompletionHandler =
    std::function<void(const std::optional<Data>& data, const std::optional<HTTPURLResponse>& response,
                       const std::optional<NetError>& error)>;
// (location, response, error): the file URL of the downloaded body (removed
// once the handler returns) and the response, or the error.
using DownloadTaskCompletionHandler =
    std::function<void(const std::optional<URL>& location, const std::optional<HTTPURLResponse>& response,
                       const std::optional<NetError>& error)>;

// A streamed request body: called on the transfer's start until it answers
// an empty piece; each call answers the next piece.
using InputStream = std::function<Data()>;

// Selectors of the session delegate (all optional) and their signatures:
//   "URLSession:dataTask:didReceiveData:"
//       void(std::shared_ptr<URLSession>, std::shared_ptr<URLSessionDataTask>, Data)
//   "URLSession:task:didCompleteWithError:"
//       void(std::shared_ptr<URLSession>, std::shared_ptr<URLSessionTask>, std::optional<NetError>)
//   "URLSession:task:didFinishCollectingMetrics:"
//       void(std::shared_ptr<URLSession>, std::shared_ptr<URLSessionTask>,
//            std::shared_ptr<const URLSessionTaskMetrics>)
//   "URLSession:downloadTask:didFinishDownloadingToURL:"
//       void(std::shared_ptr<URLSession>, std::shared_ptr<URLSessionDownloadTask>, URL)
// The session argument is null when the session object is already gone.
inline constexpr const char kURLSessionDidReceiveData[] = "URLSession:dataTask:didReceiveData:";
inline constexpr const char kURLSessionDidCompleteWithError[] = "URLSession:task:didCompleteWithError:";
inline constexpr const char kURLSessionDidFinishCollectingMetrics[] =
    "URLSession:task:didFinishCollectingMetrics:";
inline constexpr const char kURLSessionDidFinishDownloadingToURL[] =
    "URLSession:downloadTask:didFinishDownloadingToURL:";

// Base class of session delegates. It implements none of the callbacks: a
// host delegate derives from it (PLAT_OBJECT / PLAT_DEFINE_CLASS) and
// registers the ones it implements. Any runtime object may be a delegate.
class URLSessionDelegate : public plat::Object {
  PLAT_OBJECT(URLSessionDelegate)
  explicit URLSessionDelegate(plat::Class* cls = nullptr) : plat::Object(cls) {}
};

enum class URLSessionTaskState {
  kRunning = 0,
  kSuspended = 1,
  kCanceling = 2,
  kCompleted = 3,
};

class URLSessionTask : public plat::Object {
  PLAT_OBJECT(URLSessionTask)
  ~URLSessionTask() override;
  URLSessionTask(const URLSessionTask&) = delete;
  URLSessionTask& operator=(const URLSessionTask&) = delete;

  // Unique among the tasks of one session, counting from 1.
  uint64_t taskIdentifier() const { return identifier_; }
  // The request the task was made with (absent for a download task whose
  // resume data named no URL).
  const std::optional<URLRequest>& originalRequest() const { return original_request_; }
  // "currentRequest"  std::optional<URLRequest>(): the request as it will
  // be (or was) sent, the session's additional header fields merged.
  std::optional<URLRequest> currentRequest();
  // "setCurrentRequest:"  void(URLRequest): replaces the request to send;
  // only while the task is suspended (ignored afterwards).
  void setCurrentRequest(URLRequest request);
  // Set once the task has completed with a response.
  std::optional<HTTPURLResponse> response() const;
  // Set once the task has completed with an error.
  std::optional<NetError> error() const;
  URLSessionTaskState state() const;
  int64_t countOfBytesSent() const { return bytes_sent_.load(); }
  int64_t countOfBytesReceived() const { return bytes_received_.load(); }

  // "resume"  void(): starts a suspended task; does nothing in any other
  // state.
  void resume();
  // "didCompleteWithError:"  void(std::optional<NetError>): sent by the
  // layer to every task once it has ended, on the delegate queue, after its
  // completion handler or delegate ran; the built-in implementation does
  // nothing. Observers replace it to learn of every task's end, also of
  // tasks whose session has no delegate.
  // Ends the task with a kURLErrorCancelled outcome unless it has already
  // ended. A suspended task is completed at once (through the executor);
  // a running one as soon as its transfer thread sees the request.
  void cancel();

 protected:
  enum class Kind { kData, kDownload, kUpload };
  // Where an upload task's body comes from.
  struct UploadBody {
    std::optional<Data> data;
    std::optional<std::string> file_path;
    bool streamed = false;  // the request's HTTPBodyStream
  };
  URLSessionTask(plat::Class* cls, std::shared_ptr<net_internal::SessionCore> core, uint64_t identifier,
                 Kind kind, std::optional<URLRequest> request, DataTaskCompletionHandler completion,
                 DownloadTaskCompletionHandler download_completion, UploadBody upload);

 private:
  friend class URLSession;
  friend class net_internal::TaskTransferObserver;
  friend struct net_internal::Access;

  std::optional<URLRequest> BuiltInCurrentRequest() const;
  void BuiltInSetCurrentRequest(URLRequest&& request);
  void BuiltInResume();
  // Ends the task (worker thread, or caller of cancel()/resume()).
  void Complete(std::optional<HTTPURLResponse> response, std::optional<NetError> error,
                std::vector<URLSessionTaskTransactionMetrics> transactions);
  void ReceiveData(std::string_view bytes);
  // Caps the whole life of the task (seconds) below the configuration's
  // resource time-out; used by SendSynchronous().
  void SetTotalTimeLimit(double seconds);
  std::shared_ptr<URLSessionTask> Self() {
    return std::static_pointer_cast<URLSessionTask>(shared_from_this());
  }

  // Constant after construction.
  const std::shared_ptr<net_internal::SessionCore> core_;
  const uint64_t identifier_;
  const Kind kind_;
  const std::optional<URLRequest> original_request_;
  const bool has_completion_;
  const UploadBody upload_;

  mutable plat::Mutex mu_;
  // Changed only while the task is suspended: once it is resumed the
  // transfer reads it (sharing the task's life) without the lock.
  std::optional<URLRequest> current_request_ GUARDED_BY(mu_);
  URLSessionTaskState state_ GUARDED_BY(mu_) = URLSessionTaskState::kSuspended;
  DataTaskCompletionHandler completion_ GUARDED_BY(mu_);
  DownloadTaskCompletionHandler download_completion_ GUARDED_BY(mu_);
  std::optional<HTTPURLResponse> response_ GUARDED_BY(mu_);
  std::optional<NetError> error_ GUARDED_BY(mu_);
  Data body_ GUARDED_BY(mu_);  // tasks with a completion handler, downloads
  double resume_date_ GUARDED_BY(mu_) = 0;
  double total_limit_ GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> bytes_sent_{0};
  std::atomic<int64_t> bytes_received_{0};
};

class URLSessionDataTask : public URLSessionTask {
  PLAT_OBJECT(URLSessionDataTask)

 protected:
  friend class URLSession;
  using URLSessionTask::URLSessionTask;
};

class URLSessionUploadTask final : public URLSessionDataTask {
  PLAT_OBJECT(URLSessionUploadTask)

 private:
  friend class URLSession;
  using URLSessionDataTask::URLSessionDataTask;
};

class URLSessionDownloadTask final : public URLSessionTask {
  PLAT_OBJECT(URLSessionDownloadTask)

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

// Resume data of a download: the text of the URL to fetch again. (No
// partial body is kept; the download starts over.)
Data DownloadResumeDataForURL(const URL& url);

class URLSession : public plat::Object {
  PLAT_OBJECT(URLSession)
  // Class method "sessionWithConfiguration:"
  //   std::shared_ptr<URLSession>(URLSessionConfiguration);
  // its built-in implementation sends the next one with no delegate and
  // the default executor.
  static std::shared_ptr<URLSession> sessionWithConfiguration(const URLSessionConfiguration& config);
  // Class method "sessionWithConfiguration:delegate:delegateQueue:"
  //   std::shared_ptr<URLSession>(URLSessionConfiguration, std::shared_ptr<plat::Object>, Executor).
  // `delegate` may be null; `delegateQueue` may be empty (run closures on
  // the transfer thread).
  static std::shared_ptr<URLSession> sessionWithConfiguration(const URLSessionConfiguration& config,
                                                              std::shared_ptr<plat::Object> delegate,
                                                              Executor delegateQueue);

  ~URLSession() override;
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // Task factories; tasks start suspended. Selector and signature of each:
  // "dataTaskWithRequest:"  std::shared_ptr<URLSessionDataTask>(URLRequest)
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest& request);
  // "dataTaskWithRequest:completionHandler:"  (URLRequest, DataTaskCompletionHandler)
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest& request,
                                                          DataTaskCompletionHandler completionHandler);
  // "dataTaskWithURL:"  (URL)
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const URL& url);
  // "dataTaskWithURL:completionHandler:"  (URL, DataTaskCompletionHandler)
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const URL& url,
                                                      DataTaskCompletionHandler completionHandler);
  // "downloadTaskWithURL:"  std::shared_ptr<URLSessionDownloadTask>(URL)
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithURL(const URL& url);
  // "downloadTaskWithURL:completionHandler:"  (URL, DownloadTaskCompletionHandler)
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithURL(const URL& url,
                                                              DownloadTaskCompletionHandler completionHandler);
  // "downloadTaskWithRequest:"  (URLRequest)
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithRequest(const URLRequest& request);
  // "downloadTaskWithRequest:completionHandler:"  (URLRequest, DownloadTaskCompletionHandler)
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithRequest(
      const URLRequest& request, DownloadTaskCompletionHandler completionHandler);
  // "downloadTaskWithResumeData:"  (Data)
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithResumeData(const Data& resumeData);
  // "downloadTaskWithResumeData:completionHandler:"  (Data, DownloadTaskCompletionHandler)
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithResumeData(
      const Data& resumeData, DownloadTaskCompletionHandler completionHandler);
  // "uploadTaskWithResumeData:"  std::shared_ptr<URLSessionUploadTask>(Data)
  // (resume data as for downloads; the request is sent again, without body)
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithResumeData(const Data& resumeData);
  // "uploadTaskWithResumeData:completionHandler:"  (Data, DataTaskCompletionHandler)
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithResumeData(const Data& resumeData,
                                                                 DataTaskCompletionHandler completionHandler);
  // "uploadTaskWithRequest:fromData:"  (URLRequest, Data)
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequest(const URLRequest& request, const Data& bodyData);
  // "uploadTaskWithRequest:fromData:completionHandler:"  (URLRequest, Data, DataTaskCompletionHandler)
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequest(const URLRequest& request, const Data& bodyData,
                                                              DataTaskCompletionHandler completionHandler);
  // "uploadTaskWithRequest:fromFile:"  (URLRequest, URL): a file URL; a
  // file that cannot be read (or is over 1 GiB) ends the task with
  // kURLErrorCannotOpenFile.
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequestFromFile(const URLRequest& request,
                                                                      const URL& fileURL);
  // "uploadTaskWithRequest:fromFile:completionHandler:"  (URLRequest, URL, DataTaskCompletionHandler)
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequestFromFile(const URLRequest& request,
                                                                      const URL& fileURL,
                                                                      DataTaskCompletionHandler completionHandler);
  // "uploadTaskWithStreamedRequest:"  (URLRequest): the body is read from
  // the request's HTTPBodyStream when the task starts.
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithStreamedRequest(const URLRequest& request);

  // Runs one data task (made through dataTaskWithRequest:completionHandler:,
  // so it is seen like any other task) and blocks until its completion
  // handler has run on the delegate queue. `timeout_seconds` caps the whole
  // exchange on top of the request's idle time-out and the connect time-out
  // (<= 0 or infinite: no extra cap); when it passes, the answer is a
  // kURLErrorTimedOut error. Must not be called on the session's delegate
  // queue if that queue is serial and runs on the calling thread
  // (deadlock); called on the session's own transfer thread it fails at
  // once with kURLErrorUnknown.
  URLSessionSyncResult SendSynchronous(const URLRequest& request,
                                       double timeout_seconds = kNoTimeLimit);

  const URLSessionConfiguration& configuration() const;
  // The delegate given at creation (may be null).
  const std::shared_ptr<plat::Object>& delegate() const;
  // Cancels every unfinished task and stops the transfer thread; tasks made
  // afterwards complete with kURLErrorCancelled when resumed. Idempotent.
  void invalidateAndCancel();

 private:
  friend class URLSessionTask;
  friend struct net_internal::Access;
  friend bool net_internal::IsInternalTransferThread();
  explicit URLSession(std::shared_ptr<net_internal::SessionCore> core);

  // Built-in implementations behind the public constructors and factories.
  static std::shared_ptr<URLSession> MakeSession(const URLSessionConfiguration& config,
                                                 std::shared_ptr<plat::Object> delegate,
                                                 Executor delegateQueue);
  template <class Task>
  std::shared_ptr<Task> MakeTask(URLSessionTask::Kind kind, std::optional<URLRequest> request,
                                 DataTaskCompletionHandler completion,
                                 DownloadTaskCompletionHandler download_completion,
                                 URLSessionTask::UploadBody upload);

  const std::shared_ptr<net_internal::SessionCore> core_;
};

// Test-only: transfer threads inside their run loop. When the process
// exits, every one of them is parked between two steps (never inside libcurl
// or the TLS library) before the TLS library's exit clean-up can run, so
// this answers 0 to an exit handler registered before the first transfer.
size_t RunningTransferThreadsForTesting();

}  // namespace tarvo::plat
PLAT_VISIBLE_END
