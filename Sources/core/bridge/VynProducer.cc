#include "core/bridge/VynProducer.h"

#include <charconv>
#include <cinttypes>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/net/net_error.h"
#include "Platform/net/url.h"
#include "Platform/net/url_session_configuration.h"
#include "core/event/TVKClock.h"
#include "core/utils/TVKLogger.h"

namespace {

// The upload client's log lines go to the process log sink, without the
// newline the client ends them with.
void ForwardProducerLogLine(int level, const char* line, void* /*user*/) {
  std::string_view text(line != nullptr ? line : "");
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  plat::LogLevel sink_level = plat::LogLevel::kVerbose;
  if (level <= OBX_LOG_ERROR) {
    sink_level = plat::LogLevel::kError;
  } else if (level == OBX_LOG_WARN) {
    sink_level = plat::LogLevel::kWarn;
  } else if (level == OBX_LOG_INFO) {
    sink_level = plat::LogLevel::kInfo;
  } else if (level == OBX_LOG_DEBUG) {
    sink_level = plat::LogLevel::kDebug;
  }
  plat::Log(sink_level, std::string(text));
}

void InstallHooks() {
  log_set_http_post_func(os_http_post);
  obx_log_set_sink(ForwardProducerLogLine, nullptr);
}

// Installs the hooks when the library image is loaded, before the host calls
// anything (the platform's class "load" time), so even the first line of the
// upload client reaches the process log sink.
struct HookInstaller {
  HookInstaller() { InstallHooks(); }
};
const HookInstaller g_hook_installer;

// Test seams. Never destroyed, so static destruction cannot race a sender
// thread still posting.
struct TestSeams {
  plat::Mutex mu;
  VynProducer::SendFunction send GUARDED_BY(mu);
  std::function<void(VynProducer&)> on_created GUARDED_BY(mu);
};
TestSeams& Seams() {
  static plat::NoDestructor<TestSeams> seams;
  return *seams;
}

// Destroys the upload clients of bridges that are gone. Destroying a client
// drains it for up to its configured bounds and then joins its flusher and
// sender (a sender may be inside an upload of up to kVynUploadExchangeLimit
// seconds), so it never runs on the thread that dropped the bridge, which
// may be the host's main thread. One worker thread, started by the first
// retirement, destroys the clients in the order they were retired; it lives
// as long as the process.
class Retirement {
 public:
  void Retire(log_producer* producer) {
    plat::MutexLock lock(mu_);
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { Work(); });
      } catch (const std::system_error&) {
        // Without a worker the client keeps running until the process ends.
        TVKLogger::error("[Producer] <dealloc> cannot start the retirement thread");
        return;
      }
    }
    pending_.push_back(producer);
    changed_.notify_all();
  }

  bool WaitUntilIdle(double seconds) {
    plat::MutexLock lock(mu_);
    return changed_.wait_for(lock.native(), std::chrono::duration<double>(seconds), [this] {
      mu_.AssertHeld();
      return pending_.empty() && !busy_;
    });
  }

 private:
  void Work() {
    plat::MutexLock lock(mu_);
    for (;;) {
      changed_.wait(lock.native(), [this] {
        mu_.AssertHeld();
        return !pending_.empty();
      });
      log_producer* producer = pending_.front();
      pending_.pop_front();
      busy_ = true;
      lock.Unlock();
      destroy_log_producer(producer);
      lock.Lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  plat::Mutex mu_;
  std::condition_variable changed_;                 // pending_ or busy_ changed
  std::deque<log_producer*> pending_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;               // a destroy is running
  std::thread worker_ GUARDED_BY(mu_);              // never joined
};
Retirement& Retired() {
  static plat::NoDestructor<Retirement> retirement;
  return *retirement;
}

// The one upload session, made on first use and kept for the process (its
// transfer thread outlives static destruction safely).
plat::URLSession& SharedSession() {
  static plat::NoDestructor<std::shared_ptr<plat::URLSession>> holder([] {
    plat::URLSessionConfiguration config = plat::URLSessionConfiguration::ephemeralSessionConfiguration();
    config.timeoutIntervalForRequest = kVynUploadRequestTimeout;
    config.connectTimeout = kVynUploadConnectTimeout;
    config.timeoutIntervalForResource = kVynUploadExchangeLimit;
    return plat::URLSession::sessionWithConfiguration(config);
  }());
  return **holder;
}

// A zero-filled buffer of kVynHttpResultBufferSize bytes holding at most
// 255 bytes of `text`, always terminated. Null when memory is exhausted.
char* ResultBuffer(std::string_view text) {
  char* buffer = static_cast<char*>(std::calloc(1, kVynHttpResultBufferSize));
  if (buffer == nullptr) return nullptr;
  size_t n = text.size() < kVynHttpResultBufferSize - 1 ? text.size() : kVynHttpResultBufferSize - 1;
  if (n > 0) std::memcpy(buffer, text.data(), n);
  return buffer;
}

void SetResultText(char* buffer, std::string_view text) {
  if (buffer == nullptr) return;
  std::memset(buffer, 0, kVynHttpResultBufferSize);
  size_t n = text.size() < kVynHttpResultBufferSize - 1 ? text.size() : kVynHttpResultBufferSize - 1;
  if (n > 0) std::memcpy(buffer, text.data(), n);
}

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool IsUtf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

// Keys and values of one log, as the upload client takes them: pointers
// and byte lengths. Texts are not copied (the client copies them into the
// group while adding, and the event outlives the add); numbers are
// formatted into storage the pairs own. A log of up to kInlinePairs pairs
// and kInlineNumbers numbers is built on the stack, without allocation.
class LogPairs {
 public:
  // `capacity`: the most pairs that will be added.
  explicit LogPairs(size_t capacity) : capacity_(capacity) {
    if (capacity > kInlinePairs) {
      heap_keys_.resize(capacity);
      heap_values_.resize(capacity);
      heap_key_lens_.resize(capacity);
      heap_value_lens_.resize(capacity);
      keys_ = heap_keys_.data();
      values_ = heap_values_.data();
      key_lens_ = heap_key_lens_.data();
      value_lens_ = heap_value_lens_.data();
    }
  }
  LogPairs(const LogPairs&) = delete;
  LogPairs& operator=(const LogPairs&) = delete;

  // False when a text is too long for the client.
  bool Add(std::string_view key, std::string_view value) {
    if (key.size() > static_cast<size_t>(INT32_MAX) || value.size() > static_cast<size_t>(INT32_MAX)) return false;
    if (count_ == capacity_) return false;  // more pairs than announced: a caller fault
    keys_[count_] = const_cast<char*>(key.data());
    values_[count_] = const_cast<char*>(value.data());
    key_lens_[count_] = static_cast<int32_t>(key.size());
    value_lens_[count_] = static_cast<int32_t>(value.size());
    ++count_;
    return true;
  }
  bool AddInteger(std::string_view key, int64_t number) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, number);
    return AddFormatted(key, std::string_view(digits, static_cast<size_t>(res.ptr - digits)));
  }
  bool AddFormatted(std::string_view key, std::string_view text) {
    if (numbers_ < kInlineNumbers && text.size() <= kNumberSize) {
      char* slot = number_text_[numbers_++];
      std::memcpy(slot, text.data(), text.size());
      return Add(key, std::string_view(slot, text.size()));
    }
    formatted_.emplace_back(text);  // a deque: earlier texts never move
    return Add(key, formatted_.back());
  }
  log_producer_result Send(log_producer_client* client) {
    if (count_ > static_cast<size_t>(INT32_MAX)) return LOG_PRODUCER_INVALID;
    uint32_t now = static_cast<uint32_t>(static_cast<int64_t>(TVKClock::date().timeIntervalSince1970()));
    return log_producer_client_add_log_with_len_time_int32(client, now, static_cast<int32_t>(count_), keys_,
                                                           key_lens_, values_, value_lens_, 0);
  }

 private:
  static constexpr size_t kInlinePairs = 64;
  static constexpr size_t kInlineNumbers = 8;
  static constexpr size_t kNumberSize = 32;

  size_t capacity_;
  size_t count_ = 0;
  char* inline_keys_[kInlinePairs];
  char* inline_values_[kInlinePairs];
  int32_t inline_key_lens_[kInlinePairs];
  int32_t inline_value_lens_[kInlinePairs];
  char** keys_ = inline_keys_;
  char** values_ = inline_values_;
  int32_t* key_lens_ = inline_key_lens_;
  int32_t* value_lens_ = inline_value_lens_;
  std::vector<char*> heap_keys_, heap_values_;
  std::vector<int32_t> heap_key_lens_, heap_value_lens_;
  char number_text_[kInlineNumbers][kNumberSize];
  size_t numbers_ = 0;
  std::deque<std::string> formatted_;
};

}  // namespace

// ---- VynProducer ----

std::shared_ptr<VynProducer> VynProducer::producer(const std::string& address) {
  return std::make_shared<VynProducer>(address);
}

VynProducerFactory VynProducer::factory() {
  return [](const std::string& address) -> std::shared_ptr<VynProducerProtocol> { return producer(address); };
}

VynProducer::VynProducer(const std::string& address) {
  config_ = create_log_producer_config();
  if (config_ == nullptr) {
    TVKLogger::error("[Producer] <initWithAddress> cannot create the producer config");
    return;
  }
  log_producer_config_set_source(config_, "iOS");
  log_producer_config_set_isRum(config_, "rum");
  log_producer_config_set_packet_timeout(config_, 3000);
  log_producer_config_set_packet_log_count(config_, 1024);
  log_producer_config_set_packet_log_bytes(config_, 1024 * 1024);
  log_producer_config_set_send_thread_count(config_, 1);
  log_producer_config_set_drop_unauthorized_log(config_, 0);
  log_producer_config_set_drop_delay_log(config_, 0);
  log_producer_config_set_endpoint(config_, address.c_str());

  producer_ = create_log_producer(config_, nullptr, nullptr);
  if (producer_ == nullptr) {
    // The configuration stays ours when no producer was made.
    destroy_log_producer_config(config_);
    config_ = nullptr;
    TVKLogger::error("[Producer] <initWithAddress> cannot create the log producer");
    return;
  }
  client_ = get_log_producer_client(producer_);

  std::function<void(VynProducer&)> observer;
  {
    plat::MutexLock lock(Seams().mu);
    observer = Seams().on_created;
  }
  if (observer) observer(*this);
}

VynProducer::~VynProducer() {
  if (producer_ != nullptr) Retired().Retire(producer_);
}

bool VynProducer::addEvent(const VynExportedEvent& event) {
  if (client_ == nullptr) return false;
  LogPairs pairs(event.size());
  bool ok = true;
  event.forEach([&](std::string_view key, const VynExportedEvent::Field& field) {
    if (!ok) return;
    ok = field.number ? pairs.AddInteger(key, *field.number) : pairs.Add(key, field.text);
  });
  if (!ok) {
    TVKLogger::error("[Producer] <addEvent> cannot convert the event");
    return false;
  }
  const log_producer_result result = pairs.Send(client_);
  if (result == LOG_PRODUCER_OK) return true;
  NoteDrop(result);
  return false;
}

void VynProducer::NoteDrop(int result) {
  const uint64_t dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t now = plat::GetClock().MonotonicNanos();
  int64_t last = last_warning_nanos_.load(std::memory_order_relaxed);
  if (last >= 0 && static_cast<double>(now - last) < kVynDropWarningInterval * 1e9) return;
  // One thread wins the warning of this interval.
  if (!last_warning_nanos_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const uint64_t before = dropped_warned_.exchange(dropped, std::memory_order_relaxed);
  TVKLogger::warn("[Producer] <addEvent> the upload client refused %llu event(s) since the last warning (last result %d), %llu in all",
                  static_cast<unsigned long long>(dropped > before ? dropped - before : 1), result,
                  static_cast<unsigned long long>(dropped));
}

bool VynProducer::addEvent(const plat::Value& event) {
  if (client_ == nullptr || !event.is_object()) return false;
  // A copy, so the caller may change its dictionary while the log is built.
  const plat::Value::Object entries = event.object();
  LogPairs pairs(entries.size());
  for (const auto& [key, value] : entries) {
    bool ok = true;
    switch (value.type()) {
      case plat::Value::Type::kString:
        ok = pairs.Add(key, value.str());
        break;
      case plat::Value::Type::kInt:
        ok = pairs.AddInteger(key, value.AsInt());
        break;
      case plat::Value::Type::kDouble:
        ok = pairs.AddFormatted(key, plat::FormatDouble(value.AsDouble()));
        break;
      case plat::Value::Type::kBool:
        ok = pairs.Add(key, value.AsBool() ? "1" : "0");
        break;
      default:
        break;  // not a string or number: left out
    }
    if (!ok) {
      TVKLogger::error("[Producer] <addEvent> cannot convert the event");
      return false;
    }
  }
  const log_producer_result result = pairs.Send(client_);
  if (result == LOG_PRODUCER_OK) return true;
  NoteDrop(result);
  return false;
}

char* VynProducer::convertToChar(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

plat::URLSessionSyncResult VynProducer::sendSynchronousRequest(const plat::URLRequest& request) {
  SendFunction send;
  {
    plat::MutexLock lock(Seams().mu);
    send = Seams().send;
  }
  if (send) return send(request);
  return SharedSession().SendSynchronous(request, kVynUploadExchangeLimit);
}

void VynProducer::SetSendFunctionForTesting(SendFunction send) {
  plat::MutexLock lock(Seams().mu);
  Seams().send = std::move(send);
}

bool VynProducer::WaitForRetiredClientsForTesting(double seconds) { return Retired().WaitUntilIdle(seconds); }

void VynProducer::SetCreatedObserverForTesting(std::function<void(VynProducer&)> observer) {
  plat::MutexLock lock(Seams().mu);
  Seams().on_created = std::move(observer);
}

// ---- The HTTP hook ----

int32_t VynStatusForTransportError(long code) {
  if (code == plat::kURLErrorUserCancelledAuthentication) return 401;
  if (code == plat::kURLErrorBadServerResponse) return 500;
  return -1;
}

extern "C" int32_t os_http_post(const char* url, char** header_array, int32_t header_count, const void* data,
                                size_t data_len, log_http_response* response) {
  if (response == nullptr) return 400;
  response->requestID = ResultBuffer("");
  response->errorMessage = ResultBuffer("");

  if (url == nullptr || url[0] == '\0' || data == nullptr || data_len == 0 ||
      data_len > static_cast<size_t>(INT64_MAX) || header_array == nullptr || header_count <= 0) {
    response->statusCode = 400;
    SetResultText(response->errorMessage, "request is incorrect");
    return 400;
  }

  std::optional<plat::URL> parsed = plat::URL::URLWithString(url);
  std::optional<plat::HTTPURLResponse> http_response;
  std::optional<plat::NetError> error;
  std::string body;
  if (!parsed) {
    error = plat::NetError::Make(plat::kURLErrorBadURL, "the upload address is not a URL");
  } else {
    plat::URLRequest request(*parsed);
    request.setHTTPMethod("POST");
    request.setTimeoutInterval(kVynUploadRequestTimeout);
    request.setMaximumResponseBodyLength(kVynUploadAnswerLimit);
    for (int32_t i = 0; i < header_count; ++i) {
      const char* header = header_array[i];
      if (header == nullptr) continue;
      std::string_view text(header);
      size_t colon = text.find(':');
      // A colon that is neither the first nor the last character.
      if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) continue;
      request.addValue(text.substr(colon + 1), text.substr(0, colon));
    }
    request.setHTTPBody(plat::Data(static_cast<const char*>(data), data_len));
    plat::URLSessionSyncResult result = VynProducer::sendSynchronousRequest(request);
    http_response = std::move(result.response);
    error = std::move(result.error);
    if (result.data) body = std::move(*result.data);
  }

  if (http_response) {
    int32_t status = http_response->statusCode();
    response->statusCode = status;
    SetResultText(response->requestID, http_response->valueForHTTPHeaderField("x-log-requestid").value_or(""));
    if (status == 200) {
      TVKLogger::info("[Producer] <os_http_post> upload success. data len: %ld", static_cast<long>(data_len));
    } else {
      std::string text = IsUtf8(body) ? body : std::string();
      SetResultText(response->errorMessage, text);
      TVKLogger::info("[Producer] <os_http_post> upload error. code: %d, response: %s", status, text.c_str());
    }
    return status;
  }

  response->statusCode = -1;
  if (!error) return -1;
  std::string message = error->ToString();
  SetResultText(response->errorMessage, message);
  if (!error->detail.empty()) {
    TVKLogger::info("[Producer] <os_http_post> upload data error: %s (%s)", message.c_str(), error->detail.c_str());
  } else {
    TVKLogger::info("[Producer] <os_http_post> upload data error: %s", message.c_str());
  }
  return VynStatusForTransportError(error->code);
}

void VynProducerEnsureLoaded() { InstallHooks(); }

void VynProducerForwardLogLines() { obx_log_set_sink(ForwardProducerLogLine, nullptr); }
