/*
 * Implements sessions and their tasks on top of a per-session transfer worker, with the public
 * entry points sent through runtime selectors so the registered methods can be replaced. A factory
 * builds the task suspended and records it, weakly, in the session core's live map. resume()
 * gathers any upload body, derives the time limits and starts a transfer whose observer feeds body
 * bytes to ReceiveData and the outcome to Complete. Complete settles the task once, writes a
 * download's body to a temporary file, then posts handler, delegate and end notices through the
 * core's executor. invalidateAndCancel() cancels live tasks and shuts the worker down, and
 * SendSynchronous blocks until a data task's handler runs.
 */
#include "Platform/net/url_session.h"

#include "Platform/net/platform_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <unordered_map>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/file.h"
#include "Platform/net/transfer_internal.h"

namespace tarvo::plat {
namespace net_internal {

// State shared by a session, its tasks and the closures they post.
struct SessionCore {
  // Constant after construction.
  URLSessionConfiguration config;
  // Receives notices only for selectors it responds to; the internal and platform sessions have
  // none, so their tasks report through handlers alone.
  std::shared_ptr<plat::Object> delegate;
  // Runs posted closures; when empty, Post runs them at once on the posting thread, which for
  // Complete can be the thread calling resume() or cancel().
  Executor executor;
  // Carries the transfers of this session; each session made by MakeSession gets its own.
  std::shared_ptr<CurlWorker> worker;
  // Set once, before the session is handed out.
  std::weak_ptr<URLSession> session;
  // A session of the platform's own loaders (platform_session.h): its
  // tasks send no end notice.
  bool platform_own = false;

  // Task identifiers start at 1 and key both live and the worker's Start and Cancel calls.
  std::atomic<uint64_t> next_id{1};

  // Guards live only; tasks have their own mu_, and Complete takes this lock only after releasing
  // its task lock.
  plat::Mutex mu;
  // Tasks not yet completed, for invalidateAndCancel().
  std::unordered_map<uint64_t, std::weak_ptr<URLSessionTask>> live GUARDED_BY(mu);

  // Every notice a task sends goes through here, so all of them run on the delegate queue when one
  // was given.
  void Post(std::function<void()> closure) {
    if (executor) {
      executor(std::move(closure));
    } else {
      closure();
    }
  }
};

// Connects one task to the worker: forwards body bytes and the outcome.
class TaskTransferObserver final : public TransferObserver {
 public:
  // Holding the task strongly keeps it alive while the worker owns the observer, even after every
  // caller has dropped it.
  explicit TaskTransferObserver(std::shared_ptr<URLSessionTask> task) : task_(std::move(task)) {}

  // The bytes are valid only during the call; ReceiveData appends or copies them before returning.
  void OnTransferData(std::string_view bytes) override { task_->ReceiveData(bytes); }

  // The sent-byte count is stored before Complete so it is final by the time any notice runs; the
  // result carries at most one transaction, which becomes the metrics list.
  void OnTransferDone(TransferResult result) override {
    task_->bytes_sent_.store(result.bytes_sent);
    std::vector<URLSessionTaskTransactionMetrics> transactions;
    if (result.transaction) transactions.push_back(std::move(*result.transaction));
    task_->Complete(std::move(result.response), std::move(result.error), std::move(transactions));
  }

 private:
  const std::shared_ptr<URLSessionTask> task_;
};

}  // namespace net_internal

namespace {

// The session's additional header fields, under the request's own.
URLRequest MergeSessionHeaders(const URLRequest& request, const URLSessionConfiguration& config) {
  // Example: the session adds Accept: a and User-Agent: s, the request has Accept: b; the merged
  // request keeps Accept: b and gains User-Agent: s, and nothing else in it changes.
  URLRequest merged = request;
  HTTPHeaderFields fields = request.allHTTPHeaderFields();
  for (const auto& [name, value] : config.HTTPAdditionalHeaders.fields()) {
    if (!fields.Contains(name)) fields.Set(name, value);
  }
  merged.setAllHTTPHeaderFields(std::move(fields));
  return merged;
}

// The smaller of the positive, finite limits; 0 (none) when there is none.
double SmallerLimit(double a, double b) {
  // A limit counts only when positive and finite. Example: (60, 30) gives 30, (60, 0) gives 60,
  // (infinity, NaN) gives 0.
  bool a_ok = a > 0 && std::isfinite(a);
  bool b_ok = b > 0 && std::isfinite(b);
  if (a_ok && b_ok) return std::min(a, b);
  if (a_ok) return a;
  if (b_ok) return b;
  return 0;
}

}  // namespace


namespace {

// The largest file an upload task sends (it is read into memory).
constexpr size_t kMaxUploadFileBytes = size_t{1} << 30;

// Selectors are built once on first use and reused by every later call.
const Selector& SelResume() {
  static const Selector sel("resume");
  return sel;
}
const Selector& SelCurrentRequest() {
  static const Selector sel("currentRequest");
  return sel;
}

// Writes a download's body to a new 0600 file in the temporary folder;
// answers its path, or an error.
std::optional<std::string> WriteDownloadFile(const Data& body, std::optional<NetError>* error) {
  // The process id plus this process-wide counter make each name new; O_EXCL still refuses a file
  // already at the path.
  static std::atomic<uint64_t> counter{0};
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR when set and non-empty, otherwise /tmp.
  std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  // Only a name clash (-EEXIST from Open) moves on to the next name; after eight clashes the error
  // names the folder, while any other open failure stops at once and names the path.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = folder + "/plat-download-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + ".tmp";
    // Mode 0600 leaves the file readable and writable by its owner alone.
    int fd = file::raw::Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (fd == -EEXIST) continue;
      *error = NetError::Make(kURLErrorCannotCreateFile, path);
      return std::nullopt;
    }
    // A failed write removes the partly written file, so no temporary file outlives the error.
    int rc = file::raw::WriteAll(fd, body.data(), body.size());
    (void)file::raw::Close(fd);  // written with write(2): nothing left to flush
    if (rc != 0) {
      (void)file::raw::Remove(path.c_str());  // best effort; the error is what matters
      *error = NetError::Make(kURLErrorCannotWriteToFile, path);
      return std::nullopt;
    }
    // The caller owns the file from here; Complete removes it after the notices have run.
    return path;
  }
  *error = NetError::Make(kURLErrorCannotCreateFile, folder);
  return std::nullopt;
}

// Resume data is nothing but an absolute URL string; data that does not parse gives no request,
// and the task made from it fails with kURLErrorBadURL when resumed.
std::optional<URLRequest> RequestFromResumeData(const Data& resume_data) {
  std::optional<URL> url = URL::URLWithString(resume_data);
  if (!url) return std::nullopt;
  return URLRequest(std::move(*url));
}

}  // namespace

// The data records only the URL and no position, so a task made from it starts a plain request for
// that URL.
Data DownloadResumeDataForURL(const URL& url) { return url.absoluteString(); }

namespace net_internal {
// The built-in implementations registered in the method tables reach the
// classes' private parts through this.
struct Access {
  using Kind = URLSessionTask::Kind;
  using Up = URLSessionTask::UploadBody;
  static void Resume(URLSessionTask* task) { task->BuiltInResume(); }
  static std::optional<URLRequest> CurrentRequest(URLSessionTask* task) { return task->BuiltInCurrentRequest(); }
  static void SetCurrentRequest(URLSessionTask* task, URLRequest&& request) {
    task->BuiltInSetCurrentRequest(std::move(request));
  }
  static std::shared_ptr<URLSession> MakeSession(const URLSessionConfiguration& config,
                                                 std::shared_ptr<plat::Object> delegate, Executor queue) {
    return URLSession::MakeSession(config, std::move(delegate), std::move(queue));
  }
  // Tasks of a marked session skip the didCompleteWithError: end notice sent to the task itself.
  static void MarkPlatformOwn(URLSession* session) { session->core_->platform_own = true; }
  template <class Task>
  static std::shared_ptr<Task> MakeTask(URLSession* session, Kind kind, std::optional<URLRequest> request,
                                        DataTaskCompletionHandler completion,
                                        DownloadTaskCompletionHandler download_completion, Up upload) {
    return session->MakeTask<Task>(kind, std::move(request), std::move(completion), std::move(download_completion),
                                   std::move(upload));
  }
};
namespace {
// Made on first use with an ephemeral configuration, no delegate and no executor, so its notices
// run inline on the posting thread; NoDestructor keeps it from being torn down at exit.
const std::shared_ptr<URLSession>& InternalSession() {
  static NoDestructor<std::shared_ptr<URLSession>> session(Access::MakeSession(
      URLSessionConfiguration::ephemeralSessionConfiguration(), nullptr, Executor()));
  return *session;
}
}  // namespace

std::shared_ptr<URLSessionTask> StartInternalDataTask(const URLRequest& request, DataTaskCompletionHandler handler) {
  std::shared_ptr<URLSessionDataTask> task = Access::MakeTask<URLSessionDataTask>(
      InternalSession().get(), Access::Kind::kData, request, std::move(handler), nullptr, {});
  // Access::Resume runs the built-in resume directly, so a replaced resume method in the table is
  // not used here.
  Access::Resume(task.get());
  return task;
}

// Lets code check whether it runs on the internal session's worker thread, the same check
// SendSynchronous makes for its own session.
bool IsInternalTransferThread() { return InternalSession()->core_->worker->IsWorkerThread(); }

}  // namespace net_internal

namespace net {

std::shared_ptr<URLSession> MakePlatformSession(const URLSessionConfiguration& config, Executor delegate_queue) {
  std::shared_ptr<URLSession> session = net_internal::Access::MakeSession(config, nullptr, std::move(delegate_queue));
  // Marked before the session is returned, so every task it makes sees platform_own set.
  net_internal::Access::MarkPlatformOwn(session.get());
  return session;
}

std::shared_ptr<URLSessionDataTask> StartPlatformDataTask(URLSession& session, const URLRequest& request,
                                                          DataTaskCompletionHandler handler) {
  // Like StartInternalDataTask, this uses MakeTask and the built-in resume directly rather than
  // the registered selectors.
  std::shared_ptr<URLSessionDataTask> task = net_internal::Access::MakeTask<URLSessionDataTask>(
      &session, net_internal::Access::Kind::kData, request, std::move(handler), nullptr, {});
  net_internal::Access::Resume(task.get());
  return task;
}

}  // namespace net

// ---------------------------------------------------------------------------
// Runtime classes

PLAT_DEFINE_CLASS(URLSessionDelegate, plat::Object) {}

PLAT_DEFINE_CLASS(URLSessionTask, plat::Object) {
  // These are the built-in implementations; resume(), currentRequest() and setCurrentRequest()
  // send these selectors, so replacing an entry in the table replaces the behavior for those
  // calls.
  builder.Method("resume", [](URLSessionTask* self) { net_internal::Access::Resume(self); });
  builder.Method("currentRequest",
                 [](URLSessionTask* self) -> std::optional<URLRequest> { return net_internal::Access::CurrentRequest(self); });
  builder.Method("setCurrentRequest:",
                 [](URLSessionTask* self, URLRequest request) { net_internal::Access::SetCurrentRequest(self, std::move(request)); });
  // Empty by default; Complete sends it to the task itself after all other notices, except for
  // tasks of platform sessions.
  builder.Method("didCompleteWithError:", [](URLSessionTask*, std::optional<NetError>) {});
}
PLAT_DEFINE_CLASS(URLSessionDataTask, URLSessionTask) {}
PLAT_DEFINE_CLASS(URLSessionUploadTask, URLSessionDataTask) {}
PLAT_DEFINE_CLASS(URLSessionDownloadTask, URLSessionTask) {}

PLAT_DEFINE_CLASS(URLSession, plat::Object) {
  using SessionPtr = std::shared_ptr<URLSession>;
  using K = net_internal::Access::Kind;
  using Up = net_internal::Access::Up;
  // Forwards through the three-argument selector with no delegate and no executor, so replacing
  // that one method changes both.
  builder.ClassMethod("sessionWithConfiguration:", [](plat::Class* cls, URLSessionConfiguration config) {
    return plat::Send<SessionPtr, URLSessionConfiguration, std::shared_ptr<plat::Object>, Executor>(
        cls, "sessionWithConfiguration:delegate:delegateQueue:", std::move(config), nullptr, Executor());
  });
  builder.ClassMethod("sessionWithConfiguration:delegate:delegateQueue:",
                      [](plat::Class*, URLSessionConfiguration config, std::shared_ptr<plat::Object> delegate,
                         Executor queue) { return net_internal::Access::MakeSession(config, std::move(delegate), std::move(queue)); });

  // Each factory only builds a suspended task registered in the session; nothing is sent until
  // resume().
  builder.Method("dataTaskWithURL:", [](URLSession* self, URL url) {
    return net_internal::Access::MakeTask<URLSessionDataTask>(self, K::kData, URLRequest(std::move(url)), nullptr, nullptr, {});
  });
  builder.Method("dataTaskWithURL:completionHandler:", [](URLSession* self, URL url, DataTaskCompletionHandler h) {
    return net_internal::Access::MakeTask<URLSessionDataTask>(self, K::kData, URLRequest(std::move(url)), std::move(h), nullptr, {});
  });
  builder.Method("dataTaskWithRequest:", [](URLSession* self, URLRequest request) {
    return net_internal::Access::MakeTask<URLSessionDataTask>(self, K::kData, std::move(request), nullptr, nullptr, {});
  });
  builder.Method("dataTaskWithRequest:completionHandler:",
                 [](URLSession* self, URLRequest request, DataTaskCompletionHandler h) {
                   return net_internal::Access::MakeTask<URLSessionDataTask>(self, K::kData, std::move(request), std::move(h), nullptr, {});
                 });
  builder.Method("downloadTaskWithURL:", [](URLSession* self, URL url) {
    return net_internal::Access::MakeTask<URLSessionDownloadTask>(self, K::kDownload, URLRequest(std::move(url)), nullptr, nullptr, {});
  });
  builder.Method("downloadTaskWithURL:completionHandler:",
                 [](URLSession* self, URL url, DownloadTaskCompletionHandler h) {
                   return net_internal::Access::MakeTask<URLSessionDownloadTask>(self, K::kDownload, URLRequest(std::move(url)), nullptr,
                                                                 std::move(h), {});
                 });
  builder.Method("downloadTaskWithRequest:", [](URLSession* self, URLRequest request) {
    return net_internal::Access::MakeTask<URLSessionDownloadTask>(self, K::kDownload, std::move(request), nullptr, nullptr, {});
  });
  builder.Method("downloadTaskWithRequest:completionHandler:",
                 [](URLSession* self, URLRequest request, DownloadTaskCompletionHandler h) {
                   return net_internal::Access::MakeTask<URLSessionDownloadTask>(self, K::kDownload, std::move(request), nullptr,
                                                                 std::move(h), {});
                 });
  // An unparseable resume string yields a task with no request, which fails with kURLErrorBadURL
  // on resume.
  builder.Method("downloadTaskWithResumeData:", [](URLSession* self, Data resume) {
    return net_internal::Access::MakeTask<URLSessionDownloadTask>(self, K::kDownload, RequestFromResumeData(resume), nullptr, nullptr, {});
  });
  builder.Method("downloadTaskWithResumeData:completionHandler:",
                 [](URLSession* self, Data resume, DownloadTaskCompletionHandler h) {
                   return net_internal::Access::MakeTask<URLSessionDownloadTask>(self, K::kDownload, RequestFromResumeData(resume), nullptr,
                                                                 std::move(h), {});
                 });
  // No upload body is attached, so at resume the request made from the URL is sent with its own
  // empty body.
  builder.Method("uploadTaskWithResumeData:", [](URLSession* self, Data resume) {
    return net_internal::Access::MakeTask<URLSessionUploadTask>(self, K::kUpload, RequestFromResumeData(resume), nullptr, nullptr, {});
  });
  builder.Method("uploadTaskWithResumeData:completionHandler:",
                 [](URLSession* self, Data resume, DataTaskCompletionHandler h) {
                   return net_internal::Access::MakeTask<URLSessionUploadTask>(self, K::kUpload, RequestFromResumeData(resume), std::move(h),
                                                               nullptr, {});
                 });
  // The given bytes replace the request's HTTPBody when the task resumes.
  builder.Method("uploadTaskWithRequest:fromData:", [](URLSession* self, URLRequest request, Data body) {
    return net_internal::Access::MakeTask<URLSessionUploadTask>(self, K::kUpload, std::move(request), nullptr, nullptr,
                                                Up{std::move(body), std::nullopt, false});
  });
  builder.Method("uploadTaskWithRequest:fromData:completionHandler:",
                 [](URLSession* self, URLRequest request, Data body, DataTaskCompletionHandler h) {
                   return net_internal::Access::MakeTask<URLSessionUploadTask>(self, K::kUpload, std::move(request), std::move(h), nullptr,
                                                               Up{std::move(body), std::nullopt, false});
                 });
  // Only the path is kept; the file is read at resume, up to kMaxUploadFileBytes.
  builder.Method("uploadTaskWithRequest:fromFile:", [](URLSession* self, URLRequest request, URL file) {
    return net_internal::Access::MakeTask<URLSessionUploadTask>(self, K::kUpload, std::move(request), nullptr, nullptr,
                                                Up{std::nullopt, file.path(), false});
  });
  builder.Method("uploadTaskWithRequest:fromFile:completionHandler:",
                 [](URLSession* self, URLRequest request, URL file, DataTaskCompletionHandler h) {
                   return net_internal::Access::MakeTask<URLSessionUploadTask>(self, K::kUpload, std::move(request), std::move(h), nullptr,
                                                               Up{std::nullopt, file.path(), false});
                 });
  // The body is drawn from the request's HTTPBodyStream at resume, until it answers an empty
  // piece.
  builder.Method("uploadTaskWithStreamedRequest:", [](URLSession* self, URLRequest request) {
    return net_internal::Access::MakeTask<URLSessionUploadTask>(self, K::kUpload, std::move(request), nullptr, nullptr,
                                                Up{std::nullopt, std::nullopt, true});
  });
}

// ---------------------------------------------------------------------------
// URLSessionTask

URLSessionTask::URLSessionTask(plat::Class* cls, std::shared_ptr<net_internal::SessionCore> core,
                               uint64_t identifier, Kind kind, std::optional<URLRequest> request,
                               DataTaskCompletionHandler completion,
                               DownloadTaskCompletionHandler download_completion, UploadBody upload)
    : plat::Object(cls),
      core_(std::move(core)),
      identifier_(identifier),
      kind_(kind),
      original_request_(request),
      has_completion_(static_cast<bool>(completion) || static_cast<bool>(download_completion)),
      upload_(std::move(upload)),
      current_request_(request ? std::optional<URLRequest>(MergeSessionHeaders(*request, core_->config))
                               : std::nullopt),
      completion_(std::move(completion)),
      download_completion_(std::move(download_completion)) {}

URLSessionTask::~URLSessionTask() = default;

std::optional<URLRequest> URLSessionTask::currentRequest() {
  // Sent through the selector so a replaced currentRequest method is honored.
  return plat::Send<std::optional<URLRequest>>(this, SelCurrentRequest());
}

void URLSessionTask::setCurrentRequest(URLRequest request) {
  static const Selector sel("setCurrentRequest:");
  plat::Send<void, URLRequest>(this, sel, std::move(request));
}

std::optional<URLRequest> URLSessionTask::BuiltInCurrentRequest() const {
  // Answers a copy taken under the lock, so the caller's request stays stable whatever the task
  // does next.
  plat::MutexLock lock(mu_);
  return current_request_;
}

void URLSessionTask::BuiltInSetCurrentRequest(URLRequest&& request) {
  plat::MutexLock lock(mu_);
  // Only a suspended task takes a new request: once running, the transfer may read
  // current_request_ in place through spec.request.
  if (state_ != URLSessionTaskState::kSuspended) return;
  current_request_ = std::move(request);
}

std::optional<HTTPURLResponse> URLSessionTask::response() const {
  plat::MutexLock lock(mu_);
  // Empty until Complete publishes the outcome, which happens after a download's file has been
  // written.
  return response_;
}

std::optional<NetError> URLSessionTask::error() const {
  plat::MutexLock lock(mu_);
  return error_;
}

URLSessionTaskState URLSessionTask::state() const {
  plat::MutexLock lock(mu_);
  return state_;
}

void URLSessionTask::SetTotalTimeLimit(double seconds) {
  plat::MutexLock lock(mu_);
  // Read only by BuiltInResume, so a limit set after resume() does not reach the running transfer.
  total_limit_ = seconds;
}

// Dispatched through the selector, so a replaced resume method runs instead of BuiltInResume.
void URLSessionTask::resume() { plat::Send<void>(this, SelResume()); }

void URLSessionTask::BuiltInResume() {
  // The upload body is gathered before the state changes, outside the lock
  // (a stream or a file may be slow).
  std::optional<Data> upload_body;
  std::optional<NetError> upload_error;
  // Only an upload reads its request here (a data or download task would
  // copy it, header fields and all, for nothing).
  std::optional<URLRequest> request = kind_ == Kind::kUpload ? BuiltInCurrentRequest() : std::nullopt;
  if (request) {
    // Copied, since upload_ keeps its stored bytes.
    if (upload_.data) {
      upload_body = *upload_.data;
    } else if (upload_.file_path) {
      std::string bytes;
      // Reads at most kMaxUploadFileBytes; any read failure becomes kURLErrorCannotOpenFile
      // carrying the file layer's message.
      file::FileStatus status = file::ReadFile(*upload_.file_path, kMaxUploadFileBytes, &bytes);
      if (status.ok()) {
        upload_body = std::move(bytes);
      } else {
        upload_error = NetError::Make(kURLErrorCannotOpenFile, status.message());
      }
    } else if (upload_.streamed) {
      Data bytes;
      if (const auto& stream = request->HTTPBodyStream()) {
        // Pieces are concatenated until the first empty one; a request with no stream sends an
        // empty body.
        for (Data piece = stream(); !piece.empty(); piece = stream()) bytes += piece;
      }
      upload_body = std::move(bytes);
    }
  }
  net_internal::TransferRequest spec;
  // Stays false when the body could not be gathered; otherwise it is what the worker's Start
  // answers.
  bool started = false;
  {
    plat::MutexLock lock(mu_);
    // A second resume, or one after cancel or completion, ends here and discards any body gathered
    // above.
    if (state_ != URLSessionTaskState::kSuspended) return;
    state_ = URLSessionTaskState::kRunning;
    // resume_date_ becomes the start of the task interval that Complete reports in metrics.
    resume_date_ = GetClock().Now();
    // current_request_ is the session-merged request; it is empty only when the task was made
    // without one, as from unparseable resume data.
    if (!current_request_) {
      upload_error = NetError::Make(kURLErrorBadURL, "the task has no request");
    }
    if (!upload_error) {
      const URLSessionConfiguration& config = core_->config;
      std::shared_ptr<URLSessionTask> self = Self();
      // A gathered body needs its own copy of the request, since current_request_ keeps its
      // original body.
      if (upload_body) {
        URLRequest with_body = *current_request_;
        with_body.setHTTPBody(std::move(*upload_body));
        spec.request = std::make_shared<const URLRequest>(std::move(with_body));
      } else {
        // The request is not copied: the transfer reads the task's own,
        // which no longer changes (a running task takes no new request),
        // and holds the task meanwhile.
        spec.request = std::shared_ptr<const URLRequest>(self, &*current_request_);
      }
      // Example: a request interval of 60 and a session timeoutIntervalForRequest of 30 give 30;
      // with the session value 0 the request's 60 is used.
      spec.idle_timeout = SmallerLimit(current_request_->timeoutInterval(), config.timeoutIntervalForRequest);
      // Passing 0 only normalizes: a non-positive or non-finite connectTimeout becomes 0, no
      // limit.
      spec.connect_timeout = SmallerLimit(config.connectTimeout, 0);
      // Combines the session's resource limit with the one SetTotalTimeLimit stored, as
      // SendSynchronous does; the smaller valid one wins.
      spec.total_timeout = SmallerLimit(config.timeoutIntervalForResource, total_limit_);
      // Queued while holding mu_, so a cancel() that follows is queued after
      // the start and cannot be overtaken by it.
      started = core_->worker->Start(identifier_, std::move(spec),
                                     std::make_shared<net_internal::TaskTransferObserver>(std::move(self)));
    }
  }
  // Complete takes mu_ itself, so failures are reported only after the lock above is released.
  if (upload_error) {
    Complete(std::nullopt, std::move(upload_error), {});
  } else if (!started) {
    // A refused start is reported as a cancellation that names the invalidated session.
    Complete(std::nullopt, NetError::Make(kURLErrorCancelled, "the session was invalidated"), {});
  }
}

void URLSessionTask::cancel() {
  // A suspended task has no transfer to stop, so it completes right here; a running one is left to
  // the worker, whose OnTransferDone later calls Complete.
  bool suspended = false;
  {
    plat::MutexLock lock(mu_);
    if (state_ == URLSessionTaskState::kSuspended) {
      suspended = true;
    } else if (state_ != URLSessionTaskState::kRunning) {
      return;  // already canceling or completed
    }
    // kCanceling stops a later resume() and makes a repeated cancel() return early.
    state_ = URLSessionTaskState::kCanceling;
  }
  if (suspended) {
    Complete(std::nullopt, NetError::Make(kURLErrorCancelled), {});
  } else {
    core_->worker->Cancel(identifier_);
  }
}

void URLSessionTask::ReceiveData(std::string_view bytes) {
  // Every chunk is counted, whether buffered or delivered to the delegate.
  bytes_received_.fetch_add(static_cast<int64_t>(bytes.size()));
  // With a completion handler or for a download, chunks are collected for Complete; otherwise each
  // chunk goes straight to the delegate and none is kept.
  if (has_completion_ || kind_ == Kind::kDownload) {
    plat::MutexLock lock(mu_);
    body_.append(bytes.data(), bytes.size());
    return;
  }
  std::shared_ptr<URLSessionTask> self = Self();
  std::shared_ptr<net_internal::SessionCore> core = core_;
  // The bytes are copied into the closure because the view is valid only during this call.
  core_->Post([self, core, data = Data(bytes)]() {
    net_internal::SessionReferenceScope holding;
    // May be null once the session object is gone; the delegate is still reached through the
    // captured core.
    std::shared_ptr<URLSession> session = core->session.lock();
    static const Selector sel(kURLSessionDidReceiveData);
    // Upload tasks derive from the data task class, so they get this notice too.
    auto data_task = std::dynamic_pointer_cast<URLSessionDataTask>(self);
    Object* delegate = core->delegate.get();
    if (data_task && delegate != nullptr && RespondsToSelector(delegate, sel)) {
      plat::Send<void, std::shared_ptr<URLSession>, std::shared_ptr<URLSessionDataTask>, Data>(
          delegate, sel, session, data_task, data);
    }
  });
}

void URLSessionTask::Complete(std::optional<HTTPURLResponse> response, std::optional<NetError> error,
                              std::vector<URLSessionTaskTransactionMetrics> transactions) {
  // Handlers, body and metrics are taken out under the lock and used only after it is released.
  DataTaskCompletionHandler handler;
  DownloadTaskCompletionHandler download_handler;
  Data body;
  auto metrics = std::make_shared<URLSessionTaskMetrics>();
  {
    plat::MutexLock lock(mu_);
    // The first outcome wins: a cancel of a suspended task completes it, for example, and any
    // later call returns here.
    if (state_ == URLSessionTaskState::kCompleted) return;  // one outcome only
    state_ = URLSessionTaskState::kCompleted;
    // Moving the handlers out means each runs at most once and frees what it captures.
    handler = std::move(completion_);
    completion_ = nullptr;
    download_handler = std::move(download_completion_);
    download_completion_ = nullptr;
    // A failed task's partial body is freed here, not handed on.
    if (!error) body = std::move(body_);
    // Swapping with an empty string releases the buffer's memory, which clear() would keep.
    Data().swap(body_);
    double end = GetClock().Now();
    // A task that never resumed, such as one cancelled while suspended, gets start equal to end,
    // so an interval of length 0.
    double start = resume_date_ > 0 ? resume_date_ : end;
    metrics->taskInterval = DateInterval{start, std::max(0.0, end - start)};
    metrics->transactionMetrics = std::move(transactions);
  }
  // A download's body goes to a file before anyone hears of the outcome.
  std::optional<std::string> location;
  // Written outside the lock; on failure WriteDownloadFile sets error and the response is dropped,
  // so handlers see the error alone.
  if (kind_ == Kind::kDownload && !error) {
    location = WriteDownloadFile(body, &error);
    Data().swap(body);
    if (error) response.reset();
  }
  {
    plat::MutexLock lock(mu_);
    // response_ and error_ are published only after the download file step, so they match what the
    // notices carry.
    response_ = response;
    error_ = error;
  }
  {
    plat::MutexLock lock(core_->mu);
    // Removed from live so invalidateAndCancel no longer reaches a finished task.
    core_->live.erase(identifier_);
  }
  std::shared_ptr<URLSessionTask> self = Self();
  std::shared_ptr<net_internal::SessionCore> core = core_;
  // Everything the notices need is captured by value, so the closure reads no task field that
  // could change meanwhile.
  core_->Post([self, core, handler = std::move(handler), download_handler = std::move(download_handler),
               body = std::move(body), response = std::move(response), error = std::move(error),
               metrics = std::shared_ptr<const URLSessionTaskMetrics>(std::move(metrics)),
               location = std::move(location)]() {
    net_internal::SessionReferenceScope holding;
    std::shared_ptr<URLSession> session = core->session.lock();
    Object* delegate = core->delegate.get();
    static const Selector metrics_sel(kURLSessionDidFinishCollectingMetrics);
    static const Selector complete_sel(kURLSessionDidCompleteWithError);
    static const Selector download_sel(kURLSessionDidFinishDownloadingToURL);
    // Metrics come first, before any completion notice.
    if (delegate != nullptr && RespondsToSelector(delegate, metrics_sel)) {
      plat::Send<void, std::shared_ptr<URLSession>, std::shared_ptr<URLSessionTask>,
                 std::shared_ptr<const URLSessionTaskMetrics>>(delegate, metrics_sel, session, self, metrics);
    }
    std::optional<URL> file_url;
    // Set only for a download whose file was written.
    if (location) file_url = URL::URLWithString("file://" + *location);
    // One channel reports the outcome: the data handler, else the download handler, else the
    // delegate; with a handler, the delegate gets only the metrics notice.
    if (handler) {
      std::optional<Data> data;
      // The body is handed on only on success; a failed task's handler gets no data.
      if (!error) data = body;
      handler(data, response, error);
    } else if (download_handler) {
      download_handler(file_url, response, error);
    } else if (delegate != nullptr) {
      auto download = std::dynamic_pointer_cast<URLSessionDownloadTask>(self);
      // The file lasts only for this call, as it is removed right after the notices, so the
      // delegate must move or copy it now.
      if (download && file_url && RespondsToSelector(delegate, download_sel)) {
        plat::Send<void, std::shared_ptr<URLSession>, std::shared_ptr<URLSessionDownloadTask>, URL>(
            delegate, download_sel, session, download, *file_url);
      }
      if (RespondsToSelector(delegate, complete_sel)) {
        plat::Send<void, std::shared_ptr<URLSession>, std::shared_ptr<URLSessionTask>, std::optional<NetError>>(
            delegate, complete_sel, session, self, error);
      }
    }
    // Removed after every notice returns; a handler that moved the file leaves nothing to remove.
    if (location) (void)file::raw::Remove(location->c_str());  // already gone is fine
    // The task's own didCompleteWithError: comes last, so a replaced method sees the outcome after
    // every other listener.
    if (!core->platform_own) {
      static const Selector ended_sel("didCompleteWithError:");
      plat::Send<void, std::optional<NetError>>(self.get(), ended_sel, error);
    }
  });
}

// ---------------------------------------------------------------------------
// URLSession

URLSession::URLSession(std::shared_ptr<net_internal::SessionCore> core) : core_(std::move(core)) {}

// Destroying a session cancels its live tasks and shuts the worker down; tasks hold the core, not
// the session.
URLSession::~URLSession() { invalidateAndCancel(); }

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(const URLSessionConfiguration& config) {
  static const Selector sel("sessionWithConfiguration:");
  // Sent to the class so a replaced factory is honored.
  return plat::Send<std::shared_ptr<URLSession>, URLSessionConfiguration>(StaticClass(), sel, config);
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(const URLSessionConfiguration& config,
                                                                 std::shared_ptr<plat::Object> delegate,
                                                                 Executor delegateQueue) {
  static const Selector sel("sessionWithConfiguration:delegate:delegateQueue:");
  return plat::Send<std::shared_ptr<URLSession>, URLSessionConfiguration, std::shared_ptr<plat::Object>, Executor>(
      StaticClass(), sel, config, std::move(delegate), std::move(delegateQueue));
}

std::shared_ptr<URLSession> URLSession::MakeSession(const URLSessionConfiguration& config,
                                                    std::shared_ptr<plat::Object> delegate,
                                                    Executor delegateQueue) {
  // Each session has its own core and worker.
  auto core = std::make_shared<net_internal::SessionCore>();
  core->config = config;
  core->delegate = std::move(delegate);
  core->executor = std::move(delegateQueue);
  core->worker = net_internal::CurlWorker::Create();
  std::shared_ptr<URLSession> session(new URLSession(core));
  // The weak back-pointer is set before the session is returned, so posted closures can lock it.
  core->session = session;
  return session;
}

const URLSessionConfiguration& URLSession::configuration() const { return core_->config; }

const std::shared_ptr<plat::Object>& URLSession::delegate() const { return core_->delegate; }

template <class Task>
std::shared_ptr<Task> URLSession::MakeTask(URLSessionTask::Kind kind, std::optional<URLRequest> request,
                                           DataTaskCompletionHandler completion,
                                           DownloadTaskCompletionHandler download_completion,
                                           URLSessionTask::UploadBody upload) {
  // fetch_add gives each task a distinct id even when tasks are made on several threads at once.
  uint64_t id = core_->next_id.fetch_add(1);
  std::shared_ptr<Task> task(new Task(Task::StaticClass(), core_, id, kind, std::move(request),
                                      std::move(completion), std::move(download_completion), std::move(upload)));
  plat::MutexLock lock(core_->mu);
  // live holds a weak pointer, so the session never keeps a task alive; callers and running
  // transfers do.
  core_->live[id] = task;
  return task;
}

namespace {
// Each factory keeps its selector in a static, so a call interns nothing.
template <class Task, class... Args>
std::shared_ptr<Task> SendFactory(URLSession* session, const Selector& sel, Args... args) {
  return plat::Send<std::shared_ptr<Task>, Args...>(session, sel, std::move(args)...);
}
}  // namespace

// Each public factory sends its selector, so the registered methods, or their replacements, build
// the task.
std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest& request) {
  static const Selector sel("dataTaskWithRequest:");
  return SendFactory<URLSessionDataTask>(this, sel, request);
}
std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest& request,
                                                                    DataTaskCompletionHandler completionHandler) {
  static const Selector sel("dataTaskWithRequest:completionHandler:");
  return SendFactory<URLSessionDataTask>(this, sel, request,
                                         std::move(completionHandler));
}
std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const URL& url) {
  static const Selector sel("dataTaskWithURL:");
  return SendFactory<URLSessionDataTask>(this, sel, url);
}
std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const URL& url,
                                                                DataTaskCompletionHandler completionHandler) {
  static const Selector sel("dataTaskWithURL:completionHandler:");
  return SendFactory<URLSessionDataTask>(this, sel, url,
                                         std::move(completionHandler));
}
std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithURL(const URL& url) {
  static const Selector sel("downloadTaskWithURL:");
  return SendFactory<URLSessionDownloadTask>(this, sel, url);
}
std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithURL(
    const URL& url, DownloadTaskCompletionHandler completionHandler) {
  static const Selector sel("downloadTaskWithURL:completionHandler:");
  return SendFactory<URLSessionDownloadTask>(this, sel, url,
                                             std::move(completionHandler));
}
std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithRequest(const URLRequest& request) {
  static const Selector sel("downloadTaskWithRequest:");
  return SendFactory<URLSessionDownloadTask>(this, sel, request);
}
std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithRequest(
    const URLRequest& request, DownloadTaskCompletionHandler completionHandler) {
  static const Selector sel("downloadTaskWithRequest:completionHandler:");
  return SendFactory<URLSessionDownloadTask>(this, sel, request,
                                             std::move(completionHandler));
}
std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(const Data& resumeData) {
  static const Selector sel("downloadTaskWithResumeData:");
  return SendFactory<URLSessionDownloadTask>(this, sel, resumeData);
}
std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(
    const Data& resumeData, DownloadTaskCompletionHandler completionHandler) {
  static const Selector sel("downloadTaskWithResumeData:completionHandler:");
  return SendFactory<URLSessionDownloadTask>(this, sel, resumeData,
                                             std::move(completionHandler));
}
std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithResumeData(const Data& resumeData) {
  static const Selector sel("uploadTaskWithResumeData:");
  return SendFactory<URLSessionUploadTask>(this, sel, resumeData);
}
std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithResumeData(
    const Data& resumeData, DataTaskCompletionHandler completionHandler) {
  static const Selector sel("uploadTaskWithResumeData:completionHandler:");
  return SendFactory<URLSessionUploadTask>(this, sel, resumeData,
                                           std::move(completionHandler));
}
std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequest(const URLRequest& request,
                                                                        const Data& bodyData) {
  static const Selector sel("uploadTaskWithRequest:fromData:");
  return SendFactory<URLSessionUploadTask>(this, sel, request, bodyData);
}
std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequest(
    const URLRequest& request, const Data& bodyData, DataTaskCompletionHandler completionHandler) {
  static const Selector sel("uploadTaskWithRequest:fromData:completionHandler:");
  return SendFactory<URLSessionUploadTask>(this, sel, request,
                                           bodyData, std::move(completionHandler));
}
// Named FromFile here, but it sends the uploadTaskWithRequest:fromFile: selector.
std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequestFromFile(const URLRequest& request,
                                                                                const URL& fileURL) {
  static const Selector sel("uploadTaskWithRequest:fromFile:");
  return SendFactory<URLSessionUploadTask>(this, sel, request, fileURL);
}
std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequestFromFile(
    const URLRequest& request, const URL& fileURL, DataTaskCompletionHandler completionHandler) {
  static const Selector sel("uploadTaskWithRequest:fromFile:completionHandler:");
  return SendFactory<URLSessionUploadTask>(this, sel, request,
                                           fileURL, std::move(completionHandler));
}
std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithStreamedRequest(const URLRequest& request) {
  static const Selector sel("uploadTaskWithStreamedRequest:");
  return SendFactory<URLSessionUploadTask>(this, sel, request);
}

void URLSession::invalidateAndCancel() {
  std::vector<std::shared_ptr<URLSessionTask>> tasks;
  {
    // Tasks are collected under the lock and cancelled after it, since cancelling a suspended task
    // runs Complete, which takes this same lock to erase itself.
    plat::MutexLock lock(core_->mu);
    for (auto& [id, weak] : core_->live) {
      // Entries whose task is already gone are skipped.
      if (std::shared_ptr<URLSessionTask> task = weak.lock()) tasks.push_back(std::move(task));
    }
  }
  for (const auto& task : tasks) task->cancel();
  // Shutdown follows the cancels, so their Cancel calls reach the worker first; a task resumed
  // later is refused and completes as cancelled.
  core_->worker->Shutdown();
}

URLSessionSyncResult URLSession::SendSynchronous(const URLRequest& request, double timeout_seconds) {
  // Waiting on the worker thread would block the thread the transfer needs, so an error is
  // answered instead.
  if (core_->worker->IsWorkerThread()) {
    URLSessionSyncResult result;
    result.error = NetError::Make(
        kURLErrorUnknown, "a synchronous send on the session's own transfer thread would deadlock");
    return result;
  }
  // Held by the handler's capture as well as here.
  struct Waiter {
    plat::Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
    URLSessionSyncResult result GUARDED_BY(mu);
  };
  auto waiter = std::make_shared<Waiter>();
  // Built through the selector, so a replaced factory may answer null, which is handled below.
  std::shared_ptr<URLSessionDataTask> task = dataTaskWithRequest(
      request, [waiter](const std::optional<Data>& data, const std::optional<HTTPURLResponse>& response,
                        const std::optional<NetError>& error) {
        plat::MutexLock lock(waiter->mu);
        waiter->result = URLSessionSyncResult{data, response, error};
        waiter->done = true;
        waiter->cv.notify_all();
      });
  if (!task) {
    URLSessionSyncResult result;
    result.error = NetError::Make(kURLErrorUnknown, "the task factory answered no task");
    return result;
  }
  // The timeout bounds the whole task together with the session's resource limit; 0, negative or
  // infinite adds no limit.
  if (timeout_seconds > 0 && std::isfinite(timeout_seconds)) task->SetTotalTimeLimit(timeout_seconds);
  task->resume();
  plat::MutexLock lock(waiter->mu);
  // The predicate covers a handler that already ran, as when a task with no request completes
  // inside resume() before this wait.
  waiter->cv.wait(lock.native(), [&] {
    waiter->mu.AssertHeld();
    return waiter->done;
  });
  return std::move(waiter->result);
}

}  // namespace tarvo::plat
