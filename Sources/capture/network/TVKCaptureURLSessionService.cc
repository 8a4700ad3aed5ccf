/*
 * Hooks URL-session task creation, task end, session construction and delegate callbacks by
 * replacing runtime methods, and routes what they see to a URL-session pipeline held in a
 * process-wide slot. onInstall publishes the service's pipeline into that slot before it installs
 * any replacement. Every replacement installed here reads the slot on each call, so hooks made
 * once keep reporting to the pipeline set last, and they only pass calls through while the slot is
 * null. The pipeline forwards each notice to its resource pipeline: a factory opens a task's
 * event, and the delegate's completion callback or the task's own end notice closes it.
 */
#include "capture/network/TVKCaptureURLSessionService.h"

#include <mutex>

#include "Platform/foundation/no_destructor.h"
#include "Platform/system/process_info.h"
#include "capture/network/TVKCurrentPipeline.h"
#include "core/event/VynEvent.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKSwizzle.h"

using plat::Data;
using plat::DataTaskCompletionHandler;
using plat::DownloadTaskCompletionHandler;
using plat::HTTPURLResponse;
using plat::NetError;
using plat::URL;
using plat::URLRequest;
using plat::URLSession;
using plat::URLSessionTask;

namespace {

// Function-local static, built on first use; NoDestructor keeps it from being torn down at exit
// while host threads may still run hooks.
TVKCurrentPipeline<TVKCaptureURLSessionPipeline>& Current() {
  static plat::NoDestructor<TVKCurrentPipeline<TVKCaptureURLSessionPipeline>> slot;
  return *slot;
}

// A factory without completion handler: the replaced factory runs, then
// capture sees the new task before the host does.
template <class Task, class... Args>
void HookPlainFactory(const char* name) {
  // `name` is captured as a raw pointer by the lambdas below, so it must outlive the process's
  // hooks; onInstall passes string literals.
  const plat::Selector sel(name);
  TVKSwizzle::swizzleInstanceMethod(
      sel, URLSession::StaticClass(),
      [name](std::shared_ptr<TVKSwizzleInfo> info) {
        // The block's parameters must match the factory exactly: for
        // "uploadTaskWithRequest:fromData:" Args is (URLRequest, Data), so the block takes (self,
        // request, data).
        return plat::ImpWithBlock([info, name](URLSession* self, Args... args) -> std::shared_ptr<Task> {
          // The original runs first, so the task exists when capture sees it and the host still
          // receives exactly what the original returned.
          std::shared_ptr<Task> task = plat::Invoke<std::shared_ptr<Task>, Args...>(
              info->getOriginalImplementation(), self, info->selector(), std::move(args)...);
          // With no pipeline in the slot the task is returned untouched.
          if (auto pipeline = TVKCaptureURLSessionService::currentPipeline()) {
            pipeline->onTaskCreated(name, self, task);
          }
          return task;
        });
      },
      TVKSwizzleModeOncePerClass, sel.key());
}

// A factory with a completion handler: the host's handler goes to the
// replaced factory as it is (wrapping it would cost an allocation per
// request). The layer's end notice, which it sends after the handler
// returned, completes the task for capture (see HookTaskEnd).
template <class Task, class Handler, class... Args>
void HookHandlerFactory(const char* name) {
  const plat::Selector sel(name);
  TVKSwizzle::swizzleInstanceMethod(
      sel, URLSession::StaticClass(),
      [name](std::shared_ptr<TVKSwizzleInfo> info) {
        // The completion handler is the last parameter, after Args, matching the
        // "...completionHandler:" selectors.
        return plat::ImpWithBlock([info, name](URLSession* self, Args... args, Handler handler) -> std::shared_ptr<Task> {
          std::shared_ptr<Task> task = plat::Invoke<std::shared_ptr<Task>, Args..., Handler>(
              info->getOriginalImplementation(), self, info->selector(), std::move(args)..., std::move(handler));
          if (auto pipeline = TVKCaptureURLSessionService::currentPipeline()) {
            pipeline->onTaskCreated(name, self, task);
          }
          return task;
        });
      },
      TVKSwizzleModeOncePerClass, sel.key());
}

// Also used for upload factories with handlers, since onInstall gives them the data-task handler
// type.
template <class Task, class... Args>
void HookDataFactory(const char* name) {
  HookHandlerFactory<Task, DataTaskCompletionHandler, Args...>(name);
}

template <class Task, class... Args>
void HookDownloadFactory(const char* name) {
  HookHandlerFactory<Task, DownloadTaskCompletionHandler, Args...>(name);
}

using SessionPtr = std::shared_ptr<URLSession>;
using TaskPtr = std::shared_ptr<URLSessionTask>;
using DataTaskPtr = std::shared_ptr<plat::URLSessionDataTask>;
using DownloadTaskPtr = std::shared_ptr<plat::URLSessionDownloadTask>;
using MetricsPtr = std::shared_ptr<const plat::URLSessionTaskMetrics>;

// The class in `cls`'s chain that implements `sel` itself, or null.
plat::Class* ImplementingClass(plat::Class* cls, plat::Selector sel) {
  // Walks up from the delegate's own class; the first class that defines `sel` itself is the one
  // whose implementation the host actually runs.
  for (plat::Class* c = cls; c != nullptr; c = c->superclass()) {
    if (c->ImplementsItself(sel)) return c;
  }
  return nullptr;
}

// Replaces `sel` on the class of `delegate` that implements it (adding a
// no-op first when none does): capture runs, then the host's code.
template <class Task, class Third, class Capture>
void HookDelegateCallback(const std::shared_ptr<plat::Object>& delegate, const char* name, Capture capture) {
  const plat::Selector sel(name);
  plat::Class* cls = ImplementingClass(delegate->GetClass(), sel);
  // No class in the chain answers `sel`, so the delegate's own class gets a no-op first; the
  // replacement below then always has an original to call.
  if (cls == nullptr) {
    cls = delegate->GetClass();
    // Never add callbacks to the root class: every object would answer them.
    if (cls == plat::Object::StaticClass()) return;
    // After this the delegate answers the selector, so the layer starts delivering that callback
    // to it.
    cls->AddMethod(sel, plat::ImpWithBlock([](plat::Object*, SessionPtr, std::shared_ptr<Task>, Third) {}));
  }
  // `cls` may be a superclass of the delegate's class, so every subclass inheriting that
  // implementation is captured as well.
  TVKSwizzle::swizzleInstanceMethod(
      sel, cls,
      [capture](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock(
            [info, capture](plat::Object* self, SessionPtr session, std::shared_ptr<Task> task, Third third) {
              // Capture sees the callback before the host's code; `session` stays owned by the
              // local pointer until the original returns.
              capture(session.get(), task, third);
              plat::Invoke<void, SessionPtr, std::shared_ptr<Task>, Third>(
                  info->getOriginalImplementation(), self, info->selector(), std::move(session), std::move(task),
                  std::move(third));
            });
      },
      TVKSwizzleModeOncePerClassAndSuperclasses, sel.key());
}

// The layer tells every task of its end, after its handler or delegate:
// a task with a completion handler, and one whose end reached capture no
// other way (a session without delegate made before capture was
// installed), is completed here.
void HookTaskEnd() {
  // Replaced on the task class, so it fires for tasks from every session, with or without a
  // delegate.
  const plat::Selector sel("didCompleteWithError:");
  TVKSwizzle::swizzleInstanceMethod(
      sel, URLSessionTask::StaticClass(),
      [](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info](URLSessionTask* self, std::optional<NetError> error) {
          if (auto pipeline = TVKCaptureURLSessionService::currentPipeline()) {
            // shared_from_this needs the task to be owned by a shared_ptr, which the factories
            // return.
            auto task = std::static_pointer_cast<URLSessionTask>(self->shared_from_this());
            // onTaskEnded completes only an event that is still open, so a task already closed by
            // its delegate is not counted twice.
            pipeline->onTaskEnded(task, error);
          }
          // The original end notice always runs, whether or not a pipeline is set.
          plat::Invoke<void, std::optional<NetError>>(info->getOriginalImplementation(), self, info->selector(),
                                                      std::move(error));
        });
      },
      TVKSwizzleModeOncePerClass, sel.key());
}

// Run once per process through call_once in onInstall.
void InstallSessionConstructorHook() {
  TVKSwizzle::swizzleClassMethod(
      plat::Selector("sessionWithConfiguration:delegate:delegateQueue:"), URLSession::StaticClass(),
      [](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info](plat::Class* cls, plat::URLSessionConfiguration config,
                                         std::shared_ptr<plat::Object> delegate, plat::Executor queue) {
          if (auto pipeline = TVKCaptureURLSessionService::currentPipeline()) {
            // The delegate is swapped before the session is built, so the session holds either the
            // host delegate with hooked callbacks or a TVKURLSessionDelegate when the host passed
            // none.
            delegate = TVKCaptureURLSessionService::hookSessionDelegate(delegate, pipeline);
          }
          return plat::Invoke<SessionPtr, plat::URLSessionConfiguration, std::shared_ptr<plat::Object>, plat::Executor>(
              info->getOriginalImplementation(), cls, info->selector(), std::move(config), std::move(delegate),
              std::move(queue));
        });
      });
}

}  // namespace

// ---------------------------------------------------------------------------
// TVKURLSessionDelegate

PLAT_DEFINE_CLASS(TVKURLSessionDelegate, plat::URLSessionDelegate) {
  // These report to the pipeline the delegate was made with, not to the slot, so such a session
  // keeps reporting to it after a later install.
  builder.Method(plat::kURLSessionDidReceiveData,
                 [](TVKURLSessionDelegate* self, SessionPtr session, DataTaskPtr task, Data data) {
                   self->captureHandler()->onDataTaskDidReceiveData(session.get(), task.get(), data);
                 });
  builder.Method(plat::kURLSessionDidCompleteWithError,
                 [](TVKURLSessionDelegate* self, SessionPtr session, TaskPtr task, std::optional<NetError> error) {
                   self->captureHandler()->onTaskDidCompleteWithError(session.get(), task, error);
                 });
  builder.Method(plat::kURLSessionDidFinishCollectingMetrics,
                 [](TVKURLSessionDelegate* self, SessionPtr session, TaskPtr task, MetricsPtr metrics) {
                   self->captureHandler()->onTaskDidFinishCollectingMetrics(session.get(), task, metrics.get());
                 });
  builder.Method(plat::kURLSessionDidFinishDownloadingToURL,
                 [](TVKURLSessionDelegate* self, SessionPtr session, DownloadTaskPtr task, URL) {
                   // The file URL is dropped; capture is told only that the download finished.
                   self->captureHandler()->onDownloadTaskDidFinishDownloadingToURL(session.get(), task.get());
                 });
}

// ---------------------------------------------------------------------------
// TVKCaptureURLSessionPipeline

std::shared_ptr<TVKCaptureURLSessionPipeline> TVKCaptureURLSessionPipeline::pipeline(
    std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel) {
  return std::make_shared<TVKCaptureURLSessionPipeline>(std::move(options), std::move(otel));
}

// The base is initialised before the member, so moving `options` and `otel` into the resource
// pipeline cannot empty the copies the base got.
TVKCaptureURLSessionPipeline::TVKCaptureURLSessionPipeline(std::shared_ptr<TVKOptions> options,
                                                           std::shared_ptr<TVKTelemetry> otel)
    : TVKCapturePipelineBase(options, otel),
      resource_pipeline_(TVKCaptureResourcePipeline::pipeline(std::move(options), std::move(otel))) {
  // Relays the resource pipeline's busy and idle notices to the service.
  // The pipeline lives as long as its service, which holds it.
  resource_pipeline_->registerPipelineStateChanged([this](unsigned state) { notifyPipelineStateChanged(state); });
}

// The base is notified first, then the resource pipeline; onUninstall keeps the same order.
void TVKCaptureURLSessionPipeline::onInstalled() {
  TVKCapturePipelineBase::onInstalled();
  resource_pipeline_->onInstalled();
}

void TVKCaptureURLSessionPipeline::onUninstall() {
  TVKCapturePipelineBase::onUninstall();
  resource_pipeline_->onUninstall();
}

// Busy state comes from the resource pipeline alone.
bool TVKCaptureURLSessionPipeline::isProcessingData() { return resource_pipeline_->isProcessingData(); }

void TVKCaptureURLSessionPipeline::onTaskCreated(const char* operation, const void* session,
                                                 const std::shared_ptr<URLSessionTask>& task) {
  // The bracketed numbers order the stages: [1] creation, [2] data, [3] metrics, [4] completion.
  TVKLogger::verbose("[CaptureURLSession] [CaptureHandler] [1] <%s>.<%p> start", operation, session);
  resource_pipeline_->onStartWithTask(task);
  TVKLogger::verbose("[CaptureURLSession] [CaptureHandler] [1] <%s>.<%p> end", operation, session);
}

void TVKCaptureURLSessionPipeline::onTaskEnded(const std::shared_ptr<URLSessionTask>& task,
                                               const std::optional<NetError>& error) {
  // Only a task whose event is still open is completed here (its line is
  // logged after that); for every other one this is the second notice and
  // nothing is logged.
  if (resource_pipeline_->completeTrackedTask(task, error)) {
    TVKLogger::verbose("[CaptureURLSession] [CaptureHandler] [4] <onTaskEnded>.<%p>",
                       static_cast<const void*>(task.get()));
  }
}

// Fed from the delegate callback, with `data` being only that chunk, so it can run many times per
// task.
void TVKCaptureURLSessionPipeline::onDataTaskDidReceiveData(const void* session, const URLSessionTask* task,
                                                            const Data& data) {
  TVKLogger::verbose("[CaptureURLSession] [CaptureHandler] [2] <onDataTaskDidReceiveData>.<%p> start", session);
  resource_pipeline_->onReceivedData(data, task);
  TVKLogger::verbose("[CaptureURLSession] [CaptureHandler] [2] <onDataTaskDidReceiveData>.<%p> end", session);
}

void TVKCaptureURLSessionPipeline::onTaskDidCompleteWithError(const void* session,
                                                              const std::shared_ptr<URLSessionTask>& task,
                                                              const std::optional<NetError>& error) {
  TVKLogger::verbose("[CaptureURLSession] [CaptureHandler] [4] <onTaskDidCompleteWithError>.<%p> start", session);
  resource_pipeline_->onCompleteWithTask(task, error);
  TVKLogger::verbose("[CaptureURLSession] [CaptureHandler] [4] <onTaskDidCompleteWithError>.<%p> end", session);
}

void TVKCaptureURLSessionPipeline::onTaskDidFinishCollectingMetrics(const void* session,
                                                                    const std::shared_ptr<URLSessionTask>& task,
                                                                    const plat::URLSessionTaskMetrics* metrics) {
  TVKLogger::verbose("[CaptureURLSession] [CaptureHandler] [3] <onTaskDidFinishCollectingMetrics>.<%p> start",
                     session);
  resource_pipeline_->onReceivedMetrics(metrics, task);
  TVKLogger::verbose("[CaptureURLSession] [CaptureHandler] [3] <onTaskDidFinishCollectingMetrics>.<%p> end", session);
}

void TVKCaptureURLSessionPipeline::onDownloadTaskDidFinishDownloadingToURL(const void* session,
                                                                           const URLSessionTask* task) {
  TVKLogger::verbose("[CaptureURLSession] [CaptureHandler] [2] <onDownloadTaskDidFinishDownloadingToURL>.<%p> start",
                     session);
  // No bytes are passed: a download reports its body only through the file.
  resource_pipeline_->onReceivedData(std::nullopt, task);
  TVKLogger::verbose("[CaptureURLSession] [CaptureHandler] [2] <onDownloadTaskDidFinishDownloadingToURL>.<%p> end",
                     session);
}

// ---------------------------------------------------------------------------
// TVKCaptureURLSessionService

std::shared_ptr<TVKCaptureBase> TVKCaptureURLSessionService::captureService(std::shared_ptr<TVKOptions> options,
                                                                            std::shared_ptr<TVKTelemetry> otel) {
  return std::make_shared<TVKCaptureURLSessionService>(std::move(options), std::move(otel));
}

// `options` and `otel` are copied, not moved, because the pipeline factory reads them in the same
// argument list, whose evaluation order is unspecified.
TVKCaptureURLSessionService::TVKCaptureURLSessionService(std::shared_ptr<TVKOptions> options,
                                                         std::shared_ptr<TVKTelemetry> otel)
    : TVKCaptureBase(options, otel, TVKCaptureURLSessionPipeline::pipeline(options, otel)) {}

std::shared_ptr<TVKCaptureURLSessionPipeline> TVKCaptureURLSessionService::sessionPipeline() const {
  // The constructor always passes a TVKCaptureURLSessionPipeline to the base, which makes the
  // static cast valid.
  return std::static_pointer_cast<TVKCaptureURLSessionPipeline>(pipeline());
}

std::shared_ptr<TVKCaptureURLSessionPipeline> TVKCaptureURLSessionService::currentPipeline() {
  return Current().get();
}

void TVKCaptureURLSessionService::onInstall(const std::shared_ptr<const TVKModuleConfig>& module) {
  (void)module;  // not read
  // Set before any hook exists, so the first intercepted call already finds this pipeline.
  Current().set(sessionPipeline());
  using DataTask = plat::URLSessionDataTask;
  using DownloadTask = plat::URLSessionDownloadTask;
  using UploadTask = plat::URLSessionUploadTask;
  // Data tasks (the URL forms from OS 13).
  if (plat::IsPlatformVersionAtLeast({13, 0, 0})) {
    HookPlainFactory<DataTask, URL>("dataTaskWithURL:");
    HookDataFactory<DataTask, URL>("dataTaskWithURL:completionHandler:");
  }
  HookPlainFactory<DataTask, URLRequest>("dataTaskWithRequest:");
  HookDataFactory<DataTask, URLRequest>("dataTaskWithRequest:completionHandler:");
  // Download tasks.
  HookPlainFactory<DownloadTask, URL>("downloadTaskWithURL:");
  HookDownloadFactory<DownloadTask, URL>("downloadTaskWithURL:completionHandler:");
  HookPlainFactory<DownloadTask, URLRequest>("downloadTaskWithRequest:");
  HookDownloadFactory<DownloadTask, URLRequest>("downloadTaskWithRequest:completionHandler:");
  HookPlainFactory<DownloadTask, Data>("downloadTaskWithResumeData:");
  HookDownloadFactory<DownloadTask, Data>("downloadTaskWithResumeData:completionHandler:");
  // Upload tasks (resume data from OS 17).
  if (plat::IsPlatformVersionAtLeast({17, 0, 0})) {
    // Resume-data uploads are hooked only from OS 17.
    HookPlainFactory<UploadTask, Data>("uploadTaskWithResumeData:");
    HookDataFactory<UploadTask, Data>("uploadTaskWithResumeData:completionHandler:");
  }
  HookPlainFactory<UploadTask, URLRequest, Data>("uploadTaskWithRequest:fromData:");
  HookDataFactory<UploadTask, URLRequest, Data>("uploadTaskWithRequest:fromData:completionHandler:");
  HookPlainFactory<UploadTask, URLRequest, URL>("uploadTaskWithRequest:fromFile:");
  HookDataFactory<UploadTask, URLRequest, URL>("uploadTaskWithRequest:fromFile:completionHandler:");
  // Streamed uploads are hooked only in their plain form.
  HookPlainFactory<UploadTask, URLRequest>("uploadTaskWithStreamedRequest:");
  // Installed after the factories, so a task made through any hooked factory also reaches
  // onTaskEnded.
  HookTaskEnd();
  // The constructor is a class method, which the replacement bookkeeping
  // does not guard: replaced once per process, or each re-install would
  // add one more pass.
  static std::once_flag constructor_once;
  std::call_once(constructor_once, InstallSessionConstructorHook);
}

void TVKCaptureURLSessionService::onUninstall(const std::shared_ptr<const TVKModuleConfig>& module) {
  (void)module;
  // Only logs: no replacement is undone and the slot is not cleared.
  TVKLogger::debug("[TVKCaptureURLSession] <onProcessStateChanged> unswizzling urlsession...");
}

std::shared_ptr<plat::Object> TVKCaptureURLSessionService::hookSessionDelegate(
    const std::shared_ptr<plat::Object>& delegate, const std::shared_ptr<TVKCaptureURLSessionPipeline>& pipeline) {
  // A session made without a delegate gets a TVKURLSessionDelegate bound to `pipeline`.
  if (!delegate) return TVKURLSessionDelegate::delegateWithHandler(pipeline);
  // Already one of ours, which reports by itself; hooking it too would report every callback
  // twice.
  if (delegate->GetClass()->IsSubclassOf(TVKURLSessionDelegate::StaticClass())) return delegate;
  // Each capture lambda reads the slot on every callback instead of keeping `pipeline`, so one
  // hooked class follows later installs.
  HookDelegateCallback<plat::URLSessionDataTask, Data>(
      delegate, plat::kURLSessionDidReceiveData,
      [](URLSession* session, const DataTaskPtr& task, const Data& data) {
        if (auto p = currentPipeline()) p->onDataTaskDidReceiveData(session, task.get(), data);
      });
  HookDelegateCallback<URLSessionTask, std::optional<NetError>>(
      delegate, plat::kURLSessionDidCompleteWithError,
      [](URLSession* session, const TaskPtr& task, const std::optional<NetError>& error) {
        if (auto p = currentPipeline()) p->onTaskDidCompleteWithError(session, task, error);
      });
  HookDelegateCallback<URLSessionTask, MetricsPtr>(
      delegate, plat::kURLSessionDidFinishCollectingMetrics,
      [](URLSession* session, const TaskPtr& task, const MetricsPtr& metrics) {
        if (auto p = currentPipeline()) p->onTaskDidFinishCollectingMetrics(session, task, metrics.get());
      });
  HookDelegateCallback<plat::URLSessionDownloadTask, URL>(
      delegate, plat::kURLSessionDidFinishDownloadingToURL,
      [](URLSession* session, const DownloadTaskPtr& task, const URL&) {
        if (auto p = currentPipeline()) p->onDownloadTaskDidFinishDownloadingToURL(session, task.get());
      });
  return delegate;
}
