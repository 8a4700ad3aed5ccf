// The public interface of the Tarvo RUM agent.
//
// A host starts the agent once, on its main thread (the thread that runs the
// main run loop, tarvo/main_run_loop.h), with the collector endpoint, a
// workspace and a service id:
//
//   TarvoRUMSDK::start("collector.example.com", "my-workspace", "my-service");
//
// From then on the agent records events and uploads them in the background.
// Every operation answers instead of throwing; refusals are one log line.
//
// Thread safety: start() must run on the main thread; every other method may
// be called from any thread. Strings are copied; the caller keeps its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarvo/export.h"
#include "tarvo/value.h"
#include "tarvo/version.h"

class TARVO_EXPORT TarvoRUMSDK {
 public:
  using OptionalString = std::optional<std::string>;

  // Sets the one threshold of the agent's log lines (every logger of the
  // agent, its upload client, configuration client, performance monitor and
  // platform layer): all lines for true; info, warnings and errors for
  // false. Until it is called, warnings and errors only, so a run where all
  // is well logs nothing. Any thread, any time.
  static void setDebuggable(bool debuggable);
  // Sends every log line of the agent and its platform layer to `sink`
  // instead of standard error (an empty function restores standard error).
  // `level` is 1 error, 2 warning, 3 info, 4 debug, 5 verbose; `line` reads
  // "[TarvoRUM] [WARN   ] [module] message", with no trailing newline. A
  // failure that repeats (a collector that is down) is logged once a minute
  // with the count of the lines held back. The sink may be called from any
  // thread, never under a lock of the agent, and briefly even after it was
  // replaced, so it should own what it uses. Nothing is ever written to
  // standard output.
  static void setLogSink(std::function<void(int level, const std::string& line)> sink);

  // Starts the agent; answers whether it is running afterwards.
  //
  // With crash or stall capture enabled (the default configuration), start
  // installs the crash reporter, which changes two things in the host's
  // process. It takes other threads' stacks with the real-time signal
  // SIGRTMIN+7 (a thread that blocks it is reported without its stack;
  // poll(), nanosleep() and the like may answer EINTR when it arrives). And
  // it wraps thread creation, so that every thread gets an alternate signal
  // stack and a stack overflow is still reported: it points the
  // pthread_create relocations (GOT entries) of every object loaded in the
  // process, and of objects it sees loaded later, at its own entry, which
  // maps the new thread's alternate stack at its start and unmaps it at its
  // end. Threads made through a pthread_create found with dlsym() are not
  // wrapped. The library exports no pthread_create (nor any other C library
  // name); with libtarvo_alloc_hook.so preloaded, that library's
  // pthread_create does the same for every thread.
  static bool start(const OptionalString& endpoint, const OptionalString& workspace, const OptionalString& serviceId);
  static bool isSDKActive();
  // Stops a started agent for good (it cannot be started again in this
  // process). Answers false, and changes nothing, when the agent is not
  // running: before a successful start, or when already stopped.
  static bool stop();
  static bool isStarted();

  // Custom reports. `info` is an object or an array (or null).
  static void setCustomEvent(const OptionalString& name, const OptionalString& type, const OptionalString& group,
                             const OptionalString& snapshots, double value, const plat::Value& info);
  static void setCustomLog(const OptionalString& content, const OptionalString& name, const OptionalString& type,
                           const OptionalString& snapshots, const OptionalString& level, const plat::Value& info);
  static void setCustomMetric(const OptionalString& name, int32_t value, const OptionalString& snapshots);
  // A custom exception: name, cause and the host's error dump (nothing is
  // recorded for an empty dump). It is written at once and reported as an
  // "exception" event at the next start of the agent's crash capture.
  static void reportCustomException(const OptionalString& name, const OptionalString& causeBy,
                                    const OptionalString& errorDump);
  // Relays of a cross-platform host layer: an exception of that layer
  // ("flutter"), and a custom exception as reportCustomException.
  static void flutterReportException(const OptionalString& name, const OptionalString& causeBy,
                                     const OptionalString& errorDump);
  static void flutterReportCustomException(const OptionalString& name, const OptionalString& causeBy,
                                           const OptionalString& errorDump);

  // Reports of a cross-platform host layer. A page view: `enter` true when
  // the page is entered, false when it is left (the same `viewId`);
  // `loadTime` in milliseconds; `method` is not recorded.
  static void flutterReportView(const OptionalString& viewId, int64_t loadTime, bool enter,
                                const OptionalString& name, const OptionalString& method);
  // A user action: `type` names the event; a missing `info` is recorded as
  // empty, a missing type or name records nothing.
  static void flutterReportAction(const OptionalString& type, const OptionalString& name,
                                  const OptionalString& info);
  // A request a cross-platform host layer measured itself, recorded as a
  // "resource" event: times in milliseconds, `errorCode` the HTTP status or
  // -1 for a failure. `requestHeaders` is an object of texts (its
  // "traceparent", "tracestate" and "sw8" entries link the event to the
  // request's trace); `responseHeaders` is not recorded.
  static void flutterReportResource(const OptionalString& url, const OptionalString& method, int64_t connectTime,
                                    int64_t responseTime, const OptionalString& type, int64_t responseDataSize,
                                    int64_t errorCode, const OptionalString& errorMessage,
                                    const plat::Value& requestHeaders, const plat::Value& responseHeaders);

  // Extra information merged into events (objects; null is ignored).
  static void addExtraInfo(const plat::Value& info);
  static void setExtraInfo(const plat::Value& info);
  static void addUserExtraInfo(const plat::Value& info);
  static void setUserExtraInfo(const plat::Value& info);

  static void setUserName(const OptionalString& userName);
  static void setUserId(const OptionalString& userId);
  // Only before start().
  static void setDeviceId(const OptionalString& deviceId);
  static std::string deviceId();
  static void setEnvironment(const OptionalString& environment);
  static void setAppName(const OptionalString& appName);
  static void setAppVersion(const OptionalString& appVersion);
  static void setChannel(const OptionalString& channel);

  // The tracing rules of the current configuration; an empty object before
  // start.
  static plat::Value getNetworkTraceConfig();
};
