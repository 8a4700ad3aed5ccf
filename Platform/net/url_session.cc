#include "Platform/net/url_session.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <unordered_map>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/net/transfer_internal.h"

namespace plat {
namespace net_internal {

// State shared by a session, its tasks and the closures they post.
struct SessionCore {
  // Constant after construction.
  URLSessionConfiguration config;
  std::shared_ptr<URLSessionDelegate> delegate;
  Executor executor;
  std::shared_ptr<CurlWorker> worker;
  // Set once, before the session is handed out.
  std::weak_ptr<URLSession> session;

  std::atomic<uint64_t> next_id{1};

  plat::Mutex mu;
  // Tasks not yet completed, for invalidateAndCancel().
  std::unordered_map<uint64_t, std::weak_ptr<URLSessionTask>> live GUARDED_BY(mu);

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
  explicit TaskTransferObserver(std::shared_ptr<URLSessionTask> task) : task_(std::move(task)) {}

  void OnTransferData(std::string_view bytes) override { task_->ReceiveData(bytes); }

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
  bool a_ok = a > 0 && std::isfinite(a);
  bool b_ok = b > 0 && std::isfinite(b);
  if (a_ok && b_ok) return std::min(a, b);
  if (a_ok) return a;
  if (b_ok) return b;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// URLSessionDelegate

void URLSessionDelegate::didReceiveData(URLSession&, URLSessionDataTask&, const Data&) {}
void URLSessionDelegate::didCompleteWithError(URLSession&, URLSessionTask&,
                                              const std::optional<NetError>&) {}
void URLSessionDelegate::didFinishCollectingMetrics(URLSession&, URLSessionTask&,
                                                    const URLSessionTaskMetrics&) {}

// ---------------------------------------------------------------------------
// URLSessionTask

URLSessionTask::URLSessionTask(std::shared_ptr<net_internal::SessionCore> core, uint64_t identifier,
                               URLRequest request, DataTaskCompletionHandler completion)
    : core_(std::move(core)),
      identifier_(identifier),
      original_request_(request),
      current_request_(MergeSessionHeaders(request, core_->config)),
      has_completion_(static_cast<bool>(completion)),
      completion_(std::move(completion)) {}

URLSessionTask::~URLSessionTask() = default;

URLRequest URLSessionTask::currentRequest() const { return current_request_; }

std::optional<HTTPURLResponse> URLSessionTask::response() const {
  plat::MutexLock lock(mu_);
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
  total_limit_ = seconds;
}

void URLSessionTask::resume() {
  net_internal::TransferRequest spec;
  bool started = false;
  {
    plat::MutexLock lock(mu_);
    if (state_ != URLSessionTaskState::kSuspended) return;
    state_ = URLSessionTaskState::kRunning;
    resume_date_ = GetClock().Now();
    const URLSessionConfiguration& config = core_->config;
    spec.request = current_request_;
    spec.idle_timeout = SmallerLimit(current_request_.timeoutInterval(), config.timeoutIntervalForRequest);
    spec.connect_timeout = SmallerLimit(config.connectTimeout, 0);
    spec.total_timeout = SmallerLimit(config.timeoutIntervalForResource, total_limit_);
    // Queued while holding mu_, so a cancel() that follows is queued after
    // the start and cannot be overtaken by it.
    started = core_->worker->Start(
        identifier_, std::move(spec),
        std::make_shared<net_internal::TaskTransferObserver>(shared_from_this()));
  }
  if (!started) {
    Complete(std::nullopt, NetError::Make(kURLErrorCancelled, "the session was invalidated"), {});
  }
}

void URLSessionTask::cancel() {
  bool suspended = false;
  {
    plat::MutexLock lock(mu_);
    if (state_ == URLSessionTaskState::kSuspended) {
      suspended = true;
    } else if (state_ != URLSessionTaskState::kRunning) {
      return;  // already canceling or completed
    }
    state_ = URLSessionTaskState::kCanceling;
  }
  if (suspended) {
    Complete(std::nullopt, NetError::Make(kURLErrorCancelled), {});
  } else {
    core_->worker->Cancel(identifier_);
  }
}

void URLSessionTask::ReceiveData(std::string_view bytes) {
  bytes_received_.fetch_add(static_cast<int64_t>(bytes.size()));
  if (has_completion_) {
    plat::MutexLock lock(mu_);
    body_.append(bytes.data(), bytes.size());
    return;
  }
  std::shared_ptr<URLSessionTask> self = shared_from_this();
  std::shared_ptr<net_internal::SessionCore> core = core_;
  core_->Post([self, core, data = Data(bytes)]() {
    net_internal::SessionReferenceScope holding;
    std::shared_ptr<URLSession> session = core->session.lock();
    auto* data_task = dynamic_cast<URLSessionDataTask*>(self.get());
    if (session && data_task != nullptr) session->DeliverDidReceiveData(*data_task, data);
  });
}

void URLSessionTask::Complete(std::optional<HTTPURLResponse> response, std::optional<NetError> error,
                              std::vector<URLSessionTaskTransactionMetrics> transactions) {
  DataTaskCompletionHandler handler;
  Data body;
  URLSessionTaskMetrics metrics;
  {
    plat::MutexLock lock(mu_);
    if (state_ == URLSessionTaskState::kCompleted) return;  // one outcome only
    state_ = URLSessionTaskState::kCompleted;
    response_ = response;
    error_ = error;
    handler = std::move(completion_);
    completion_ = nullptr;
    // A failed task's partial body is freed here, not handed on.
    if (!error) body = std::move(body_);
    Data().swap(body_);
    double end = GetClock().Now();
    double start = resume_date_ > 0 ? resume_date_ : end;
    metrics.taskInterval = DateInterval{start, std::max(0.0, end - start)};
    metrics.transactionMetrics = std::move(transactions);
  }
  {
    plat::MutexLock lock(core_->mu);
    core_->live.erase(identifier_);
  }
  std::shared_ptr<URLSessionTask> self = shared_from_this();
  std::shared_ptr<net_internal::SessionCore> core = core_;
  core_->Post([self, core, handler = std::move(handler), body = std::move(body),
               response = std::move(response), error = std::move(error),
               metrics = std::move(metrics)]() {
    net_internal::SessionReferenceScope holding;
    std::shared_ptr<URLSession> session = core->session.lock();
    if (session) session->DeliverDidFinishCollectingMetrics(*self, metrics);
    if (handler) {
      std::optional<Data> data;
      if (!error) data = body;
      handler(data, response, error);
    } else if (session) {
      session->DeliverDidCompleteWithError(*self, error);
    }
  });
}

// ---------------------------------------------------------------------------
// URLSession

URLSession::URLSession(std::shared_ptr<net_internal::SessionCore> core) : core_(std::move(core)) {}

URLSession::~URLSession() { invalidateAndCancel(); }

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(const URLSessionConfiguration& config) {
  return MakeSession(config, nullptr, Executor());
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    const URLSessionConfiguration& config, std::shared_ptr<URLSessionDelegate> delegate,
    Executor delegateQueue) {
  return MakeSession(config, std::move(delegate), std::move(delegateQueue));
}

std::shared_ptr<URLSession> URLSession::MakeSession(const URLSessionConfiguration& config,
                                                    std::shared_ptr<URLSessionDelegate> delegate,
                                                    Executor delegateQueue) {
  auto core = std::make_shared<net_internal::SessionCore>();
  core->config = config;
  core->delegate = std::move(delegate);
  core->executor = std::move(delegateQueue);
  core->worker = net_internal::CurlWorker::Create();
  std::shared_ptr<URLSession> session(new URLSession(core));
  core->session = session;
  return session;
}

const URLSessionConfiguration& URLSession::configuration() const { return core_->config; }

const std::shared_ptr<URLSessionDelegate>& URLSession::delegate() const { return core_->delegate; }

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest& request) {
  return MakeDataTask(request, nullptr);
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(
    const URLRequest& request, DataTaskCompletionHandler completionHandler) {
  return MakeDataTask(request, std::move(completionHandler));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const URL& url) {
  return MakeDataTask(URLRequest(url), nullptr);
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(
    const URL& url, DataTaskCompletionHandler completionHandler) {
  return MakeDataTask(URLRequest(url), std::move(completionHandler));
}

std::shared_ptr<URLSessionDataTask> URLSession::MakeDataTask(const URLRequest& request,
                                                             DataTaskCompletionHandler completion) {
  uint64_t id = core_->next_id.fetch_add(1);
  std::shared_ptr<URLSessionDataTask> task(
      new URLSessionDataTask(core_, id, request, std::move(completion)));
  plat::MutexLock lock(core_->mu);
  core_->live[id] = task;
  return task;
}

void URLSession::invalidateAndCancel() {
  std::vector<std::shared_ptr<URLSessionTask>> tasks;
  {
    plat::MutexLock lock(core_->mu);
    for (auto& [id, weak] : core_->live) {
      if (std::shared_ptr<URLSessionTask> task = weak.lock()) tasks.push_back(std::move(task));
    }
  }
  for (const auto& task : tasks) task->cancel();
  core_->worker->Shutdown();
}

URLSessionSyncResult URLSession::SendSynchronous(const URLRequest& request, double timeout_seconds) {
  if (core_->worker->IsWorkerThread()) {
    URLSessionSyncResult result;
    result.error = NetError::Make(
        kURLErrorUnknown, "a synchronous send on the session's own transfer thread would deadlock");
    return result;
  }
  struct Waiter {
    plat::Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
    URLSessionSyncResult result GUARDED_BY(mu);
  };
  auto waiter = std::make_shared<Waiter>();
  std::shared_ptr<URLSessionDataTask> task = dataTaskWithRequest(
      request, [waiter](const std::optional<Data>& data, const std::optional<HTTPURLResponse>& response,
                        const std::optional<NetError>& error) {
        plat::MutexLock lock(waiter->mu);
        waiter->result = URLSessionSyncResult{data, response, error};
        waiter->done = true;
        waiter->cv.notify_all();
      });
  if (timeout_seconds > 0 && std::isfinite(timeout_seconds)) task->SetTotalTimeLimit(timeout_seconds);
  task->resume();
  plat::MutexLock lock(waiter->mu);
  waiter->cv.wait(lock.native(), [&] {
    waiter->mu.AssertHeld();
    return waiter->done;
  });
  return std::move(waiter->result);
}

void URLSession::DeliverDidReceiveData(URLSessionDataTask& task, const Data& data) {
  if (core_->delegate) core_->delegate->didReceiveData(*this, task, data);
}

void URLSession::DeliverDidCompleteWithError(URLSessionTask& task,
                                             const std::optional<NetError>& error) {
  if (core_->delegate) core_->delegate->didCompleteWithError(*this, task, error);
}

void URLSession::DeliverDidFinishCollectingMetrics(URLSessionTask& task,
                                                   const URLSessionTaskMetrics& metrics) {
  if (core_->delegate) core_->delegate->didFinishCollectingMetrics(*this, task, metrics);
}

}  // namespace plat
