/*
 * Makes URLConnection a runtime class: the table entries registered below reach the private
 * BuiltIn methods through ConnectionAccess, and the public C++ methods only send selectors, so a
 * replaced entry is what callers reach. Starting hands the request to an internal data task whose
 * one completion comes back on the transfer thread as Deliver, which turns it into delegate
 * callbacks. State lives under mu_, and self_while_loading_ keeps the connection alive from start
 * until Deliver or cancel clears it. The synchronous and asynchronous class sends use the same
 * internal task without making a connection.
 */
#include "Platform/net/url_connection.h"

#include <condition_variable>

#include "Platform/net/transfer_internal.h"

namespace tarvo::plat {

using ConnectionPtr = std::shared_ptr<URLConnection>;
using DelegatePtr = std::shared_ptr<plat::Object>;

// A friend of URLConnection, so the table lambdas can call its private BuiltIn methods.
struct ConnectionAccess {
  static void Init(URLConnection* c, URLRequest request, DelegatePtr delegate) {
    c->BuiltInInit(std::move(request), std::move(delegate));
  }
  static void Start(URLConnection* c) { c->BuiltInStart(); }
  static void Cancel(URLConnection* c) { c->BuiltInCancel(); }
};

PLAT_DEFINE_CLASS(URLConnectionDataDelegate, plat::Object) {}

PLAT_DEFINE_CLASS(URLConnection, plat::Object) {
  // A second init keeps the first request and delegate, and the following Start does nothing when
  // the connection has already started.
  builder.Method("initWithRequest:delegate:", [](URLConnection* self, URLRequest request, DelegatePtr delegate) {
    ConnectionAccess::Init(self, std::move(request), std::move(delegate));
    ConnectionAccess::Start(self);
    // shared_from_this relies on the object being owned by a shared_ptr, as alloc makes it.
    return std::static_pointer_cast<URLConnection>(self->shared_from_this());
  });
  builder.Method("initWithRequest:delegate:startImmediately:",
                 [](URLConnection* self, URLRequest request, DelegatePtr delegate, bool start) {
                   ConnectionAccess::Init(self, std::move(request), std::move(delegate));
                   if (start) ConnectionAccess::Start(self);
                   return std::static_pointer_cast<URLConnection>(self->shared_from_this());
                 });
  builder.Method("start", [](URLConnection* self) { ConnectionAccess::Start(self); });
  builder.Method("cancel", [](URLConnection* self) { ConnectionAccess::Cancel(self); });
  builder.ClassMethod("connectionWithRequest:delegate:", [](plat::Class*, URLRequest request, DelegatePtr delegate) {
    // Through the initialiser's own table entry, as a host's alloc/init would.
    return URLConnection::alloc()->initWithRequest(request, std::move(delegate));
  });
  builder.ClassMethod("sendSynchronousRequest:returningResponse:error:",
                      [](plat::Class*, URLRequest request, std::optional<HTTPURLResponse>* response_out,
                         std::optional<NetError>* error_out) -> std::optional<Data> {
                        // The task's completion runs on that transfer thread, so waiting on it
                        // here would block the very thread that must wake the wait; the call fails
                        // at once instead.
                        if (net_internal::IsInternalTransferThread()) {
                          if (error_out) *error_out = NetError::Make(kURLErrorUnknown, "would deadlock");
                          return std::nullopt;
                        }
                        struct Waiter {
                          plat::Mutex mu;
                          std::condition_variable cv;
                          bool done GUARDED_BY(mu) = false;
                          URLSessionSyncResult result GUARDED_BY(mu);
                        };
                        // Shared with the completion handler, so the mutex and condition variable
                        // it touches stay alive for as long as the handler holds them.
                        auto waiter = std::make_shared<Waiter>();
                        net_internal::StartInternalDataTask(
                            request, [waiter](const std::optional<Data>& data,
                                              const std::optional<HTTPURLResponse>& response,
                                              const std::optional<NetError>& error) {
                              plat::MutexLock lock(waiter->mu);
                              waiter->result = URLSessionSyncResult{data, response, error};
                              waiter->done = true;
                              waiter->cv.notify_all();
                            });
                        plat::MutexLock lock(waiter->mu);
                        // The predicate guards against spurious wake-ups; AssertHeld tells the
                        // thread-safety analysis that the lambda runs with mu held.
                        waiter->cv.wait(lock.native(), [&] {
                          waiter->mu.AssertHeld();
                          return waiter->done;
                        });
                        if (response_out) *response_out = waiter->result.response;
                        if (error_out) *error_out = waiter->result.error;
                        return std::move(waiter->result.data);
                      });
  builder.ClassMethod("sendAsynchronousRequest:queue:completionHandler:",
                      [](plat::Class*, URLRequest request, Executor queue, ConnectionCompletionHandler handler) {
                        net_internal::StartInternalDataTask(
                            request, [queue = std::move(queue), handler = std::move(handler)](
                                         const std::optional<Data>& data,
                                         const std::optional<HTTPURLResponse>& response,
                                         const std::optional<NetError>& error) {
                              if (!handler) return;
                              // The outcome is copied into `run` so it can still run later on the
                              // queue; the handler's argument order is response, data, error.
                              auto run = [handler, data, response, error]() { handler(response, data, error); };
                              if (queue) {
                                queue(std::move(run));
                              } else {
                                run();
                              }
                            });
                      });
}

URLConnection::~URLConnection() = default;

// Owning the object through make_shared is what lets init and start call shared_from_this.
ConnectionPtr URLConnection::alloc() { return std::make_shared<URLConnection>(); }

ConnectionPtr URLConnection::initWithRequest(const URLRequest& request, DelegatePtr delegate) {
  // The selector is built once per method and reused on every call.
  static const Selector sel("initWithRequest:delegate:");
  return plat::Send<ConnectionPtr, URLRequest, DelegatePtr>(this, sel, request, std::move(delegate));
}

ConnectionPtr URLConnection::initWithRequest(const URLRequest& request, DelegatePtr delegate, bool startImmediately) {
  static const Selector sel("initWithRequest:delegate:startImmediately:");
  return plat::Send<ConnectionPtr, URLRequest, DelegatePtr, bool>(this, sel, request, std::move(delegate),
                                                                  startImmediately);
}

ConnectionPtr URLConnection::connectionWithRequest(const URLRequest& request, DelegatePtr delegate) {
  static const Selector sel("connectionWithRequest:delegate:");
  return plat::Send<ConnectionPtr, URLRequest, DelegatePtr>(StaticClass(), sel, request, std::move(delegate));
}

std::optional<Data> URLConnection::sendSynchronousRequest(const URLRequest& request,
                                                          std::optional<HTTPURLResponse>* response,
                                                          std::optional<NetError>* error) {
  static const Selector sel("sendSynchronousRequest:returningResponse:error:");
  return plat::Send<std::optional<Data>, URLRequest, std::optional<HTTPURLResponse>*, std::optional<NetError>*>(
      StaticClass(), sel, request, response, error);
}

void URLConnection::sendAsynchronousRequest(const URLRequest& request, Executor queue,
                                            ConnectionCompletionHandler completionHandler) {
  static const Selector sel("sendAsynchronousRequest:queue:completionHandler:");
  plat::Send<void, URLRequest, Executor, ConnectionCompletionHandler>(StaticClass(), sel, request, std::move(queue),
                                                                      std::move(completionHandler));
}

void URLConnection::start() {
  static const Selector sel("start");
  plat::Send<void>(this, sel);
}

void URLConnection::cancel() {
  static const Selector sel("cancel");
  plat::Send<void>(this, sel);
}

std::optional<URLRequest> URLConnection::currentRequest() const {
  plat::MutexLock lock(mu_);
  return request_;
}

// Same as currentRequest, since the stored request never changes after init.
std::optional<URLRequest> URLConnection::originalRequest() const { return currentRequest(); }

void URLConnection::BuiltInInit(URLRequest request, DelegatePtr delegate) {
  plat::MutexLock lock(mu_);
  if (request_) return;  // initialised once
  request_ = std::move(request);
  delegate_ = std::move(delegate);
}

void URLConnection::BuiltInStart() {
  URLRequest request;
  {
    plat::MutexLock lock(mu_);
    // Starting happens at most once, never after cancel and never before init.
    if (started_ || cancelled_ || !request_) return;
    started_ = true;
    request = *request_;
    // Holding itself means a host that drops its reference does not end the load.
    self_while_loading_ = std::static_pointer_cast<URLConnection>(shared_from_this());
  }
  // Captured weakly, so the handler does not keep the connection alive; self_while_loading_ does
  // that until Deliver or cancel.
  std::weak_ptr<URLConnection> weak = std::static_pointer_cast<URLConnection>(shared_from_this());
  std::shared_ptr<URLSessionTask> task = net_internal::StartInternalDataTask(
      request, [weak](const std::optional<Data>& data, const std::optional<HTTPURLResponse>& response,
                      const std::optional<NetError>& error) {
        if (ConnectionPtr self = weak.lock()) self->Deliver(response, data, error);
      });
  plat::MutexLock lock(mu_);
  task_ = std::move(task);
}

void URLConnection::BuiltInCancel() {
  std::shared_ptr<URLSessionTask> task;
  std::shared_ptr<URLConnection> keep;
  {
    plat::MutexLock lock(mu_);
    // A second cancel does nothing.
    if (cancelled_) return;
    cancelled_ = true;
    task = std::move(task_);
    keep = std::move(self_while_loading_);
  }
  // Called after mu_ is released, so a completion reaching Deliver does not wait on a lock held
  // here; `keep` releases the self-reference only when this function returns, after the task is
  // cancelled.
  if (task) task->cancel();
}

void URLConnection::Deliver(std::optional<HTTPURLResponse> response, std::optional<Data> data,
                            std::optional<NetError> error) {
  std::shared_ptr<URLConnection> self;
  int64_t body_size = 0;
  {
    plat::MutexLock lock(mu_);
    // Taking the self-reference keeps the connection alive through the callbacks below and
    // releases it when Deliver returns; it is empty once cancel has run.
    self = std::move(self_while_loading_);
    task_.reset();
    if (cancelled_) return;
    if (request_) body_size = static_cast<int64_t>(request_->HTTPBody().size());
  }
  // delegate_ is read without the lock because init sets it before other threads see the
  // connection.
  Object* delegate = delegate_.get();
  if (!self || delegate == nullptr) return;
  // Sends a callback only when the delegate responds to it, with the connection as its first
  // argument.
  auto send_if = [&](const char* name, auto... args) {
    Selector sel(name);
    if (RespondsToSelector(delegate, sel)) plat::Send<void, ConnectionPtr, decltype(args)...>(delegate, sel, self, args...);
  };
  // A failure calls didFailWithError and nothing else.
  if (error) {
    send_if(kURLConnectionDidFailWithError, *error);
    return;
  }
  // The body is reported once as fully sent: a 512-byte body gives (512, 512, 512).
  if (body_size > 0) send_if(kURLConnectionDidSendBodyData, body_size, body_size, body_size);
  if (response) send_if(kURLConnectionDidReceiveResponse, *response);
  // An empty body skips didReceiveData, but didFinishLoading still follows.
  if (data && !data->empty()) send_if(kURLConnectionDidReceiveData, *data);
  send_if(kURLConnectionDidFinishLoading);
}

}  // namespace tarvo::plat
