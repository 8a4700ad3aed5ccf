/*
 * Hooks the URLConnection runtime class so each connection request becomes one resource event,
 * handled by a TVKCaptureResourcePipeline. Initialisers, start and the class constructor call
 * onStart, which starts capture only once per connection. Body, data, response, finish and failure
 * callbacks reach the pipeline in one of two ways: a substitute TVKURLConnectionDataDelegate, or
 * swizzled methods on the host delegate's class. The synchronous and asynchronous sends report
 * size and completion themselves, using a fresh object to stand for the call. Every hook reads the
 * current pipeline when it runs, so hooks installed once keep feeding whichever pipeline the
 * latest install set.
 */
#include "capture/network/TVKCaptureURLConnectionService.h"

#include <mutex>

#include "Platform/foundation/no_destructor.h"
#include "capture/network/TVKCurrentPipeline.h"
#include "core/event/TVKEventKeys.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKSwizzle.h"

using plat::Data;
using plat::HTTPURLResponse;
using plat::NetError;
using plat::URLConnection;
using plat::URLRequest;

namespace {

using ConnectionPtr = std::shared_ptr<URLConnection>;
using DelegatePtr = std::shared_ptr<plat::Object>;

// One process-wide slot that is never destroyed, so hooks that run late in process shutdown can
// still read it; onInstall sets it and currentPipeline reads it.
TVKCurrentPipeline<TVKCaptureURLConnectionPipeline>& Current() {
  static plat::NoDestructor<TVKCurrentPipeline<TVKCaptureURLConnectionPipeline>> slot;
  return *slot;
}

// The connection must already be owned by a shared_ptr, since shared_from_this needs an owner; the
// result is cast back to URLConnection for the pipeline calls.
ConnectionPtr Shared(URLConnection* connection) {
  return std::static_pointer_cast<URLConnection>(connection->shared_from_this());
}

// The delegate a connection is made with, hooked or substituted.
DelegatePtr ChooseDelegate(DelegatePtr delegate) {
  // With no installed pipeline the host's delegate passes through untouched.
  if (auto pipeline = TVKCaptureURLConnectionService::currentPipeline()) {
    return TVKCaptureURLConnectionService::hookConnectionDataDelegate(delegate, pipeline);
  }
  return delegate;
}

// Walks up from `cls` and answers the nearest class that defines `sel` itself, or null when no
// class in the chain does.
plat::Class* ImplementingClass(plat::Class* cls, plat::Selector sel) {
  for (plat::Class* c = cls; c != nullptr; c = c->superclass()) {
    if (c->ImplementsItself(sel)) return c;
  }
  return nullptr;
}

// Replaces callback `name` (arguments after the connection: Args) on the
// delegate's implementing class; capture first, then the host's code.
template <class... Args, class Capture>
void HookCallback(const DelegatePtr& delegate, const char* name, Capture capture) {
  const plat::Selector sel(name);
  plat::Class* cls = ImplementingClass(delegate->GetClass(), sel);
  // When no class in the chain defines the callback, an empty one is added to the delegate's own
  // class. The swizzle then has something to replace, and calling the original does nothing.
  if (cls == nullptr) {
    cls = delegate->GetClass();
    // Never add callbacks to the root class: every object would answer them.
    if (cls == plat::Object::StaticClass()) return;
    cls->AddMethod(sel, plat::ImpWithBlock([](plat::Object*, ConnectionPtr, Args...) {}));
  }
  // The mode and the selector key keep a class from being hooked twice for the same callback,
  // however many delegates of it are met.
  TVKSwizzle::swizzleInstanceMethod(
      sel, cls,
      [capture](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info, capture](plat::Object* self, ConnectionPtr connection, Args... args) {
          // The pipeline is read at call time, not taken from hookConnectionDataDelegate, so a
          // class hooked under an earlier install reports to the current pipeline.
          if (auto pipeline = TVKCaptureURLConnectionService::currentPipeline()) capture(*pipeline, connection, args...);
          plat::Invoke<void, ConnectionPtr, Args...>(info->getOriginalImplementation(), self, info->selector(),
                                                     std::move(connection), std::move(args)...);
        });
      },
      TVKSwizzleModeOncePerClassAndSuperclasses, sel.key());
}

void HookInstanceMethods() {
  plat::Class* cls = URLConnection::StaticClass();
  // The delegate is chosen before the original initialiser runs, so the connection is built with
  // the hooked or substitute delegate.
  const plat::Selector init2("initWithRequest:delegate:");
  TVKSwizzle::swizzleInstanceMethod(
      init2, cls,
      [](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info](URLConnection* self, URLRequest request, DelegatePtr delegate) {
          delegate = ChooseDelegate(std::move(delegate));
          // Capture starts before the original runs. If the original then calls start, that call
          // is passed over because of the mark that onStart sets.
          if (auto p = TVKCaptureURLConnectionService::currentPipeline()) p->onStart("onInitWithRequest", Shared(self), request);
          return plat::Invoke<ConnectionPtr, URLRequest, DelegatePtr>(info->getOriginalImplementation(), self,
                                                                      info->selector(), std::move(request),
                                                                      std::move(delegate));
        });
      },
      TVKSwizzleModeOncePerClassAndSuperclasses, init2.key());
  const plat::Selector init3("initWithRequest:delegate:startImmediately:");
  TVKSwizzle::swizzleInstanceMethod(
      init3, cls,
      [](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info](URLConnection* self, URLRequest request, DelegatePtr delegate, bool start) {
          delegate = ChooseDelegate(std::move(delegate));
          // A connection made without starting is recorded later by the start hook, using the
          // request the connection holds then.
          if (start) {
            if (auto p = TVKCaptureURLConnectionService::currentPipeline()) {
              p->onStart("onInitWithRequest", Shared(self), request);
            }
          }
          return plat::Invoke<ConnectionPtr, URLRequest, DelegatePtr, bool>(
              info->getOriginalImplementation(), self, info->selector(), std::move(request), std::move(delegate), start);
        });
      },
      TVKSwizzleModeOncePerClassAndSuperclasses, init3.key());
  const plat::Selector start("start");
  TVKSwizzle::swizzleInstanceMethod(
      start, cls,
      [](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info](URLConnection* self) {
          if (auto p = TVKCaptureURLConnectionService::currentPipeline()) {
            // For a connection already started by an initialiser this only logs, because onStart
            // counts the first start alone.
            p->onStart("onStart", Shared(self), self->currentRequest());
          }
          plat::Invoke<void>(info->getOriginalImplementation(), self, info->selector());
        });
      },
      TVKSwizzleModeOncePerClassAndSuperclasses, start.key());
  const plat::Selector cancel("cancel");
  TVKSwizzle::swizzleInstanceMethod(
      cancel, cls,
      [](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info](URLConnection* self) {
          // Capture ends the event before the original cancel runs.
          if (auto p = TVKCaptureURLConnectionService::currentPipeline()) p->onCancel(Shared(self));
          plat::Invoke<void>(info->getOriginalImplementation(), self, info->selector());
        });
      },
      TVKSwizzleModeOncePerClassAndSuperclasses, cancel.key());
}

void HookClassMethods() {
  plat::Class* cls = URLConnection::StaticClass();
  TVKSwizzle::swizzleClassMethod(
      plat::Selector("connectionWithRequest:delegate:"), cls, [](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info](plat::Class* self, URLRequest request, DelegatePtr delegate) {
          delegate = ChooseDelegate(std::move(delegate));
          // The request is passed as a copy, not moved, because onStart below still needs it.
          ConnectionPtr connection = plat::Invoke<ConnectionPtr, URLRequest, DelegatePtr>(
              info->getOriginalImplementation(), self, info->selector(), request, std::move(delegate));
          // Normally started by the initialiser it runs; any other way still counts once.
          if (auto p = TVKCaptureURLConnectionService::currentPipeline(); p && connection) {
            p->onStart("onConnectionWithRequest", connection, request);
          }
          return connection;
        });
      });
  TVKSwizzle::swizzleClassMethod(
      plat::Selector("sendSynchronousRequest:returningResponse:error:"), cls, [](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info](plat::Class* self, URLRequest request,
                                         std::optional<HTTPURLResponse>* response_out,
                                         std::optional<NetError>* error_out) -> std::optional<Data> {
          // The pipeline is read once, so the start and the completion of this send go to the same
          // pipeline even if a re-install changes the slot in between.
          auto pipeline = TVKCaptureURLConnectionService::currentPipeline();
          // A fresh object per call, so two sends of the same request are two separate entries.
          auto call = std::make_shared<plat::Object>();  // stands for this send
          if (pipeline) {
            pipeline->onStart("onSendSynchronousRequest", call, request);
            // An empty body reports no request size.
            if (!request.HTTPBody().empty()) pipeline->handler()->onReceivedRequestSize(request.HTTPBody().size(), *call);
          }
          // Capture reads both outcomes even when the caller asked for neither.
          std::optional<HTTPURLResponse> response;
          std::optional<NetError> error;
          // Local outcomes are passed instead of the caller's pointers, which may be null; they
          // are copied out afterwards.
          std::optional<Data> data =
              plat::Invoke<std::optional<Data>, URLRequest, std::optional<HTTPURLResponse>*, std::optional<NetError>*>(
                  info->getOriginalImplementation(), self, info->selector(), std::move(request), &response, &error);
          if (pipeline) {
            if (data) pipeline->handler()->onReceivedResponseSize(data->size(), *call);
            // The response counts only when there is no error, so a failed send has an error
            // outcome and no response.
            pipeline->handler()->onCompleteWithRequest(call, error ? std::nullopt : response, error);
          }
          // The caller's out-parameters are written after capture, so capture reads the outcomes
          // before moving them.
          if (response_out) *response_out = std::move(response);
          if (error_out) *error_out = std::move(error);
          return data;
        });
      });
  TVKSwizzle::swizzleClassMethod(
      plat::Selector("sendAsynchronousRequest:queue:completionHandler:"), cls,
      [](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info](plat::Class* self, URLRequest request, plat::Executor queue,
                                         plat::ConnectionCompletionHandler handler) {
          auto pipeline = TVKCaptureURLConnectionService::currentPipeline();
          // The wrapped handler holds this object and the pipeline, so both live until the send
          // completes.
          auto call = std::make_shared<plat::Object>();
          if (pipeline) pipeline->onStart("onSendAsynchronousRequest", call, request);
          // Always a handler, so a send without one still completes; capture
          // completes before the host's handler runs.
          plat::ConnectionCompletionHandler wrapped =
              [pipeline, call, handler = std::move(handler)](const std::optional<HTTPURLResponse>& response,
                                                             const std::optional<Data>& data,
                                                             const std::optional<NetError>& error) {
                if (pipeline) {
                  // Unlike the synchronous send, the size is reported only when there is no error.
                  if (!error && data) pipeline->handler()->onReceivedResponseSize(data->size(), *call);
                  pipeline->handler()->onCompleteWithRequest(call, error ? std::nullopt : response, error);
                }
                // The host's handler gets the original response, data and error unchanged,
                // including the response that capture dropped on error.
                if (handler) handler(response, data, error);
              };
          plat::Invoke<void, URLRequest, plat::Executor, plat::ConnectionCompletionHandler>(
              info->getOriginalImplementation(), self, info->selector(), std::move(request), std::move(queue),
              std::move(wrapped));
        });
      });
}

}  // namespace

// ---------------------------------------------------------------------------
// TVKURLConnectionDataDelegate

namespace {
// Verbose start and end lines of one callback or capture step.
class StepLog {
 public:
  // Logs the start when constructed and the end when the scope exits, so the end line follows the
  // pipeline call in the same scope.
  StepLog(const char* where, const char* step, const void* connection)
      : where_(where), step_(step), connection_(connection) {
    TVKLogger::verbose("[CaptureURLConnection] [%s] <%s>.<request#%p> start", where_, step_, connection_);
  }
  ~StepLog() { TVKLogger::verbose("[CaptureURLConnection] [%s] <%s>.<request#%p> end", where_, step_, connection_); }
  StepLog(const StepLog&) = delete;
  StepLog& operator=(const StepLog&) = delete;

 private:
  const char* const where_;
  const char* const step_;
  const void* const connection_;
};
}  // namespace

// Each method of the substitute delegate forwards to the pipeline the delegate was made with, not
// the current one.
PLAT_DEFINE_CLASS(TVKURLConnectionDataDelegate, plat::URLConnectionDataDelegate) {
  builder.Method(plat::kURLConnectionDidReceiveResponse,
                 [](TVKURLConnectionDataDelegate* self, ConnectionPtr c, HTTPURLResponse response) {
                   StepLog log("DataDelegate", "didReceiveResponse", c.get());
                   self->pipeline()->onDidReceiveResponse(c, response);
                 });
  builder.Method(plat::kURLConnectionDidReceiveData, [](TVKURLConnectionDataDelegate* self, ConnectionPtr c, Data data) {
    StepLog log("DataDelegate", "didReceiveData", c.get());
    self->pipeline()->onDidReceiveData(*c, data);
  });
  builder.Method(plat::kURLConnectionDidFinishLoading, [](TVKURLConnectionDataDelegate* self, ConnectionPtr c) {
    StepLog log("DataDelegate", "connectionDidFinishLoading", c.get());
    self->pipeline()->onDidFinishLoading(c);
  });
  builder.Method(plat::kURLConnectionDidFailWithError,
                 [](TVKURLConnectionDataDelegate* self, ConnectionPtr c, NetError error) {
                   StepLog log("DataDelegate", "didFailWithError", c.get());
                   self->pipeline()->onDidFailWithError(c, error);
                 });
  builder.Method(plat::kURLConnectionDidSendBodyData,
                 [](TVKURLConnectionDataDelegate* self, ConnectionPtr c, int64_t, int64_t total, int64_t) {
                   StepLog log("DataDelegate", "didSendBodyData", c.get());
                   // Only the second count is passed, the one onDidSendBodyData takes as
                   // totalBytesWritten; the per-call count and the third count are dropped.
                   self->pipeline()->onDidSendBodyData(*c, total);
                 });
}

// ---------------------------------------------------------------------------
// TVKCaptureURLConnectionPipeline

std::shared_ptr<TVKCaptureURLConnectionPipeline> TVKCaptureURLConnectionPipeline::pipeline(
    std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel) {
  return std::make_shared<TVKCaptureURLConnectionPipeline>(std::move(options), std::move(otel));
}

// The base gets copies of options and otel before handler_ receives the moved values, because the
// base is built before the members.
TVKCaptureURLConnectionPipeline::TVKCaptureURLConnectionPipeline(std::shared_ptr<TVKOptions> options,
                                                                 std::shared_ptr<TVKTelemetry> otel)
    : TVKCapturePipelineBase(options, otel),
      handler_(TVKCaptureResourcePipeline::pipeline(std::move(options), std::move(otel))) {
  // The handler lives as long as this pipeline, which owns it.
  handler_->registerPipelineStateChanged([this](unsigned state) { notifyPipelineStateChanged(state); });
}

// Starts capture on the first call for a connection; later calls, such as start after an
// initialiser, only log.
void TVKCaptureURLConnectionPipeline::onStart(const char* operation, const std::shared_ptr<plat::Object>& connection,
                                              const std::optional<URLRequest>& request) {
  const void* p = connection.get();
  TVKLogger::verbose("[CaptureURLConnection] [CaptureHandler] <%s>.<request#%p> start", operation, p);
  static const bool kStarted = true;
  // A fresh pointer per call: AssociatedObjectOrInsert answers this same pointer only when this
  // call inserted it. With no request the check is skipped entirely, so the connection stays
  // unmarked.
  auto started = std::make_shared<bool>(kStarted);
  // Atomically: only the first start of a connection counts.
  if (request && connection->AssociatedObjectOrInsert(kTVK_CAPTURE_URLCONNECTION_REQUEST, started,
                                                      plat::AssociationPolicy::kRetainNonatomic) == started) {
    handler_->onStartWithRequest(connection, *request);
  } else {
    TVKLogger::verbose("[CaptureURLConnection] [CaptureHandler] <%s>.<request#%p> request has already been handled",
                       operation, p);
  }
  TVKLogger::verbose("[CaptureURLConnection] [CaptureHandler] <%s>.<request#%p> end", operation, p);
}

void TVKCaptureURLConnectionPipeline::onCancel(const std::shared_ptr<URLConnection>& connection) {
  TVKLogger::verbose("[CaptureURLConnection] [CaptureHandler] <onCancel>.<request#%p> start",
                     static_cast<const void*>(connection.get()));
  // The delegate hears nothing more of a cancelled connection: its event
  // ends here, as cancelled.
  handler_->onCompleteWithRequest(connection, std::nullopt, NetError::Make(plat::kURLErrorCancelled));
}

// Keeps a copy of the response on the connection, because completion comes in a later callback
// that carries no response.
void TVKCaptureURLConnectionPipeline::onDidReceiveResponse(const std::shared_ptr<URLConnection>& connection,
                                                           const HTTPURLResponse& response) {
  StepLog log("CaptureHandler", "onDidReceiveResponse", connection.get());
  connection->SetAssociatedObject(kTVK_CAPTURE_URLCONNECTION_RESPONSE, std::make_shared<HTTPURLResponse>(response),
                                  plat::AssociationPolicy::kRetainNonatomic);
}

// Each data chunk reports its own size; how the resource pipeline treats repeated sizes is its own
// concern.
void TVKCaptureURLConnectionPipeline::onDidReceiveData(const URLConnection& connection, const Data& data) {
  StepLog log("CaptureHandler", "onDidReceiveData", &connection);
  handler_->onReceivedResponseSize(data.size(), connection);
}

void TVKCaptureURLConnectionPipeline::onDidFinishLoading(const std::shared_ptr<URLConnection>& connection) {
  StepLog log("CaptureHandler", "onDidFinishLoading", connection.get());
  std::optional<HTTPURLResponse> response;
  // No stored response (finish without a response callback) completes with no response.
  if (auto kept = connection->GetAssociatedObject<HTTPURLResponse>(kTVK_CAPTURE_URLCONNECTION_RESPONSE)) {
    response = *kept;
  }
  // The stored copy is dropped so the connection no longer holds it after completion.
  connection->RemoveAssociatedObject(kTVK_CAPTURE_URLCONNECTION_RESPONSE);
  handler_->onCompleteWithRequest(connection, response, std::nullopt);
}

void TVKCaptureURLConnectionPipeline::onDidFailWithError(const std::shared_ptr<URLConnection>& connection,
                                                         const NetError& error) {
  StepLog log("CaptureHandler", "onDidFailWithError", connection.get());
  // The stored response is discarded; a failure completes with the error alone.
  connection->RemoveAssociatedObject(kTVK_CAPTURE_URLCONNECTION_RESPONSE);
  handler_->onCompleteWithRequest(connection, std::nullopt, error);
}

void TVKCaptureURLConnectionPipeline::onDidSendBodyData(const URLConnection& connection, int64_t totalBytesWritten) {
  StepLog log("CaptureHandler", "onDidSendBodyData", &connection);
  // The count is never negative in practice, and the cast turns it into the unsigned size that
  // onReceivedRequestSize takes.
  handler_->onReceivedRequestSize(static_cast<uint64_t>(totalBytesWritten), connection);
}

// ---------------------------------------------------------------------------
// TVKCaptureURLConnectionService

std::shared_ptr<TVKCaptureBase> TVKCaptureURLConnectionService::captureService(std::shared_ptr<TVKOptions> options,
                                                                               std::shared_ptr<TVKTelemetry> otel) {
  return std::make_shared<TVKCaptureURLConnectionService>(std::move(options), std::move(otel));
}

// Both the base and the pipeline receive copies of options and otel, so the order in which the
// arguments are evaluated does not matter.
TVKCaptureURLConnectionService::TVKCaptureURLConnectionService(std::shared_ptr<TVKOptions> options,
                                                               std::shared_ptr<TVKTelemetry> otel)
    : TVKCaptureBase(options, otel, TVKCaptureURLConnectionPipeline::pipeline(options, otel)) {}

// The base holds the pipeline made by this constructor, which is a
// TVKCaptureURLConnectionPipeline, so the static cast matches.
std::shared_ptr<TVKCaptureURLConnectionPipeline> TVKCaptureURLConnectionService::connectionPipeline() const {
  return std::static_pointer_cast<TVKCaptureURLConnectionPipeline>(pipeline());
}

// Null until the first install, so until then every hook calls straight through to the original.
std::shared_ptr<TVKCaptureURLConnectionPipeline> TVKCaptureURLConnectionService::currentPipeline() {
  return Current().get();
}

void TVKCaptureURLConnectionService::onInstall(const std::shared_ptr<const TVKModuleConfig>& module) {
  (void)module;  // not read
  // The slot is set before the hooks are installed, so the first hooked call already sees a
  // pipeline. A re-install only replaces the slot.
  Current().set(connectionPipeline());
  // Instance methods: once per class. Class methods carry no such guard,
  // so they are replaced once per process (a re-install would otherwise
  // capture every request once more).
  static std::once_flag once;
  std::call_once(once, [] {
    HookInstanceMethods();
    HookClassMethods();
  });
}

// Leaves the hooks and the current pipeline in place; this only logs.
void TVKCaptureURLConnectionService::onUninstall(const std::shared_ptr<const TVKModuleConfig>& module) {
  (void)module;
  TVKLogger::debug("[TVKCaptureURLConnection] <onPipelineStateChanged> unswizzling urlconnection ...");
}

std::shared_ptr<plat::Object> TVKCaptureURLConnectionService::hookConnectionDataDelegate(
    const std::shared_ptr<plat::Object>& delegate, const std::shared_ptr<TVKCaptureURLConnectionPipeline>& pipeline) {
  // A connection with no delegate gets a substitute bound to `pipeline`, so its callbacks still
  // reach capture.
  if (!delegate) return TVKURLConnectionDataDelegate::delegateWithPipeline(pipeline);
  // Null when no class of that name is loaded, in which case the test below never matches.
  plat::Class* proxy = plat::LookUpClass("H5NSURLConnectionProxy");
  // Only the exact class is skipped; its subclasses are hooked like any other delegate.
  if (proxy != nullptr && delegate->GetClass() == proxy) return delegate;
  // A substitute delegate, for example one chosen again by an initialiser run from the class
  // constructor, already forwards to capture and is returned as it is.
  if (delegate->GetClass()->IsSubclassOf(TVKURLConnectionDataDelegate::StaticClass())) return delegate;
  using P = TVKCaptureURLConnectionPipeline;
  // The hooks go on the class that implements each callback, so every instance of that class is
  // captured, including instances made later.
  HookCallback<HTTPURLResponse>(delegate, plat::kURLConnectionDidReceiveResponse,
                                [](P& p, const ConnectionPtr& c, const HTTPURLResponse& r) { p.onDidReceiveResponse(c, r); });
  HookCallback<Data>(delegate, plat::kURLConnectionDidReceiveData,
                     [](P& p, const ConnectionPtr& c, const Data& d) { p.onDidReceiveData(*c, d); });
  HookCallback<>(delegate, plat::kURLConnectionDidFinishLoading, [](P& p, const ConnectionPtr& c) { p.onDidFinishLoading(c); });
  HookCallback<NetError>(delegate, plat::kURLConnectionDidFailWithError,
                         [](P& p, const ConnectionPtr& c, const NetError& e) { p.onDidFailWithError(c, e); });
  HookCallback<int64_t, int64_t, int64_t>(
      delegate, plat::kURLConnectionDidSendBodyData,
      [](P& p, const ConnectionPtr& c, int64_t, int64_t total, int64_t) { p.onDidSendBodyData(*c, total); });
  // The host's own delegate is returned, so the connection keeps its delegate and capture adds its
  // work through the swizzled class methods.
  return delegate;
}
