#include "core/bridge/VynProducer.h"

#include <bit>
#include <charconv>
#include <cinttypes>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/foundation/clock.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/utf8.h"
#include "Platform/net/net_error.h"
#include "Platform/net/url.h"
#include "Platform/net/url_session_configuration.h"
#include "c_producer/src/log_producer_runs.h"
#include "c_producer/src/log_webtracking.h"

#include <lz4.h>
#include "core/event/TVKClock.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/VynDeliveryWatch.h"
#include "core/utils/TVKLogger.h"

namespace {

void InstallHooks() { log_set_http_post_func(os_http_post); }

// Installs the hook when the library image is loaded, before the host calls
// anything (the platform's class "load" time).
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
// may be the host's main thread. One serial queue, made by the first
// retirement, destroys the clients in the order they were retired; it lives
// as long as the process. Retiring only submits to it, so a client dropped
// from one of the queue's own destroys (or any other callback) never waits.
class Retirement {
 public:
  void Retire(log_producer* producer) {
    const std::shared_ptr<plat::DispatchQueue> queue = Queue();
    if (queue == nullptr) {
      // Without its queue the client keeps running until the process ends.
      TVKLogger::error("[Producer] <dealloc> cannot start the retirement thread");
      return;
    }
    retired_.fetch_add(1);
    queue->Async([this, producer] {
      destroy_log_producer(producer);
      destroyed_.fetch_add(1);
    });
  }

  // Real time, whatever clock a test installed.
  bool WaitUntilIdle(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    for (;;) {
      if (destroyed_.load() == retired_.load()) return true;
      // The queue runs its blocks in order: once this marker has run, every
      // client retired before it is destroyed. A client retired meanwhile
      // (by one of those destroys) takes another turn of the loop.
      auto reached = std::make_shared<std::promise<void>>();
      std::future<void> done = reached->get_future();
      Queue()->Async([reached] { reached->set_value(); });
      if (done.wait_until(deadline) != std::future_status::ready) return false;
    }
  }

 private:
  // Null when its thread could not be started (tried again next time).
  std::shared_ptr<plat::DispatchQueue> Queue() {
    plat::MutexLock lock(mu_);
    if (queue_ == nullptr) {
      try {
        queue_ = plat::CreateSerialQueue("com.tarvo.rum.producer-retirement", plat::QoS::kUtility);
      } catch (const std::system_error&) {
        return nullptr;
      }
    }
    return queue_;
  }

  std::atomic<uint64_t> retired_{0};    // clients handed to the queue
  std::atomic<uint64_t> destroyed_{0};  // clients the queue has destroyed
  plat::Mutex mu_;
  std::shared_ptr<plat::DispatchQueue> queue_ GUARDED_BY(mu_);  // never released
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

// Whether `text` is all ASCII (so well-formed UTF-8): most keys and values
// are, and are told so here without a call.
inline bool IsAscii(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  const auto load = [p](size_t at, auto word) {
    std::memcpy(&word, p + at, sizeof word);
    return static_cast<uint64_t>(word);
  };
  uint64_t high = 0;
  if (n >= 8) {
    size_t at = 0;
    for (; at + 8 <= n; at += 8) high |= load(at, uint64_t{});
    if (at < n) high |= load(n - 8, uint64_t{});  // the rest, overlapping
  } else if (n >= 4) {
    high = load(0, uint32_t{}) | load(n - 4, uint32_t{});
  } else if (n > 0) {
    high = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) |
           static_cast<unsigned char>(p[n - 1]);
  }
  return (high & 0x8080808080808080ULL) == 0;
}

// `number` in decimal, in this thread's storage until the next call. Events
// of one millisecond share their timestamp: the last number's digits are
// kept.
std::string_view DecimalText(int64_t number) {
  struct Last {
    int64_t number = 0;
    char digits[24] = {'0'};
    size_t size = 1;
  };
  thread_local Last last;
  if (number != last.number) {
    auto res = std::to_chars(last.digits, last.digits + sizeof last.digits, number);
    last.size = static_cast<size_t>(res.ptr - last.digits);
    last.number = number;
  }
  return std::string_view(last.digits, last.size);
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

  // False when a text is too long for the client. A text that is not
  // well-formed UTF-8 goes in repaired (plat::RepairUtf8): every field on
  // the wire is UTF-8.
  bool Add(std::string_view key, std::string_view value) {
    // The usual pair, all ASCII, without a call.
    if (!IsAscii(key) || !IsAscii(value)) return AddChecked(key, value);
    return Append(key, value);
  }
  // A number in decimal (ASCII): only the key is checked.
  bool AddInteger(std::string_view key, int64_t number) { return AddFormatted(key, DecimalText(number)); }
  // `text`: a number's text (ASCII, as plat::FormatDouble and
  // std::to_chars write them), kept here until the log was added. Only the
  // key is checked.
  bool AddFormatted(std::string_view key, std::string_view text) {
    std::string_view kept;
    if (numbers_ < kInlineNumbers && text.size() <= kNumberSize) {
      char* slot = number_text_[numbers_++];
      std::memcpy(slot, text.data(), text.size());
      kept = std::string_view(slot, text.size());
    } else {
      // A deque: earlier texts never move. Made on first use only (an
      // empty deque allocates already, and most logs have no long number).
      if (!formatted_) formatted_.emplace();
      kept = formatted_->emplace_back(text);
    }
    if (!IsAscii(key)) return AddChecked(key, kept);
    return Append(key, kept);
  }
  // Add() of a pair with a byte from 0x80 on: checked, repaired when it
  // is not well-formed.
  [[gnu::noinline]] bool AddChecked(std::string_view key, std::string_view value) {
    if (!plat::IsValidUtf8(key)) key = Repaired(key);
    if (!plat::IsValidUtf8(value)) value = Repaired(value);
    return Append(key, value);
  }
  bool Append(std::string_view key, std::string_view value) {
    if (key.size() > static_cast<size_t>(INT32_MAX) || value.size() > static_cast<size_t>(INT32_MAX)) return false;
    if (count_ == capacity_) return false;  // more pairs than announced: a caller fault
    keys_[count_] = const_cast<char*>(key.data());
    values_[count_] = const_cast<char*>(value.data());
    key_lens_[count_] = static_cast<int32_t>(key.size());
    value_lens_[count_] = static_cast<int32_t>(value.size());
    ++count_;
    return true;
  }
  // Kept here until the log was added (a deque: earlier texts never move).
  std::string_view Repaired(std::string_view text) {
    if (!repaired_) repaired_.emplace();
    repaired_->push_back(plat::RepairUtf8(text));
    return repaired_->back();
  }
  // With `flush` the log closes its group: it goes out at once.
  log_producer_result Send(log_producer_client* client, int flush = 0) {
    if (count_ > static_cast<size_t>(INT32_MAX)) return LOG_PRODUCER_INVALID;
    return log_producer_client_add_log_with_len_time_int32(client, LogTime(), static_cast<int32_t>(count_), keys_,
                                                           key_lens_, values_, value_lens_, flush);
  }
  // The log's time: now, in whole seconds.
  static uint32_t LogTime() {
    return static_cast<uint32_t>(static_cast<int64_t>(TVKClock::date().timeIntervalSince1970()));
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
  std::optional<std::deque<std::string>> formatted_;
  std::optional<std::deque<std::string>> repaired_;
};

// The most bytes a pair takes whose lengths take one byte each (the
// common pair, which obx::EncodeLogPair writes itself).
constexpr size_t kShortPairMax = 0x7F + 2;

// Storage for the event's own pairs laid out as the upload client stores
// them (Content entries, log_builder.h): a run the client copies as it is,
// so each pair is measured and written once, by the bridge, instead of being
// handed over by pointer and length for the client to measure and encode.
// On the stack for all but long logs. The bridge writes through a cursor
// of its own (a local, so the compiler keeps it in a register while the
// bytes go out).
class PairBuffer {
 public:
  PairBuffer() = default;
  PairBuffer(const PairBuffer&) = delete;
  PairBuffer& operator=(const PairBuffer&) = delete;

  char* begin() { return data_; }
  char* end() { return data_ + capacity_; }
  // Room for `n` more bytes after the bytes before `at`: the new position of
  // `at`, or null when they would pass the most a group holds or memory runs
  // out (the client would refuse the log).
  [[gnu::noinline]] char* Grow(char* at, uint64_t n) {
    const size_t used = static_cast<size_t>(at - data_);
    const uint64_t need = static_cast<uint64_t>(used) + n;
    if (need > LOG_MAX_GROUP_BYTES) return nullptr;
    uint64_t capacity = static_cast<uint64_t>(capacity_) * 2;
    if (capacity < need) capacity = need;
    if (capacity > LOG_MAX_GROUP_BYTES) capacity = LOG_MAX_GROUP_BYTES;
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[static_cast<size_t>(capacity)]);
    if (bigger == nullptr) return nullptr;
    std::memcpy(bigger.get(), data_, used);
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = static_cast<size_t>(capacity);
    return data_ + used;
  }
  // The bytes before `at` as one encoded run.
  log_pair_run Run(const char* at) const {
    return log_pair_run{data_, static_cast<size_t>(at - data_), 0, nullptr, nullptr, nullptr, nullptr};
  }

 private:
  static constexpr size_t kInline = 2048;
  static_assert(kInline >= kShortPairMax, "a short pair fits the room on the stack");
  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
  char* data_ = inline_;
  size_t capacity_ = kInline;
};

// A pair with a byte from 0x80 on, as LogPairs::AddChecked takes it: each
// text checked (the key unless `key_checked`), repaired when it is not
// well-formed.
struct CheckedPair {
  [[gnu::noinline]] CheckedPair(std::string_view k, std::string_view v, bool key_checked, bool value_checked)
      : key(k), value(v) {
    if (!key_checked && !plat::IsValidUtf8(key)) key = key_store = plat::RepairUtf8(key);
    if (!value_checked && !plat::IsValidUtf8(value)) value = value_store = plat::RepairUtf8(value);
  }
  std::string_view key, value;
  std::string key_store, value_store;
};

// The entries of a list every log of a snapshot repeats (the resource, or
// the hub's shared common attributes), encoded once as a log's Content
// entries with the start of each, so a log copies the runs of entries it
// does not leave out instead of encoding them pair by pair. Each thread
// keeps one per kind, made again when the snapshot changes; not usable when
// a text is too long for the client (the log then goes pair by pair, which
// reports it).
struct EncodedList {
  const void* source = nullptr;       // what this was made from
  std::shared_ptr<const void> keep;   // keeps `source` alive: its address stays this list's
  std::string bytes;
  std::vector<uint32_t> starts;  // entry i: bytes [starts[i], starts[i + 1])
  bool usable = false;
};

// Makes the list of `count` entries; entry(i) answers entry i's key and text
// (texts that are not well-formed UTF-8 are encoded repaired).
template <typename Entry>
void EncodeList(EncodedList& list, std::shared_ptr<const void> source, size_t count, Entry raw_entry) {
  list = EncodedList{};
  list.source = source.get();
  list.keep = std::move(source);
  std::deque<std::string> repaired;  // made once per snapshot, seldom used
  std::vector<std::pair<std::string_view, std::string_view>> fields(count);
  for (size_t i = 0; i < count; ++i) {
    auto [key, text] = raw_entry(i);
    if (!plat::IsValidUtf8(key)) key = repaired.emplace_back(plat::RepairUtf8(key));
    if (!plat::IsValidUtf8(text)) text = repaired.emplace_back(plat::RepairUtf8(text));
    fields[i] = {key, text};
  }
  auto entry = [&fields](size_t i) { return fields[i]; };
  uint64_t size = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto [key, text] = entry(i);
    if (key.size() > static_cast<size_t>(INT32_MAX) || text.size() > static_cast<size_t>(INT32_MAX)) return;
    size += log_encoded_pair_size(key.size(), text.size());
    if (size > UINT32_MAX) return;
  }
  list.bytes.resize(static_cast<size_t>(size));
  list.starts.reserve(count + 1);
  char* const begin = list.bytes.data();
  char* p = begin;
  for (size_t i = 0; i < count; ++i) {
    list.starts.push_back(static_cast<uint32_t>(p - begin));
    const auto [key, text] = entry(i);
    p = log_encode_pair(p, key.data(), key.size(), text.data(), text.size());
  }
  list.starts.push_back(static_cast<uint32_t>(p - begin));
  list.usable = true;
}

// This thread's encoded resource snapshot, made again when the snapshot changed.
const EncodedList& EncodedResource(const std::shared_ptr<const VynResource::Attributes>& resource) {
  thread_local EncodedList list;
  if (list.source != resource.get() || !list.keep) {
    const VynResource::Attributes& r = *resource;
    EncodeList(list, resource, r.size(), [&r](size_t i) {
      return std::pair<std::string_view, std::string_view>(r[i].first, r[i].second);
    });
  }
  return list;
}

// This thread's encoded shared entries, made again when they changed.
const EncodedList& EncodedShared(const std::shared_ptr<const std::vector<VynExportedEvent::Entry>>& shared) {
  thread_local EncodedList list;
  if (list.source != shared.get() || !list.keep) {
    const std::vector<VynExportedEvent::Entry>& sh = *shared;
    // A numeric entry as its decimal text, as a log pair has it.
    std::vector<std::string> numbers(sh.size());
    for (size_t i = 0; i < sh.size(); ++i) {
      if (sh[i].number) numbers[i] = std::to_string(*sh[i].number);
    }
    EncodeList(list, shared, sh.size(), [&](size_t i) {
      return std::pair<std::string_view, std::string_view>(
          sh[i].key.view(), sh[i].number ? std::string_view(numbers[i]) : sh[i].text.view());
    });
  }
  return list;
}

// The runs of one log, on the stack for all but very fragmented ones.
class LogRuns {
 public:
  [[gnu::always_inline]] void Add(const log_pair_run& run) {
    if (count_ < kInline) {
      inline_[count_++] = run;
      return;
    }
    if (count_ == kInline) spill_.assign(inline_, inline_ + kInline);
    spill_.push_back(run);
    ++count_;
  }
  // Entries [from, to) of `list`, when there are any.
  [[gnu::always_inline]] void AddEncoded(const EncodedList& list, size_t from, size_t to) {
    if (from >= to) return;
    const uint32_t begin = list.starts[from];
    Add(log_pair_run{list.bytes.data() + begin, list.starts[to] - begin, 0, nullptr, nullptr, nullptr, nullptr});
  }
  // The entries of `list` for which hidden(i) is false, in order.
  template <typename Hidden>
  void AddVisible(const EncodedList& list, Hidden hidden) {
    const size_t n = list.starts.size() - 1;
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!hidden(i)) continue;
      AddEncoded(list, from, i);
      from = i + 1;
    }
    AddEncoded(list, from, n);
  }
  // The entries of `list` (at most 64) whose bit in `hidden` is clear, in
  // order: one run per stretch between hidden entries.
  void AddUnmasked(const EncodedList& list, uint64_t hidden) {
    const size_t n = list.starts.size() - 1;
    size_t from = 0;
    for (; hidden != 0; hidden &= hidden - 1) {
      const size_t i = static_cast<size_t>(__builtin_ctzll(hidden));
      if (i >= n) break;
      AddEncoded(list, from, i);
      from = i + 1;
    }
    AddEncoded(list, from, n);
  }
  const log_pair_run* data() const { return count_ <= kInline ? inline_ : spill_.data(); }
  size_t size() const { return count_; }

 private:
  static constexpr size_t kInline = 16;
  log_pair_run inline_[kInline];
  std::vector<log_pair_run> spill_;
  size_t count_ = 0;
};

// Whether the n bytes at p are all ASCII: IsAscii for a run of any
// length, four words a turn.
inline bool IsAsciiRun(const char* p, size_t n) {
  if (n < 32) return IsAscii(std::string_view(p, n));
  typedef uint64_t Words __attribute__((vector_size(16)));
  Words high = {0, 0};
  const auto take = [&high](const char* at) {
    Words a, b;
    std::memcpy(&a, at, sizeof a);
    std::memcpy(&b, at + 16, sizeof b);
    high |= a | b;
  };
  const char* const last = p + n - 32;
  for (; p < last; p += 32) take(p);
  take(last);  // the rest, overlapping
  return ((high[0] | high[1]) & 0x8080808080808080ULL) == 0;
}

// How laying out an event's own pairs ended.
enum class OwnFault {
  kNone,
  kTooLong,  // a text is too long for the client
  kRefused,  // more than a group holds, or no memory: the client would refuse the log
};

// Lays out one pair (one the short way does not take: long, or past the
// room) at `at`, growing `own` when needed: the position after it, or null
// with `fault` set.
[[gnu::noinline]] char* PutPair(PairBuffer& own, char* at, std::string_view key, std::string_view value,
                                OwnFault& fault) {
  const uint64_t n = obx::LogPairSize(key.size(), value.size());
  if (n > static_cast<uint64_t>(own.end() - at)) {
    // The buffer never holds more than a group, so a text too long for
    // the client always comes here.
    static_assert(LOG_MAX_GROUP_BYTES <= static_cast<uint64_t>(INT32_MAX));
    if (key.size() > static_cast<size_t>(INT32_MAX) || value.size() > static_cast<size_t>(INT32_MAX)) {
      fault = OwnFault::kTooLong;
      return nullptr;
    }
    at = own.Grow(at, n);
    if (at == nullptr) {
      fault = OwnFault::kRefused;
      return nullptr;
    }
  }
  return obx::EncodeLogPair(at, key.data(), key.size(), value.data(), value.size());
}

// The event's own pairs from the entry `entry` stands at on, laid out from
// `at` on with each text checked on its own: a constant key
// (VynText::Static) is well-formed, so only its value is checked; a
// number's decimal text is ASCII; a text that is not well-formed UTF-8
// goes in repaired. `end`: the end of the last pair.
OwnFault LayOutChecked(VynExportedEvent::OwnCursor entry, PairBuffer& own, char* at, char*& end) {
  OwnFault fault = OwnFault::kNone;
  for (bool more = true; more; more = entry.next()) {
    const VynText& key_text = entry.key();
    const std::string_view key = key_text.view();
    const bool key_checked = key_text.isStatic();
    const std::optional<int64_t>& number = entry.number();
    const bool is_number = number.has_value();
    const std::string_view value = is_number ? DecimalText(*number) : entry.text().view();
    if ((!key_checked && !IsAscii(key)) || (!is_number && !IsAscii(value))) {
      const CheckedPair checked(key, value, key_checked, is_number);
      at = PutPair(own, at, checked.key, checked.value, fault);
    } else {
      at = PutPair(own, at, key, value, fault);
    }
    if (at == nullptr) return fault;
  }
  end = at;
  return OwnFault::kNone;
}

// Whether `text` goes in as it is wherever it is checked: all ASCII, or
// well-formed UTF-8.
bool StandsAsItIs(std::string_view text) { return IsAscii(text) || plat::IsValidUtf8(text); }

// How many pairs lie in [p, pair), both at the start of one: each a Content
// entry (its tag, its length as a varint, that many bytes).
size_t PairsBetween(const char* p, const char* pair) {
  const auto* at = reinterpret_cast<const unsigned char*>(p);
  const auto* const stop = reinterpret_cast<const unsigned char*>(pair);
  size_t count = 0;
  while (at < stop) {
    ++at;  // the tag
    uint32_t size = 0;
    if (!read_length_from_pb(&at, stop, &size)) break;
    at += size;
    ++count;
  }
  return count;
}

// LayOutChecked from the pair laid out at `pair` on (pairs laid out before
// it stay).
[[gnu::noinline]] OwnFault LayOutCheckedFrom(const VynExportedEvent& event, PairBuffer& own, char* pair,
                                             char*& end) {
  // The entry of the pair at `pair`.
  VynExportedEvent::OwnCursor entry = event.ownCursor();
  entry.next();
  for (size_t n = PairsBetween(own.begin(), pair); n > 0; --n) entry.next();
  return LayOutChecked(entry, own, pair, end);
}

// The first byte from 0x80 on in [p, end), or end.
const char* FirstNonAscii(const char* p, const char* end) {
  for (; end - p >= 32 && IsAsciiRun(p, 32); p += 32) {
  }
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    w &= 0x8080808080808080ULL;
    if (w == 0) continue;
    if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(w) / 8;
    break;
  }
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return p;
  }
  return end;
}

// The pairs of `event` laid out the short way in [from, to) of `own`, some
// with a byte from 0x80 on: they stand as they are when every such text is
// well-formed UTF-8 (the checks of LayOutChecked would leave it alone;
// those of a key or value that is not are not known here, so LayOutChecked
// makes the rest). Only the pairs that hold such a byte are looked at.
// Answers true when they stand; false when the event's pairs from the first
// that may not were laid out again by LayOutChecked to the last (`fault`
// and `end` as it answers).
[[gnu::noinline]] bool CheckLaidOut(const VynExportedEvent& event, PairBuffer& own, char* from, char* to,
                                    OwnFault& fault, char*& end) {
  // A short pair at p: 0x12, its length, 0x0A, the key's, the key, 0x12,
  // the value's, the value.
  const auto length = [](const char* p, size_t at) { return static_cast<size_t>(static_cast<unsigned char>(p[at])); };
  const auto pair_end = [&length](char* p) { return p + 2 + length(p, 1); };
  char* p = from;
  for (const char* high = FirstNonAscii(p, to); high != to; high = FirstNonAscii(p, to)) {
    while (pair_end(p) <= high) p = pair_end(p);
    const size_t key_size = length(p, 3);
    const std::string_view key(p + 4, key_size);
    const std::string_view value(p + 6 + key_size, length(p, 5 + key_size));
    if (!StandsAsItIs(key) || !StandsAsItIs(value)) {
      fault = LayOutCheckedFrom(event, own, p, end);
      return false;
    }
    p = pair_end(p);
  }
  return true;
}

// The event's own pairs laid out in `own` from its start as the client
// encodes them (`end`: the end of the last), the same bytes as
// LayOutChecked makes of them. Most texts are ASCII, and a short pair's
// encoding (its lengths below 0x80, the tags 0x12 and 0x0A) is all ASCII
// exactly when its key and value are: the pairs are laid out unchecked and
// the bytes written scanned once, and only when a byte from 0x80 on turns
// up are the pairs checked (CheckLaidOut). A pair the short way does not
// take (long, or past the room) has the bytes before it scanned first and
// its texts checked on their own. A fault is the one LayOutChecked meets,
// at the same pair.
[[gnu::noinline]] OwnFault LayOutOwn(const VynExportedEvent& event, PairBuffer& own, char*& end) {
  char* at = own.begin();
  // While `at` is at most `last`, a short pair fits.
  const char* last = own.end() - kShortPairMax;
  char* unscanned = at;
  OwnFault fault = OwnFault::kNone;
  // A plain loop: a callback per entry would read the write position back
  // from its captures after every byte it writes.
  for (VynExportedEvent::OwnCursor entry = event.ownCursor(); entry.next();) {
    const std::string_view key = entry.key().view();
    const std::optional<int64_t>& number = entry.number();
    const std::string_view value = number ? DecimalText(*number) : entry.text().view();
    const uint64_t body = static_cast<uint64_t>(key.size()) + value.size() + 4;
    if (__builtin_expect(body < 0x80 && at <= last, 1)) {
      at = obx::EncodeLogPair(at, key.data(), key.size(), value.data(), value.size());
      continue;
    }
    if (!IsAsciiRun(unscanned, static_cast<size_t>(at - unscanned)) &&
        !CheckLaidOut(event, own, unscanned, at, fault, end)) {
      return fault;
    }
    // A text too long fails in PutPair, unread.
    const bool too_long = key.size() > static_cast<size_t>(INT32_MAX) || value.size() > static_cast<size_t>(INT32_MAX);
    if (!too_long && ((!entry.key().isStatic() && !StandsAsItIs(key)) || (!number && !StandsAsItIs(value)))) {
      return LayOutCheckedFrom(event, own, at, end);
    }
    at = PutPair(own, at, key, value, fault);
    if (at == nullptr) return fault;
    last = own.end() - kShortPairMax;
    unscanned = at;
  }
  if (!IsAsciiRun(unscanned, static_cast<size_t>(at - unscanned)) &&
      !CheckLaidOut(event, own, unscanned, at, fault, end)) {
    return fault;
  }
  end = at;
  return OwnFault::kNone;
}

// Set while this thread is inside an add (a log sink that records an event
// may come back in): the inner add then leaves this thread's encoded lists
// alone, since the outer one copies from them.
thread_local bool t_in_runs_add = false;

}  // namespace

// ---- VynProducer ----

namespace {

// The upload client's word on each group it sent or gave up: the groups
// that hold watched events tell the delivery watch their outcome. Called on
// the sender thread for every attempt; only the final answers count (taken,
// or dropped after the retries, or left unsent at destroy).
void OnGroupSent(const char*, log_producer_result result, size_t log_bytes, size_t compressed_bytes, const char*,
                 const char*, const unsigned char* data, void*) {
  VynDeliveryWatch& watch = VynDeliveryWatch::shared();
  if (data == nullptr || !watch.waitingForGroups()) return;
  const bool accepted = result == LOG_PRODUCER_OK;
  if (!accepted && result != LOG_PRODUCER_DROP_ERROR && result != LOG_PRODUCER_SEND_EXIT_BUFFERED) return;
  if (compressed_bytes == log_bytes) {
    watch.groupFinished(accepted, std::string_view(reinterpret_cast<const char*>(data), log_bytes));
    return;
  }
  if (log_bytes > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) || compressed_bytes > static_cast<size_t>(INT_MAX)) return;
  std::string raw(log_bytes, '\0');
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(data), raw.data(), static_cast<int>(compressed_bytes),
                                    static_cast<int>(log_bytes));
  if (n < 0) return;
  raw.resize(static_cast<size_t>(n));
  watch.groupFinished(accepted, raw);
}

}  // namespace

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

  producer_ = create_log_producer(config_, &OnGroupSent, nullptr);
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
  // A watched event goes out at once, in a group closed right after it, and
  // the watch learns whether the client took it.
  if (VynDeliveryWatch& watch = VynDeliveryWatch::shared(); watch.watching()) {
    const TVKOptionalString id = event.text(kTVKEventId);
    if (id && watch.isWatched(*id)) {
      const bool taken = AddPairByPair(event, /*flush=*/1);
      watch.added(*id, taken);
      return taken;
    }
  }
  if (t_in_runs_add) return AddPairByPair(event);
  // The resource and the shared entries are the same on every log of a
  // snapshot: copied as encoded runs; only the event's own entries are
  // encoded here. The log is the one AddPairByPair makes.
  const EncodedList& resource = EncodedResource(event.resource());
  const EncodedList* shared = event.shared() ? &EncodedShared(event.shared()) : nullptr;
  if (!resource.usable || (shared != nullptr && !shared->usable)) return AddPairByPair(event);
  PairBuffer own;
  char* at = own.begin();
  const OwnFault fault = LayOutOwn(event, own, at);
  if (fault == OwnFault::kTooLong) {
    TVKLogger::error("[Producer] <addEvent> cannot convert the event");
    return false;
  }
  if (fault == OwnFault::kRefused) {
    NoteDrop(LOG_PRODUCER_DROP_ERROR);
    return false;
  }
  LogRuns runs;
  if (event.resourceWhole()) {
    runs.AddEncoded(resource, 0, resource.starts.size() - 1);
  } else {
    runs.AddVisible(resource, [&event](size_t i) { return event.resourceHidden(i); });
  }
  if (at != own.begin()) runs.Add(own.Run(at));
  if (shared != nullptr) {
    runs.AddUnmasked(*shared, event.sharedHidden());
  }
  t_in_runs_add = true;
  const log_producer_result result =
      log_producer_client_add_log_runs(client_, LogPairs::LogTime(), runs.data(), runs.size(), 0);
  t_in_runs_add = false;
  if (result == LOG_PRODUCER_OK) return true;
  NoteDrop(result);
  return false;
}

bool VynProducer::AddPairByPair(const VynExportedEvent& event, int flush) {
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
  const log_producer_result result = pairs.Send(client_, flush);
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
      std::string text = plat::IsValidUtf8(body) ? body : std::string();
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

