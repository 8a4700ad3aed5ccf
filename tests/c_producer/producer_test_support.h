// Shared aids of the producer tests: a small Protocol Buffers decoder for
// log groups, a scripted HTTP hook, fake wall and monotonic clocks and a
// capture of the producer's console lines.
#ifndef TARVO_TESTS_C_PRODUCER_PRODUCER_TEST_SUPPORT_H
#define TARVO_TESTS_C_PRODUCER_PRODUCER_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/foundation/no_destructor.h"
#include "tests/support/log_capture.h"
#include "c_producer/src/log_api.h"
#include "c_producer/src/log_builder.h"
#include "c_producer/src/log_clock.h"
#include "c_producer/src/log_define.h"

namespace producer_test {

// A log group builder that is destroyed with its owner.
struct BuilderDeleter {
  void operator()(log_group_builder *b) const { log_group_destroy(b); }
};
using Builder = std::unique_ptr<log_group_builder, BuilderDeleter>;

// ---- decoder ---------------------------------------------------------------

struct DecodedLog {
  uint64_t time = 0;
  int time_bytes = 0;
  std::vector<std::pair<std::string, std::string>> contents;
};

struct DecodedGroup {
  std::vector<DecodedLog> logs;
  std::optional<std::string> topic;
  std::optional<std::string> source;
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<int> field_order;  // field numbers as they appear
};

class Reader {
 public:
  Reader(const unsigned char *p, size_t n) : p_(p), end_(p + n) {}
  bool done() const { return p_ == end_; }
  bool Varint(uint64_t *v, int *len = nullptr) {
    uint64_t out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      unsigned char b = *p_++;
      out |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        *v = out;
        if (len) *len = i + 1;
        return true;
      }
    }
    return false;
  }
  bool Bytes(std::string *out) {
    uint64_t n;
    if (!Varint(&n) || n > static_cast<uint64_t>(end_ - p_)) return false;
    out->assign(reinterpret_cast<const char *>(p_), n);
    p_ += n;
    return true;
  }

 private:
  const unsigned char *p_;
  const unsigned char *end_;
};

inline bool DecodePair(const std::string &msg, std::pair<std::string, std::string> *out) {
  Reader r(reinterpret_cast<const unsigned char *>(msg.data()), msg.size());
  while (!r.done()) {
    uint64_t tag;
    if (!r.Varint(&tag)) return false;
    std::string v;
    if (tag == 0x0A) {
      if (!r.Bytes(&out->first)) return false;
    } else if (tag == 0x12) {
      if (!r.Bytes(&out->second)) return false;
    } else {
      return false;
    }
  }
  return true;
}

inline bool DecodeLog(const std::string &msg, DecodedLog *out) {
  Reader r(reinterpret_cast<const unsigned char *>(msg.data()), msg.size());
  while (!r.done()) {
    uint64_t tag;
    if (!r.Varint(&tag)) return false;
    if (tag == 0x08) {
      if (!r.Varint(&out->time, &out->time_bytes)) return false;
    } else if (tag == 0x12) {
      std::string c;
      std::pair<std::string, std::string> kv;
      if (!r.Bytes(&c) || !DecodePair(c, &kv)) return false;
      out->contents.push_back(kv);
    } else {
      return false;
    }
  }
  return true;
}

inline bool DecodeGroup(const std::string &bytes, DecodedGroup *out) {
  Reader r(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
  while (!r.done()) {
    uint64_t tag;
    if (!r.Varint(&tag)) return false;
    std::string v;
    if (!r.Bytes(&v)) return false;  // every LogGroup field is length-delimited
    out->field_order.push_back(static_cast<int>(tag >> 3));
    if (tag == 0x0A) {
      DecodedLog log;
      if (!DecodeLog(v, &log)) return false;
      out->logs.push_back(log);
    } else if (tag == 0x1A) {
      out->topic = v;
    } else if (tag == 0x22) {
      out->source = v;
    } else if (tag == 0x32) {
      std::pair<std::string, std::string> kv;
      if (!DecodePair(v, &kv)) return false;
      out->tags.push_back(kv);
    } else {
      return false;
    }
  }
  return true;
}

// Raw bytes of an upload body: the LZ4 block decompressed, or as it is.
inline std::optional<std::string> Decompress(const std::string &body, size_t raw_len) {
  std::string raw(raw_len, '\0');
  int n = LZ4_decompress_safe(body.data(), raw.data(), static_cast<int>(body.size()),
                              static_cast<int>(raw_len));
  if (n < 0 || static_cast<size_t>(n) != raw_len) return std::nullopt;
  return raw;
}

inline std::string BufBytes(const lz4_log_buf *buf) {
  return std::string(reinterpret_cast<const char *>(buf->data), buf->length);
}

// ---- scripted HTTP hook ----------------------------------------------------

struct ScriptedAnswer {
  int32_t status = 200;
  const char *message = "";     // null: the hook leaves the string null
  const char *request_id = "req-1";
};

struct RecordedPost {
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  int64_t steady_ms = 0;  // real monotonic time of the call
};

// The log group of one recorded post: its body decompressed with the raw
// size from the last header ("x-log-bodyrawsize"), then decoded.
inline DecodedGroup DecodePost(const RecordedPost &post) {
  DecodedGroup g;
  size_t raw_len = std::stoul(post.headers.back().substr(strlen("x-log-bodyrawsize:")));
  auto raw = Decompress(post.body, raw_len);
  EXPECT_TRUE(raw.has_value());
  EXPECT_TRUE(DecodeGroup(raw.value_or(""), &g));
  return g;
}

// The process-wide scripted transport. Answers the scripted statuses in
// order, then the fallback answer for ever.
class Transport {
 public:
  static Transport &Get() {
    static plat::NoDestructor<Transport> t;
    return *t;
  }
  void Install() {
    Reset();
    log_set_http_post_func(&Transport::Post);
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    script_.clear();
    posts_.clear();
    fallback_ = ScriptedAnswer{};
    on_post_ = nullptr;
  }
  void Script(std::vector<ScriptedAnswer> answers, ScriptedAnswer fallback = ScriptedAnswer{}) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.assign(answers.begin(), answers.end());
    fallback_ = fallback;
  }
  // Called (outside the lock) after each post with the number of posts.
  void OnPost(void (*f)(size_t)) {
    std::lock_guard<std::mutex> lock(mu_);
    on_post_ = f;
  }
  std::vector<RecordedPost> Posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_.size();
  }
  // Waits (real time, bounded) until at least n posts arrived.
  bool WaitFor(size_t n, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return posts_.size() >= n; });
  }

 private:
  static char *Dup(const char *s) {
    if (s == nullptr) return nullptr;
    return strdup(s);
  }
  static int32_t Post(const char *url, char **headers, int32_t count, const void *data,
                      size_t len, log_http_response *response) {
    Transport &t = Get();
    ScriptedAnswer a;
    void (*hook)(size_t) = nullptr;
    size_t n;
    {
      std::lock_guard<std::mutex> lock(t.mu_);
      RecordedPost p;
      p.url = url ? url : "";
      for (int32_t i = 0; i < count; ++i) p.headers.emplace_back(headers[i]);
      p.body.assign(static_cast<const char *>(data), len);
      p.steady_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
      t.posts_.push_back(std::move(p));
      if (!t.script_.empty()) {
        a = t.script_.front();
        t.script_.pop_front();
      } else {
        a = t.fallback_;
      }
      hook = t.on_post_;
      n = t.posts_.size();
      t.cv_.notify_all();
    }
    response->statusCode = a.status;
    response->errorMessage = Dup(a.message);
    response->requestID = Dup(a.request_id);
    if (hook) hook(n);
    return a.status;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ScriptedAnswer> script_;
  ScriptedAnswer fallback_;
  std::vector<RecordedPost> posts_;
  void (*on_post_)(size_t) = nullptr;
};

// ---- fake clocks -----------------------------------------------------------

inline std::atomic<uint32_t> &FakeWall() {
  static std::atomic<uint32_t> t{1700000000};
  return t;
}
inline uint32_t FakeWallNow() { return FakeWall().load(); }

inline std::atomic<int64_t> &FakeSteady() {
  static std::atomic<int64_t> t{1000000};
  return t;
}
inline int64_t FakeSteadyNow() { return FakeSteady().load(); }

// Installs both fake clocks for the scope.
class ScopedFakeClocks {
 public:
  explicit ScopedFakeClocks(uint32_t wall = 1700000000, int64_t steady_ms = 1000000) {
    FakeWall().store(wall);
    FakeSteady().store(steady_ms);
    log_set_get_time_unix_func(&FakeWallNow);
    obx::SetSteadyClockForTesting(&FakeSteadyNow);
  }
  ~ScopedFakeClocks() {
    log_set_get_time_unix_func(nullptr);
    obx::SetSteadyClockForTesting(nullptr);
  }
  void AdvanceSteadyMs(int64_t ms) { FakeSteady().fetch_add(ms); }
  void AdvanceWall(int64_t s) { FakeWall().fetch_add(static_cast<uint32_t>(s)); }
};

// ---- the send-done callback -------------------------------------------------

// The result code of every send-done callback of a producer made with
// OnDone as its callback and the object as its user data.
struct Results {
  std::mutex mu;
  std::vector<int> codes;
  static void OnDone(const char *, log_producer_result result, size_t, size_t, const char *,
                     const char *, const unsigned char *, void *user) {
    auto *self = static_cast<Results *>(user);
    std::lock_guard<std::mutex> lock(self->mu);
    self->codes.push_back(result);
  }
  std::vector<int> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return codes;
  }
  int Count(int code) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(std::count(codes.begin(), codes.end(), code));
  }
};

// The fake clocks' start in the suites: Tue, 14 Nov 2023 22:13:20 GMT.
inline constexpr uint32_t kT0 = 1700000000;

}  // namespace producer_test

#endif  // TARVO_TESTS_C_PRODUCER_PRODUCER_TEST_SUPPORT_H
