// A scripted stand-in for the native configuration client's HTTP function:
// answers come from a script (status and body), every request is recorded,
// and a gate can hold calls until the test lets them through. Also records
// the client's changed callbacks and log lines.
//
// Thread safety: all state is guarded by one mutex; the HTTP function and
// the callback run on the client's pull thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/foundation/no_destructor.h"
#include "core/config/vyn_config.h"
#include "tests/support/wait_until.h"

struct FakeConfigTransport {
  struct Request {
    std::string url;
    std::string body;
  };
  struct Change {
    int changed;
    int count;
    std::vector<std::string> entries;  // "type@version:content"
    std::string opaque;                // "<null>" when none
  };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, std::string>> script;
  // An answer without entries (field 1 empty).
  std::pair<int, std::string> fallback{200, std::string("\x0a\x00", 2)};
  std::vector<Request> requests;
  std::vector<Change> changes;
  std::vector<std::string> log;
  bool gate_closed = false;
  size_t released = 0;  // calls let through a closed gate

  static FakeConfigTransport& Get() {
    static plat::NoDestructor<FakeConfigTransport> t;
    return *t;
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    script.clear();
    fallback = {200, std::string("\x0a\x00", 2)};
    requests.clear();
    changes.clear();
    log.clear();
    gate_closed = false;
    released = 0;
  }

  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu);
    script.emplace_back(status, std::move(body));
  }

  // Waits (at most 10 s) until `pred` holds under the lock.
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return tarvo_test::WaitUntil(lock, cv, pred, std::chrono::seconds(10));
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    ++released;
    cv.notify_all();
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mu);
    gate_closed = false;
    cv.notify_all();
  }
  size_t RequestCount() {
    std::lock_guard<std::mutex> lock(mu);
    return requests.size();
  }
  size_t ChangeCount() {
    std::lock_guard<std::mutex> lock(mu);
    return changes.size();
  }
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& l : log) {
      if (l == line) return true;
    }
    return false;
  }

  static void Http(const char* url, void*, int, const uint8_t* body, size_t body_length,
                   vyn_config_http_response* response) {
    FakeConfigTransport& t = Get();
    std::unique_lock<std::mutex> lock(t.mu);
    t.requests.push_back({url, std::string(reinterpret_cast<const char*>(body), body_length)});
    size_t index = t.requests.size();
    t.cv.notify_all();
    t.cv.wait(lock, [&] { return !t.gate_closed || t.released >= index; });
    std::pair<int, std::string> answer = t.fallback;
    if (!t.script.empty()) {
      answer = t.script.front();
      t.script.pop_front();
    }
    response->status = answer.first;
    if (!answer.second.empty()) {
      response->body = static_cast<uint8_t*>(malloc(answer.second.size()));
      memcpy(response->body, answer.second.data(), answer.second.size());
      response->body_length = answer.second.size();
    }
  }

  static void Changed(int changed, int count, vyn_config_package_s* package, void*) {
    Change c{changed, count, {}, package->opaque ? package->opaque : "<null>"};
    for (int i = 0; i < package->count; ++i) {
      const vyn_config_s& e = package->configs[i];
      c.entries.push_back(std::string(e.type) + "@" + std::to_string(e.version) + ":" +
                          (e.content ? e.content : "<null>"));
    }
    FakeConfigTransport& t = Get();
    std::lock_guard<std::mutex> lock(t.mu);
    t.changes.push_back(std::move(c));
    t.cv.notify_all();
  }

  static void Logger(int, const char* format, va_list args, void*) {
    char line[2048];
    vsnprintf(line, sizeof line, format, args);
    FakeConfigTransport& t = Get();
    std::lock_guard<std::mutex> lock(t.mu);
    t.log.emplace_back(line);
    t.cv.notify_all();
  }
};
