// Sessions of the platform's own loaders: the web view's document loads and
// its pages' requests. On the mobile platform a web view loads in a process
// of its own, which the application's replacements of URL-session methods
// never see; these sessions are made, and their tasks made and resumed,
// without the runtime's method tables, and their tasks send no end notice,
// so no replaced constructor, factory, delegate callback or task method runs
// for them. Otherwise they are URL sessions like any other: the same
// transfer engine, TLS verification and host mappings.
//
// Thread safety: as URLSession (url_session.h).
#pragma once

#include <memory>

#include "Platform/net/url_session.h"

namespace plat::net {

// A session without delegate whose completions go to `delegate_queue`.
std::shared_ptr<URLSession> MakePlatformSession(const URLSessionConfiguration& config, Executor delegate_queue);
// Makes a data task on `session` (made by MakePlatformSession) and resumes
// it; `handler` runs on the session's delegate queue.
std::shared_ptr<URLSessionDataTask> StartPlatformDataTask(URLSession& session, const URLRequest& request,
                                                          DataTaskCompletionHandler handler);

}  // namespace plat::net
