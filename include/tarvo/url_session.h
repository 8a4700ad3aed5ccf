// URL loading for the host: sessions with their configuration, requests and
// responses, data, upload and download tasks, session delegates and task
// metrics (tarvo/platform/net/url_session.h), and the older delegate-based
// URL connection (tarvo/platform/net/url_connection.h). HTTP/1.1 and HTTP/2
// over TLS, always verified (extra trusted CA files and host mappings for a
// development server: tarvo/url_loading.h). Namespace tarvo::plat; the
// classes are classes of the object runtime (tarvo/runtime.h).
//
//   using namespace tarvo::plat;
//   auto session = URLSession::sessionWithConfiguration(
//       URLSessionConfiguration::defaultSessionConfiguration());
//   URLRequest request(*URL::URLWithString("https://api.example.com/catalog"));
//   session->dataTaskWithRequest(request, [](const std::optional<Data>& data,
//                                            const std::optional<HTTPURLResponse>& response,
//                                            const std::optional<NetError>& error) {
//     // exactly one of response (with data) and error is set
//   })->resume();
//
// What the agent does with them: once started, with its network capture on
// (collector "network" of the remote configuration, on by default), every
// task and every connection a host makes here becomes one "resource" event
// when it ends: URL, method, status (or the error's description), durations
// from the task's metrics and sizes. When a tracing rule of the remote
// configuration matches the request's host, the agent adds the rule's trace
// headers ("traceparent" and "tracestate" for W3C, "sw8") to the task's
// request before it is sent, and the event carries the same trace id.
// Requests of the agent itself (its uploads and configuration pulls) are
// not reported.
//
// Outcomes and errors: a task ends exactly once, with a response (any HTTP
// status; redirects are not followed, a 3xx is the answer) or with a
// NetError of domain "URLErrorDomain" whose code is one URL-loading hosts
// know (net_error.h: -999 cancelled, -1001 timed out, -1003 cannot find
// host, -1004 cannot connect, -1200 TLS failure, -1202 certificate not
// trusted, -1103 answer larger than the request's limit, ...). `description`
// is a stable sentence for the code, `detail` the transport's own text.
// Nothing throws.
//
// Threads and ownership: every method may be called from any thread.
// Sessions, tasks and connections are shared objects (std::shared_ptr).
// Each session has one transfer thread; completion handlers and delegate
// callbacks run on the session's delegate queue (an Executor: a function
// that runs what it is given, e.g. on a DispatchQueue of
// tarvo/dispatch_queue.h), or on the transfer thread when none is given.
// A session's delegate and a task's handler are kept until the task ends.
// Dropping the last reference to a session (or invalidateAndCancel())
// cancels its unfinished tasks, whose handlers still get the cancelled
// error. A connection keeps itself and its delegate alive until it has
// finished, failed or been cancelled; its delegate is called on a transfer
// thread the connections share.
#pragma once

#include "tarvo/platform/net/url_connection.h"
#include "tarvo/platform/net/url_session.h"
