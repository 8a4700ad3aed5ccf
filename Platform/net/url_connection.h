// URLConnection: the older, delegate-based URL loading interface, on the
// same engine as URLSession. A runtime class (Platform/runtime): its
// initialisers, class constructor, synchronous and asynchronous sends,
// start and cancel are methods of its tables, and its delegate callbacks
// are selectors sent to the delegate object after a responds-to check, so
// a replaced implementation is what host code reaches.
//
//   auto c = URLConnection::alloc()->initWithRequest(request, delegate);  // starts at once
//   auto d = URLConnection::alloc()->initWithRequest(request, delegate, false);
//   d->start();
//
// Delegate selectors (all optional) and signatures:
//   "connection:didReceiveResponse:"   void(std::shared_ptr<URLConnection>, HTTPURLResponse)
//   "connection:didReceiveData:"       void(std::shared_ptr<URLConnection>, Data)
//   "connectionDidFinishLoading:"      void(std::shared_ptr<URLConnection>)
//   "connection:didFailWithError:"     void(std::shared_ptr<URLConnection>, NetError)
//   "connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:"
//                                      void(std::shared_ptr<URLConnection>, int64_t, int64_t, int64_t)
// Order: didSendBodyData (requests with a body), then didReceiveResponse,
// didReceiveData (the whole body in one piece) and connectionDidFinishLoading
// (or didFailWithError alone). A cancelled connection calls nothing more.
//
// Threads: the delegate is called on the connection's transfer thread (one
// shared by every connection), one callback after another; the
// asynchronous send's handler is handed to the given queue. The connection
// keeps itself and its delegate alive until it has finished, failed or
// been cancelled. Every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/visibility.h"
#include "Platform/net/net_error.h"
#include "Platform/net/url_request.h"
#include "Platform/net/url_session.h"
#include "Platform/runtime/class_definition.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

inline constexpr const char kURLConnectionDidReceiveResponse[] = "connection:didReceiveResponse:";
inline constexpr const char kURLConnectionDidReceiveData[] = "connection:didReceiveData:";
inline constexpr const char kURLConnectionDidFinishLoading[] = "connectionDidFinishLoading:";
inline constexpr const char kURLConnectionDidFailWithError[] = "connection:didFailWithError:";
inline constexpr const char kURLConnectionDidSendBodyData[] =
    "connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:";

// (response, data, error) of an asynchronous send: response and data are set
// exactly when error is not.
using ConnectionCompletionHandler =
    std::function<void(const std::optional<HTTPURLResponse>& response, const std::optional<Data>& data,
                       const std::optional<NetError>& error)>;

// Base class of connection delegates; implements none of the callbacks.
class URLConnectionDataDelegate : public plat::Object {
  PLAT_OBJECT(URLConnectionDataDelegate)
  explicit URLConnectionDataDelegate(plat::Class* cls = nullptr) : plat::Object(cls) {}
};

class URLConnection : public plat::Object {
  PLAT_OBJECT(URLConnection)
  explicit URLConnection(plat::Class* cls = nullptr) : plat::Object(cls) {}
  ~URLConnection() override;

  // A connection not yet initialised.
  static std::shared_ptr<URLConnection> alloc();
  // "initWithRequest:delegate:"  std::shared_ptr<URLConnection>(URLRequest, std::shared_ptr<plat::Object>):
  // starts at once; answers the connection.
  std::shared_ptr<URLConnection> initWithRequest(const URLRequest& request, std::shared_ptr<plat::Object> delegate);
  // "initWithRequest:delegate:startImmediately:"  (URLRequest, std::shared_ptr<plat::Object>, bool)
  std::shared_ptr<URLConnection> initWithRequest(const URLRequest& request, std::shared_ptr<plat::Object> delegate,
                                                 bool startImmediately);
  // Class method "connectionWithRequest:delegate:"  (URLRequest, std::shared_ptr<plat::Object>): made and started.
  static std::shared_ptr<URLConnection> connectionWithRequest(const URLRequest& request,
                                                              std::shared_ptr<plat::Object> delegate);
  // Class method "sendSynchronousRequest:returningResponse:error:"
  //   std::optional<Data>(URLRequest, std::optional<HTTPURLResponse>*, std::optional<NetError>*):
  // blocks until the answer; either out-location may be null.
  static std::optional<Data> sendSynchronousRequest(const URLRequest& request,
                                                    std::optional<HTTPURLResponse>* response,
                                                    std::optional<NetError>* error);
  // Class method "sendAsynchronousRequest:queue:completionHandler:"
  //   void(URLRequest, Executor, ConnectionCompletionHandler): the handler (may be empty) runs on `queue`
  //   (empty: on the transfer thread).
  static void sendAsynchronousRequest(const URLRequest& request, Executor queue,
                                      ConnectionCompletionHandler completionHandler);

  // "start"  void(): starts a connection made without immediate start;
  // does nothing once started.
  void start();
  // "cancel"  void(): stops the transfer; the delegate hears nothing more.
  void cancel();

  // The request as it is sent.
  std::optional<URLRequest> currentRequest() const;
  std::optional<URLRequest> originalRequest() const;
  const std::shared_ptr<plat::Object>& delegateForTesting() const { return delegate_; }

 private:
  friend struct ConnectionAccess;
  void BuiltInInit(URLRequest request, std::shared_ptr<plat::Object> delegate);
  void BuiltInStart();
  void BuiltInCancel();
  void Deliver(std::optional<HTTPURLResponse> response, std::optional<Data> data, std::optional<NetError> error);

  mutable plat::Mutex mu_;
  std::optional<URLRequest> request_ GUARDED_BY(mu_);
  std::shared_ptr<plat::Object> delegate_;  // set by init, before any other thread sees it
  bool started_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::shared_ptr<URLSessionTask> task_ GUARDED_BY(mu_);
  std::shared_ptr<URLConnection> self_while_loading_ GUARDED_BY(mu_);
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
