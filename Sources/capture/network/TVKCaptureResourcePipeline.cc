#include "capture/network/TVKCaptureResourcePipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/process_info.h"
#include "capture/base/TVKIdentityMap.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/config/TVKTracingConfig.h"
#include "core/config/TVKVynConfig.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/TVKTextMapPropagator.h"
#include "core/event/VynEvent.h"
#include "core/event/VynEventBuilder.h"
#include "core/options/TVKOptions.h"
#include "core/session/TVKSampler.h"
#include "core/utils/NSData+TVK.h"
#include "core/utils/NSDictionary+TVK.h"
#include "core/utils/NSNumber+TVK.h"
#include "core/utils/NSString+TVK.h"
#include "core/utils/TVKLogger.h"

// What capture keeps for an object whose request it follows (a task, a
// connection, or an object standing for a send): the record, the open event
// and the pipeline that started it (held weakly).
struct TVKResourceMark {
  const plat::Object* object = nullptr;  // identity only, never dereferenced
  // Set once the record, the event and the owner are filled in. Until then
  // the mark only holds its object's place in the table: lookups pass it
  // over as if it were not there.
  std::atomic<bool> ready{false};
  TVKResourceModel model;
  // Whether metrics came for the request: the phases they told stay in the
  // record until the event is completed, and go onto it with the outcome.
  bool metrics_told = false;
  std::shared_ptr<VynEvent> event;
  std::weak_ptr<TVKCaptureResourcePipeline> owner;
};

namespace {

struct SharedSlot {
  plat::Mutex mu;
  std::weak_ptr<TVKCaptureResourcePipeline> pipeline GUARDED_BY(mu);
};
SharedSlot& Shared() {
  static plat::NoDestructor<SharedSlot> slot;
  return *slot;
}

// The attributes a request's event can get: six at the start, two for the
// trace, seven from the metrics, three for the outcome, two more for a
// connection (request headers and response headers add their own).
constexpr size_t kResourceEventAttributes = 20;

// The marks of every request in flight, process-wide, found by the object's
// identity in constant time. A finished mark is kept for the next request
// with its buffers (one per thread without a lock, the others on a shared
// free list), so a request in steady state allocates nothing here. A marked
// object is kept alive by its pipeline's in-flight list, so its address is
// not reused while the mark exists.
//
// A request takes the table's lock three times: to claim its object's
// place (which also takes a mark to reuse), for its metrics, and to take
// its mark back at the end.
class MarkTable {
 public:
  // The mark of `object` once it is ready; null when there is none.
  std::shared_ptr<TVKResourceMark> Find(const plat::Object* object) {
    plat::MutexLock lock(mu_);
    std::shared_ptr<TVKResourceMark>* mark = live_.find(object);
    return mark && (*mark)->ready.load(std::memory_order_acquire) ? *mark : nullptr;
  }
  // Claims `object`'s place with a mark that is not ready yet, for the
  // caller to fill in and then Publish() or Abandon(). Null (and nothing
  // claimed) when `object` has a mark already, ready or not.
  std::shared_ptr<TVKResourceMark> Claim(const plat::Object* object) {
    std::shared_ptr<TVKResourceMark>& spare = Spare();
    {
      plat::MutexLock lock(mu_);
      if (live_.find(object) != nullptr) return nullptr;
      std::shared_ptr<TVKResourceMark> mark = std::move(spare);
      if (!mark && !free_.empty()) {
        mark = std::move(free_.back());
        free_.pop_back();
      }
      if (mark) {
        mark->object = object;
        live_.insert(object, mark);
        return mark;
      }
    }
    // Nothing to reuse: a new mark, made outside the lock.
    auto mark = std::make_shared<TVKResourceMark>();
    mark->object = object;
    plat::MutexLock lock(mu_);
    if (!live_.insert(object, mark)) return nullptr;
    return mark;
  }
  // Makes a claimed mark, filled in, visible to the lookups.
  static void Publish(TVKResourceMark& mark) { mark.ready.store(true, std::memory_order_release); }
  // Gives up a claimed mark that was never published.
  void Abandon(std::shared_ptr<TVKResourceMark> mark) {
    {
      std::shared_ptr<TVKResourceMark> claimed;  // released after the lock
      plat::MutexLock lock(mu_);
      std::shared_ptr<TVKResourceMark>* found = live_.find(mark->object);
      if (found != nullptr && *found == mark) live_.erase(mark->object, &claimed);
    }
    Recycle(std::move(mark));
  }
  // Removes and answers the ready mark of `object` (null when there is
  // none) when `pipeline` is to complete it: it started it, or the one that
  // did is gone. When another pipeline that still lives started it (a task
  // started before a newer service was installed completes where it
  // started), the mark stays and that pipeline is put in `*other`.
  std::shared_ptr<TVKResourceMark> TakeFor(const plat::Object* object, const TVKCaptureResourcePipeline* pipeline,
                                        std::shared_ptr<TVKCaptureResourcePipeline>* other) {
    std::shared_ptr<TVKResourceMark> mark;
    plat::MutexLock lock(mu_);
    std::shared_ptr<TVKResourceMark>* found = live_.find(object);
    if (found == nullptr || !(*found)->ready.load(std::memory_order_acquire)) return nullptr;
    if (std::shared_ptr<TVKCaptureResourcePipeline> owner = (*found)->owner.lock(); owner && owner.get() != pipeline) {
      *other = std::move(owner);
      return nullptr;
    }
    live_.erase(object, &mark);
    return mark;
  }
  // Gives back a mark that TakeFor() answered or that Abandon() dropped.
  // Its event is released here, outside the lock; the calling thread keeps
  // it for its next claim when it keeps none yet (no lock), else it goes to
  // the free list.
  void Recycle(std::shared_ptr<TVKResourceMark> mark) {
    // A mark someone still reads is left to them (not reused, not touched).
    if (!mark || mark.use_count() != 1) return;
    mark->event.reset();
    mark->owner.reset();
    mark->metrics_told = false;
    mark->object = nullptr;
    mark->ready.store(false, std::memory_order_relaxed);
    std::shared_ptr<TVKResourceMark>& spare = Spare();
    if (!spare) {
      spare = std::move(mark);
      return;
    }
    plat::MutexLock lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(mark));
  }

 private:
  // The mark the calling thread gave back last and has not claimed again.
  static std::shared_ptr<TVKResourceMark>& Spare() {
    thread_local std::shared_ptr<TVKResourceMark> spare;
    return spare;
  }
  // Enough for a burst of concurrent requests; more are freed.
  static constexpr size_t kMaxFree = 64;
  plat::Mutex mu_;
  TVKIdentityMap<std::shared_ptr<TVKResourceMark>> live_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<TVKResourceMark>> free_ GUARDED_BY(mu_);
};
MarkTable& Marks() {
  static plat::NoDestructor<MarkTable> table;
  return *table;
}

// Stores values under the constant keys[j] as VynEvent::setAttribute()
// would, one after the other (an existing key's value is replaced in place,
// a new key appended, kept by address), but finds the keys present in one
// pass over the attributes. For the attributes one step of a request sets,
// under one lock of the event: distinct keys, at most kMaxPut of them, put
// in their order. A value is made where it is stored: an appended integer
// or text is built in its entry, not built aside and moved in.
//
// An attribute is compared with the keys only when its length and last
// byte fall on a bit of a 64-bit mask of the keys': most attributes an event
// has are not among the keys of the step, and are passed over with one test.
constexpr size_t kMaxPut = 10;
uint64_t KeyBit(std::string_view key) {
  const unsigned last = key.empty() ? 0U : static_cast<unsigned char>(key.back());
  return uint64_t{1} << ((key.size() + last) & 63U);
}
// The keys of one step and their mask, made once (the key texts live in
// another unit, so their lengths are not known here at compile time).
class StepKeys {
 public:
  StepKeys(std::initializer_list<std::string_view> keys) : StepKeys(std::span(keys.begin(), keys.size())) {}
  explicit StepKeys(std::span<const std::string_view> keys) : size_(std::min(keys.size(), kMaxPut)) {
    std::copy_n(keys.begin(), size_, keys_.begin());
    for (size_t j = 0; j < size_; ++j) mask_ |= KeyBit(keys_[j]);
  }
  // The first `n` keys (all of them at most). Their mask stays the whole
  // table's: a wider mask only lets more attributes on to the comparison.
  std::span<const std::string_view> first(size_t n) const { return {keys_.data(), std::min(n, size_)}; }
  uint64_t mask() const { return mask_; }

 private:
  std::array<std::string_view, kMaxPut> keys_{};
  size_t size_;
  uint64_t mask_ = 0;
};
class ConstantPuts {
 public:
  // The first `n` keys of `step` (all of them by default).
  ConstantPuts(VynAttributes& attributes, const StepKeys& step, size_t n = kMaxPut)
      : attributes_(attributes), keys_(step.first(n)) {
    const size_t count = keys_.size();
    const uint64_t mask = step.mask();
    at_.fill(kAbsent);
    size_t missing = count;
    for (size_t i = 0; i < attributes.size() && missing > 0; ++i) {
      const std::string_view key = attributes.keyAt(i);
      if ((mask & KeyBit(key)) == 0) continue;
      for (size_t j = 0; j < count; ++j) {
        if (at_[j] == kAbsent && key == keys_[j]) {
          at_[j] = i;
          --missing;
          break;
        }
      }
    }
  }
  void Int(size_t j, int32_t value) {
    if (at_[j] != kAbsent) {
      attributes_.valueAt(at_[j]) = VynAttribute::intValue(value);
    } else {
      attributes_.appendAbsentStaticInt(keys_[j], value);
    }
  }
  void Text(size_t j, std::string_view text) {
    if (at_[j] != kAbsent) {
      attributes_.valueAt(at_[j]) = VynAttribute(VynAttribute::StringInPlace{}, text);
    } else {
      attributes_.appendAbsentStatic(keys_[j], text);
    }
  }
  void Value(size_t j, VynAttribute value) {
    if (at_[j] != kAbsent) {
      attributes_.valueAt(at_[j]) = std::move(value);
    } else {
      attributes_.appendAbsent(VynText::Static(keys_[j]), std::move(value));
    }
  }

 private:
  static constexpr size_t kAbsent = SIZE_MAX;
  VynAttributes& attributes_;
  const std::span<const std::string_view> keys_;
  std::array<size_t, kMaxPut> at_;
};

// The timing phases a request's metrics tell, in the order they go onto its
// event; the request duration first (it also goes on alone, measured by
// capture, for a request whose metrics told none).
constexpr size_t kPhases = 7;
// The keys a request's completion puts on its event: the first `phases`
// phases (0, 1 or all of them), then the outcome (with an error, its
// message between the success flag and the status).
const StepKeys& CompletionKeys(size_t phases, bool failed) {
  static const std::array<StepKeys, 6> kTables = [] {
    const std::string_view all[] = {kTVKNetworkRequestDuration,      kTVKNetworkDnsLookupDuration,
                                    kTVKNetworkConnectDuration,      kTVKNetworkTLSHandshakeDuration,
                                    kTVKNetworkResponseDuration,     kTVKNetworkResponseFirstByteDuration,
                                    kTVKNetworkReponseSize};
    auto table = [&all](size_t n, bool with_error) {
      std::array<std::string_view, kMaxPut> keys;
      std::copy_n(all, n, keys.begin());
      size_t at = n;
      keys[at++] = kTVKNetworkSuccess;
      if (with_error) keys[at++] = kTVKNetworkErrorType;
      keys[at++] = kTVKNetworkStatusCode;
      return StepKeys(std::span(keys.data(), at));
    };
    return std::array<StepKeys, 6>{table(0, false), table(0, true),       table(1, false),
                                   table(1, true),  table(kPhases, false), table(kPhases, true)};
  }();
  const size_t row = phases == 0 ? 0 : phases == 1 ? 2 : 4;
  return kTables[row + (failed ? 1 : 0)];
}

// The host of an address that may be a URL or a bare host.
std::optional<std::string> HostOf(const std::string& address) {
  std::string text = address.find("://") == std::string::npos ? "https://" + address : address;
  std::optional<plat::URL> url = plat::URL::URLWithString(text);
  if (!url) return std::nullopt;
  return url->host();
}

// Whether a JSON string takes `text` as it is: printable ASCII but the
// quote and the backslash.
bool IsJsonPlain(std::string_view text) {
  // Compares without a table or a branch per byte, so the loop runs over
  // many bytes at once.
  unsigned char escaped = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    escaped |= static_cast<unsigned char>(static_cast<unsigned char>(c - 0x20) >= 0x5f) |
               static_cast<unsigned char>(c == '"') | static_cast<unsigned char>(c == '\\');
  }
  return escaped == 0;
}

// The warning of a text that cannot be written as a JSON string.
void WarnNotUtf8() { TVKLogger::warn("[dictionary] to json string error. %s", "a string is not valid UTF-8"); }

// Appends `text` as a JSON string with the JSON writer's escapes (texts
// that need none, such as ids and header values, are copied as they are);
// false when it is not UTF-8 (with a warning when `warn`).
bool AppendJsonString(std::string_view text, std::string& out, bool warn = true) {
  if (IsJsonPlain(text)) {
    out += '"';
    out.append(text);
    out += '"';
    return true;
  }
  if (!NSDataTVK::tvk_isValidUTF8(text)) {
    if (warn) WarnNotUtf8();
    return false;
  }
  out += plat::Value(std::string(text)).ToJson();
  return true;
}

// The "tracestate" a request's trace data names,
// "tarvo_rum=iOS/<system version>/<application version>_NSURLSession", as
// JSON text; made once for each state of the application's texts and of the
// system version.
struct TraceState {
  std::shared_ptr<const TVKTraceAppTexts> app;
  plat::OperatingSystemVersion system;
  std::optional<std::string> json;  // nullopt: the text is not UTF-8
};
struct TraceStateSlot {
  plat::Mutex mu;
  std::shared_ptr<const TraceState> state GUARDED_BY(mu);
};
TraceStateSlot& TraceStates() {
  static plat::NoDestructor<TraceStateSlot> slot;
  return *slot;
}
// The state for the application's texts `app` and the system version as
// it is now. `last` is the state the calling thread used before: while it
// still holds, it is answered without a lock, and it is set to the answer.
const TraceState& CurrentTraceState(const std::shared_ptr<const TVKTraceAppTexts>& app,
                                    std::shared_ptr<const TraceState>& last) {
  const plat::OperatingSystemVersion system = plat::GetOperatingSystemVersion();
  if (last && last->app == app && last->system == system) return *last;
  TraceStateSlot& slot = TraceStates();
  {
    plat::MutexLock lock(slot.mu);
    if (slot.state && slot.state->app == app && slot.state->system == system) {
      last = slot.state;
      return *last;
    }
  }
  auto made = std::make_shared<TraceState>();
  made->app = app;
  made->system = system;
  const std::string text =
      "tarvo_rum=iOS/" + plat::OperatingSystemVersionString() + "/" + made->app->version + "_NSURLSession";
  std::string json;
  if (AppendJsonString(text, json)) made->json = std::move(json);
  {
    plat::MutexLock lock(slot.mu);
    slot.state = made;
  }
  last = std::move(made);
  return *last;
}

// Writes into `data` the event's "resource.trace_data": the injected
// headers with the tracestate, the sample rate, the sampled flag and the
// span id, as JSON with its keys in order; false when a text in it is not
// UTF-8 (`*not_utf8` is set when a header or the span id is not, for the
// caller to warn of it: this writes no log line). The text is made in place
// from its parts, its length known first. The traceparent and the span id
// (ids and header values the agent wrote) need no escapes and go between
// quotes as they are; others are written as JSON strings into `scratch`
// first.
bool WriteTraceData(const TVKTraceHeaders& headers, std::string_view span_id, const TraceState& state,
                    std::string& scratch, VynText& data, bool* not_utf8) {
  using namespace std::string_view_literals;
  if (!state.json) return false;
  std::string_view quote = "\""sv;
  std::string_view traceparent = headers.traceparent;
  std::string_view span = span_id;
  if (!IsJsonPlain(traceparent) || !IsJsonPlain(span)) {
    scratch.clear();
    if (!AppendJsonString(traceparent, scratch, false)) return !(*not_utf8 = true);
    const size_t split = scratch.size();
    if (!AppendJsonString(span_id, scratch, false)) return !(*not_utf8 = true);
    traceparent = std::string_view(scratch).substr(0, split);
    span = std::string_view(scratch).substr(split);
    quote = {};  // the JSON strings carry their own
  }
  std::array<std::string_view, 16> parts;
  size_t n = 0;
  parts[n++] = R"({"headers":{)"sv;
  if (!headers.sw8.empty()) {
    // Base64 fields, digits and dashes: nothing to escape.
    parts[n++] = R"("sw8":")"sv;
    parts[n++] = headers.sw8;
    parts[n++] = R"(",)"sv;
  }
  if (!headers.traceparent.empty()) {
    parts[n++] = R"("traceparent":)"sv;
    parts[n++] = quote;
    parts[n++] = traceparent;
    parts[n++] = quote;
    parts[n++] = ","sv;
  }
  parts[n++] = R"("tracestate":)"sv;
  parts[n++] = *state.json;
  parts[n++] = R"(},"sample":100,"sampled":"true","spanId":)"sv;
  parts[n++] = quote;
  parts[n++] = span;
  parts[n++] = quote;
  parts[n++] = "}"sv;
  size_t size = 0;
  for (size_t i = 0; i < n; ++i) size += parts[i].size();
  data.fill(size, [&parts, n](char* out) {
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(out, parts[i].data(), parts[i].size());
      out += parts[i].size();
    }
  });
  return true;
}

// What one thread writes while it injects trace headers, kept between
// requests for its room. A log line may run the host's sink, which may start
// a request on the same thread: an injection that finds the thread's
// buffers in use writes into buffers of its own.
struct TraceScratch {
  TVKTraceHeaders headers;
  std::string data;
  std::shared_ptr<const TraceState> state;  // the one used last
  bool busy = false;
};
class ScopedTraceScratch {
 public:
  ScopedTraceScratch() {
    thread_local TraceScratch kept;
    if (!kept.busy) scratch_ = &kept;
    scratch_->busy = true;
  }
  ~ScopedTraceScratch() { scratch_->busy = false; }
  ScopedTraceScratch(const ScopedTraceScratch&) = delete;
  ScopedTraceScratch& operator=(const ScopedTraceScratch&) = delete;
  TraceScratch* operator->() const { return scratch_; }

 private:
  TraceScratch own_;
  TraceScratch* scratch_ = &own_;
};

// The trace headers of a request whose rules matched, in three steps: made
// ready before the event's lock, written under it (from the event's ids,
// with the trace stored on the event), and sent after it. Nothing in the
// second step calls the host or writes a log line.
class TraceInjection {
 public:
  TraceInjection(TVKTraceProtocols protocols, plat::URLSessionTask* task)
      : protocols_(protocols), app_texts_(TVKCurrentTraceAppTexts()) {
    static const plat::Selector set_current("setCurrentRequest:");
    can_set_ = plat::RespondsToSelector(task, set_current);
    // The tracestate is needed only when a header can go out.
    if (can_set_ && (protocols_.traceparent || protocols_.sw8)) {
      trace_state_ = &CurrentTraceState(app_texts_, scratch_->state);
    }
  }
  // Under the event's lock: the headers for the event's ids and the
  // request's absolute URL `url`; when they go out, the trace id at `put`'s
  // key `id` and the trace data at `id + 1`.
  void Write(const VynEvent::State& state, std::string_view url, ConstantPuts& put, size_t id) {
    TVKTraceHeaders& headers = scratch_->headers;
    TVKWriteTraceHeaders(state.traceId.view(), state.spanId.view(), url, protocols_, *app_texts_, headers);
    // Rules whose protocols name no header the agent writes send nothing,
    // and an event records a trace only when its request carries one.
    if (headers.empty()) {
      outcome_ = Outcome::kNoHeader;
      return;
    }
    if (!can_set_) {
      outcome_ = Outcome::kCannotSet;
      return;
    }
    VynText data;
    const bool written = WriteTraceData(headers, state.spanId.view(), *trace_state_, scratch_->data, data, &not_utf8_);
    put.Value(id, VynAttribute::textValue(state.traceId));
    if (written) put.Value(id + 1, VynAttribute::textValue(std::move(data)));
    outcome_ = Outcome::kInjected;
  }
  // After the lock: the headers go into the task's current request, made
  // from `sendable` (the caller's own copy of `request`, taken) or from a
  // copy of `request`.
  void Send(const plat::URLRequest& request, plat::URLSessionTask* task, plat::URLRequest* sendable) {
    if (outcome_ == Outcome::kNoHeader) {
      TVKLogger::debug("[ResourceHandler] <injectTraceHeader> no trace header for the matched protocols");
      return;
    }
    if (outcome_ == Outcome::kCannotSet) {
      TVKLogger::warn("[ResourceHandler] <injectTraceHeader> task can not set currentRequest");
      return;
    }
    if (outcome_ != Outcome::kInjected) return;
    if (not_utf8_) WarnNotUtf8();
    const TVKTraceHeaders& headers = scratch_->headers;
    std::optional<plat::URLRequest> copy;
    plat::URLRequest& changed = sendable != nullptr ? *sendable : copy.emplace(request);
    if (!headers.sw8.empty()) changed.setValue(headers.sw8, "sw8");
    if (!headers.traceparent.empty()) changed.setValue(headers.traceparent, "traceparent");
    task->setCurrentRequest(std::move(changed));
  }

 private:
  enum class Outcome { kNotWritten, kInjected, kNoHeader, kCannotSet };
  ScopedTraceScratch scratch_;
  const TVKTraceProtocols protocols_;
  // The application's texts, read once for the headers and the trace data.
  const std::shared_ptr<const TVKTraceAppTexts> app_texts_;
  bool can_set_ = false;
  const TraceState* trace_state_ = nullptr;
  Outcome outcome_ = Outcome::kNotWritten;
  bool not_utf8_ = false;
};

}  // namespace

std::shared_ptr<TVKCaptureResourcePipeline> TVKCaptureResourcePipeline::shared() {
  SharedSlot& slot = Shared();
  plat::MutexLock lock(slot.mu);
  return slot.pipeline.lock();
}

std::shared_ptr<TVKCaptureResourcePipeline> TVKCaptureResourcePipeline::pipeline(std::shared_ptr<TVKOptions> options,
                                                                                 std::shared_ptr<TVKTelemetry> otel) {
  auto made = std::make_shared<TVKCaptureResourcePipeline>(std::move(options), std::move(otel));
  made->self_ = made;
  SharedSlot& slot = Shared();
  plat::MutexLock lock(slot.mu);
  slot.pipeline = made;
  return made;
}

TVKCaptureResourcePipeline::TVKCaptureResourcePipeline(std::shared_ptr<TVKOptions> options,
                                                       std::shared_ptr<TVKTelemetry> otel)
    : TVKCapturePipelineBase(std::move(options), std::move(otel)) {}

bool TVKCaptureResourcePipeline::shouldSkipTrack(const plat::URLSessionTask* task,
                                                 const std::optional<plat::URLRequest>& request) {
  // The given request is read in place; only the task's is a copy.
  const plat::URLRequest* chosen = request ? &*request : nullptr;
  std::optional<plat::URLRequest> current;
  if (chosen == nullptr && task != nullptr) {
    current = const_cast<plat::URLSessionTask*>(task)->currentRequest();
    if (current) chosen = &*current;
  }
  if (chosen == nullptr) {
    TVKLogger::warn("[ResourceHandler] <shouldSkipTrack> task and request is nil");
    return false;
  }
  const plat::URL& url = chosen->URL();
  const std::string& path = url.path();
  if (path != TVK_HTTP_CONFIG_PATH && path != TVK_HTTP_UPLOAD_PATH) return false;
  const std::optional<std::string>& host = url.host();
  if (!host) return false;
  bool own = false;
  if (TVKOptionalString endpoint = options()->endpoint(); endpoint && *endpoint == *host) own = true;
  // With the upload-address override the uploads go to that host instead.
  if (!own) {
    if (TVKOptionalString upload = options()->uploadAddress(); upload && !upload->empty()) {
      own = HostOf(*upload) == host;
    }
  }
  if (own) TVKLogger::verbose("[ResourceHandler] <shouldSkipTrack> skip tracking '%s%s'", host->c_str(), path.c_str());
  return own;
}

void TVKCaptureResourcePipeline::onStartWithTask(const std::shared_ptr<plat::URLSessionTask>& task) {
  if (!task) return;
  const void* p = task.get();
  TVKLogger::verbose("[ResourceHandler] <internalStartWithTask> onStart.<task#%p>", p);
  if (!enabled()) {
    TVKLogger::verbose("[ResourceHandler] <internalStartWithTask> disabled <task#%p>", p);
    return;
  }
  std::optional<plat::URLRequest> request = task->currentRequest();
  if (!request) {
    TVKLogger::debug("[ResourceHandler] <internalStartWithTask> onStart.<task#%p>, currentRequest is nil", p);
    return;
  }
  std::shared_ptr<TVKResourceMark> mark = Marks().Claim(task.get());
  if (!mark) {
    TVKLogger::verbose("[ResourceHandler] <internalStartWithTask> onStart.<task#%p> is already in handling, returning",
                       p);
    return;
  }
  if (shouldSkipTrack(task.get(), request)) {
    Marks().Abandon(std::move(mark));
    TVKLogger::debug("[ResourceHandler] <internalStartWithTask> skip <task#p>");
    return;
  }
  const VynEvent* event = StartTracking(std::move(mark), task, *request, task.get(), &*request);
  if (event == nullptr) return;
  TVKLogger::verbose("[ResourceHandler] <internalStartWithTask> onStart.<task#%p>.<event#%p> end", p,
                     static_cast<const void*>(event));
}

const VynEvent* TVKCaptureResourcePipeline::StartTracking(std::shared_ptr<TVKResourceMark> mark,
                                                          const std::shared_ptr<plat::Object>& object,
                                                          const plat::URLRequest& request,
                                                          plat::URLSessionTask* task, plat::URLRequest* sendable) {
  mark->model.reset(request);
  mark->model.recordRequestDuration(false);
  mark->event = recordResourceStartEvent(mark->model, request, task, sendable);
  if (!mark->event) {
    Marks().Abandon(std::move(mark));
    return nullptr;
  }
  mark->owner = self_;
  const VynEvent* event = mark->event.get();
  MarkTable::Publish(*mark);
  addProcessingData(object);
  return event;
}

std::shared_ptr<VynEvent> TVKCaptureResourcePipeline::recordResourceStartEvent(const TVKResourceModel& model,
                                                                               const plat::URLRequest& request,
                                                                               plat::URLSessionTask* task,
                                                                               plat::URLRequest* sendable) {
  if (!otel()) return nullptr;
  std::string name;
  name.reserve(9 + model.httpMethod().size() + 1 + model.urlPath().size());
  name.append("Resouce: ").append(model.httpMethod()).append(" ").append(model.urlPath());
  // The start attributes go straight onto the new event (no map of them is
  // built per request).
  // Room for every attribute the request's event gets (start, trace,
  // metrics, outcome), taken once before the event starts.
  static const TVKTelemetry::StringMap kNoAttributes;
  static const TVKTelemetry::SpanCustomization kReserve = [](VynEventBuilder& builder) {
    builder.mutableAttributes().reserve(kResourceEventAttributes);
  };
  std::shared_ptr<VynEvent> event = otel()->recordEvent(std::move(name), kNoAttributes, false, false, kReserve, nullptr);
  if (!event) return nullptr;
  // The tracing rules are read before the event's lock; a request they
  // match gets its trace headers made from the event's ids under the same
  // lock as the start attributes.
  std::optional<TraceInjection> trace;
  if (TVKTraceProtocols protocols; MatchTraceRules(request, task, &protocols)) trace.emplace(protocols, task);
  // The six, then the trace, under one lock of the event, as setAttribute()
  // would store them (an existing key is replaced, a new one appended),
  // without folding in the hub's defaults: they stay after the event's own
  // attributes. The keys are constants, kept by address; the record's texts
  // are copied once, into the event's own storage.
  event->updateUnfoldedState([&model, &request, &trace](VynEvent::State& state) {
    static const StepKeys kKeys = {kTVKEventType,      kTVKNetworkUrlFull,       kTVKNetworkUrlPath,
                                   kTVKNetworkUrlHost, kTVKNetworkRequestMethod, kTVKNetworkResourceType,
                                   kTVKNetworkTraceId, kTVKNetworkTraceData};
    ConstantPuts put(state.attributes, kKeys, trace ? 8 : 6);
    put.Text(0, kTVKEventTypeResource);
    put.Text(1, model.urlFull());
    put.Text(2, model.urlPath());
    put.Text(3, model.urlHost());
    put.Text(4, model.httpMethod());
    put.Text(5, TVK_RESOURCE_TYPE_API);
    if (trace) trace->Write(state, request.URL().absoluteString(), put, 6);
  });
  if (trace) trace->Send(request, task, sendable);
  for (const auto& [key, value] : model.requestHeaders()) event->setAttribute(key, value);
  return event;
}

bool TVKCaptureResourcePipeline::MatchTraceRules(const plat::URLRequest& request, const plat::URLSessionTask* task,
                                                 TVKTraceProtocols* protocols) {
  // A URL connection (no task) sends the request its host made: there is no
  // current request to replace, so it carries no trace headers and its event
  // no trace, as designed. No rule is read or drawn for it.
  if (task == nullptr) {
    TVKLogger::debug("[ResourceHandler] <injectTraceHeader> no task: a URL connection's request goes out without "
                     "trace headers");
    return false;
  }
  const std::optional<std::string>& host = request.URL().host();
  const char* const host_text = host ? host->c_str() : "";  // for the log lines
  // A counted copy of the configuration keeps its documents alive for this
  // call: the thread's own copy is replaced by its next read, which a log
  // line below can reach (a host's log sink may make a request).
  const std::shared_ptr<const TVKRemoteConfig> remote = options()->currentRemoteConfig();
  const TVKVynConfig* app = remote ? remote->appConfig() : nullptr;
  const TVKTracingConfig* tracing = app ? app->tracing().get() : nullptr;
  if (!tracing) return false;
  if (!tracing->isEnabled()) {
    TVKLogger::debug("[ResourceHandler] <injectTraceHeader> tracing.enable is disabled");
    return false;
  }
  const auto& rules = tracing->rules();
  if (!rules || rules->empty()) {
    TVKLogger::debug("[ResourceHandler] <injectTraceHeader> tracing rules is nil or empty");
    return false;
  }
  bool matched = false;
  for (const auto& rule : *rules) {
    if (!rule || rule->match().empty()) {
      TVKLogger::verbose("[ResourceHandler] <injectTraceHeader> tracing rule is nil or match and match_exp is nil");
      continue;
    }
    if (!rule->isEnabled()) {
      TVKLogger::verbose("[ResourceHandler] <injectTraceHeader> tracing rule.enable is disabled");
      continue;
    }
    const std::string& match = rule->match();
    const std::string& exp = rule->matchExp();
    const bool equal = host && *host == match;
    // Compared as views: the lengths first, no length of a literal counted.
    if ((exp == std::string_view("equals") && !equal) || (exp == std::string_view("not_equals") && equal)) {
      TVKLogger::verbose("[ResourceHandler] <injectTraceHeader> tracing rule does not match. host: %s, match: %s, "
                         "match_exp: %s",
                         host_text, match.c_str(), exp.c_str());
      continue;
    }
    double sampling = rule->sampling() ? rule->sampling()->AsDouble(0) : 0;
    if (sampling < 100) {
      if (!TVKSampler::sampled(sampling)) {
        TVKLogger::verbose("[ResourceHandler] <injectTraceHeader> tracing rule not sampled. ratio: %f", sampling);
        continue;
      }
      TVKLogger::verbose("[ResourceHandler] <injectTraceHeader> tracing rule sampled. ratio: %f", sampling);
    }
    TVKLogger::debug("[ResourceHandler] <injectTraceHeader> tracing rule matched. host: %s, match: %s, match_exp: %s, "
                     "sampling: %f",
                     host_text, match.c_str(), exp.c_str(), sampling);
    matched = true;
    protocols->merge(rule->asks());
  }
  if (!matched) {
    TVKLogger::debug("[ResourceHandler] <injectTraceHeader> no tracing rules matched");
    return false;
  }
  return true;
}

void TVKCaptureResourcePipeline::onReceivedData(const std::optional<plat::Data>& data,
                                                const plat::URLSessionTask* task) {
  const void* p = task;
  TVKLogger::verbose("[ResourceHandler] <internalReceivedData>.<task#%p> start", p);
  if (!data) {
    TVKLogger::debug("[ResourceHandler] <internalReceivedData>.<task#%p> data is nil", p);
    return;
  }
  TVKLogger::verbose("[ResourceHandler] <internalReceivedData>.<task#%p> end", p);
}

void TVKCaptureResourcePipeline::onReceivedMetrics(const plat::URLSessionTaskMetrics* metrics,
                                                   const std::shared_ptr<plat::URLSessionTask>& task) {
  if (!task) return;
  std::shared_ptr<TVKResourceMark> mark = Marks().Find(task.get());
  // A task another pipeline started is that pipeline's to follow.
  if (std::shared_ptr<TVKCaptureResourcePipeline> owner = mark ? mark->owner.lock() : nullptr;
      owner && owner.get() != this) {
    return owner->onReceivedMetrics(metrics, task);
  }
  const void* p = task.get();
  TVKLogger::verbose("[ResourceHandler] <internalReceivedMetrics>.<task#%p> start", p);
  if (!mark) {
    TVKLogger::debug("[ResourceHandler] <internalReceivedMetrics>.<task#%p> span is not found !!", p);
    return;
  }
  // The record keeps the phases; they go onto the event when it is
  // completed (no lock of the event here). The callbacks of a task follow
  // one another, so its completion reads what this wrote.
  mark->model.receivedMetrics(metrics, p);
  mark->metrics_told = true;
  TVKLogger::verbose("[ResourceHandler] <internalReceivedMetrics>.<task#%p> end", p);
}

void TVKCaptureResourcePipeline::onCompleteWithTask(const std::shared_ptr<plat::URLSessionTask>& task,
                                                    const std::optional<plat::NetError>& error) {
  CompleteTask(task, error, false);
}

bool TVKCaptureResourcePipeline::completeTrackedTask(const std::shared_ptr<plat::URLSessionTask>& task,
                                                     const std::optional<plat::NetError>& error) {
  return CompleteTask(task, error, true);
}

bool TVKCaptureResourcePipeline::CompleteTask(const std::shared_ptr<plat::URLSessionTask>& task,
                                              const std::optional<plat::NetError>& error, bool quiet_when_untracked) {
  if (!task) return false;
  // The mark goes first, so a second completion notice finds nothing.
  std::shared_ptr<TVKCaptureResourcePipeline> owner;
  std::shared_ptr<TVKResourceMark> mark = Marks().TakeFor(task.get(), this, &owner);
  if (owner) return owner->CompleteTask(task, error, quiet_when_untracked);
  if (!mark && quiet_when_untracked) return false;
  const void* p = task.get();
  TVKLogger::verbose("[ResourceHandler] <internalCompleteWithTask>.<task#%p>.<span#%p> start", p,
                     static_cast<const void*>(mark ? mark->event.get() : nullptr));
  if (!mark) {
    TVKLogger::debug("[ResourceHandler] <internalCompleteWithTask>.<task#%p> span is not found !!", p);
    return false;
  }
  TVKResourceModel& model = mark->model;
  // The phases go on before the outcome: all seven when metrics came (the
  // duration measured here when they told none), else that duration alone.
  size_t phases = mark->metrics_told ? kPhases : 0;
  if (!model.metricIsValid()) {
    model.recordRequestDuration(true);
    phases = std::max<size_t>(phases, 1);
  }
  CompleteEvent(mark->event, model, task->response(), error, phases);
  Marks().Recycle(std::move(mark));
  removeProcessingData(task);
  TVKLogger::verbose("[ResourceHandler] <internalCompleteWithTask>.<task#%p> end", p);
  return true;
}

void TVKCaptureResourcePipeline::recordResourceEventEvent(const std::shared_ptr<VynEvent>& event,
                                                          TVKResourceModel& model,
                                                          const std::optional<plat::HTTPURLResponse>& response,
                                                          const std::optional<plat::NetError>& error) {
  CompleteEvent(event, model, response, error, 0);
}

void TVKCaptureResourcePipeline::CompleteEvent(const std::shared_ptr<VynEvent>& event, TVKResourceModel& model,
                                               const std::optional<plat::HTTPURLResponse>& response,
                                               const std::optional<plat::NetError>& error, size_t phases) {
  model.completeWithResponse(response, error);
  // The phases, then the outcome, in this order under one lock of the event.
  event->updateUnfoldedState([&model, phases](VynEvent::State& state) {
    const bool failed = model.errorType().has_value();
    ConstantPuts put(state.attributes, CompletionKeys(phases, failed));
    if (phases > 0) put.Int(0, NSNumberTVK::tvk_roundValue(model.requestDuration()));
    if (phases == kPhases) {
      put.Int(1, NSNumberTVK::tvk_roundValue(model.dnsLookUp()));
      put.Int(2, NSNumberTVK::tvk_roundValue(model.tcpConnect()));
      put.Int(3, NSNumberTVK::tvk_roundValue(model.tlsConnect()));
      put.Int(4, NSNumberTVK::tvk_roundValue(model.responseDuration()));
      put.Int(5, NSNumberTVK::tvk_roundValue(model.ttfbDuration()));
      put.Int(6, NSNumberTVK::tvk_roundValue(model.responseSize()));
    }
    // Without an error there is no message.
    size_t j = phases;
    put.Text(j++, model.isSuccess() ? "1" : "0");
    if (failed) put.Text(j++, *model.errorType());
    put.Int(j, static_cast<int32_t>(model.statusCode()));
    for (const auto& [key, value] : model.responseHeaders()) state.attributes.set(key, VynAttribute::stringValue(value));
  });
  if (otel()) otel()->endSpan(event);
}

void TVKCaptureResourcePipeline::onCancel(const std::shared_ptr<plat::URLSessionTask>& task) {
  if (!task) return;
  std::shared_ptr<TVKCaptureResourcePipeline> owner;
  std::shared_ptr<TVKResourceMark> mark = Marks().TakeFor(task.get(), this, &owner);
  if (owner) return owner->onCancel(task);
  Marks().Recycle(std::move(mark));
  removeProcessingData(task);
}

void TVKCaptureResourcePipeline::onStartWithRequest(const std::shared_ptr<plat::Object>& connection,
                                                    const plat::URLRequest& request) {
  if (!connection) return;
  const void* p = connection.get();
  if (!enabled()) {
    TVKLogger::verbose("[ResourceHandler] <internalStartWithRequest> disabled <request#%p>", p);
    return;
  }
  if (shouldSkipTrack(nullptr, request)) {
    TVKLogger::debug("[ResourceHandler] <internalStartWithRequest> skip <request#p>");
    return;
  }
  std::shared_ptr<TVKResourceMark> mark = Marks().Claim(connection.get());
  if (!mark) {
    // Another thread started the same object first: its event is the one.
    TVKLogger::warn("[ResourceHandler] <startTracking>.<%p> is already in handling", p);
    return;
  }
  const VynEvent* event = StartTracking(std::move(mark), connection, request, nullptr, nullptr);
  if (event == nullptr) return;
  TVKLogger::verbose("[ResourceHandler] <internalStartWithRequest>.<request#%p>.<event#%p> end", p,
                     static_cast<const void*>(event));
}

void TVKCaptureResourcePipeline::onReceivedRequestSize(uint64_t size, const plat::Object& connection) {
  (void)size;  // not kept
  if (!Marks().Find(&connection)) {
    TVKLogger::warn("[ResourceHandler] <onReceivedRequestSize>.<request#%p> resourceModel is not found !!",
                    static_cast<const void*>(&connection));
  }
}

void TVKCaptureResourcePipeline::onReceivedResponseSize(uint64_t size, const plat::Object& connection) {
  std::shared_ptr<TVKResourceMark> mark = Marks().Find(&connection);
  if (!mark) {
    TVKLogger::warn("[ResourceHandler] <onReceivedResponseSize>.<request#%p> resourceModel is not found !!",
                    static_cast<const void*>(&connection));
    return;
  }
  mark->model.recordResponseSize(size);
}

void TVKCaptureResourcePipeline::onCompleteWithRequest(const std::shared_ptr<plat::Object>& connection,
                                                       const std::optional<plat::HTTPURLResponse>& response,
                                                       const std::optional<plat::NetError>& error) {
  if (!connection) return;
  std::shared_ptr<TVKCaptureResourcePipeline> owner;
  std::shared_ptr<TVKResourceMark> mark = Marks().TakeFor(connection.get(), this, &owner);
  if (owner) return owner->onCompleteWithRequest(connection, response, error);
  const void* p = connection.get();
  TVKLogger::verbose("[ResourceHandler] <internalCompleteWithRequest>.<request#%p>.<span#%p> start", p,
                     static_cast<const void*>(mark ? mark->event.get() : nullptr));
  if (!mark) {
    TVKLogger::debug("[ResourceHandler] <internalCompleteWithRequest>.<request#%p> span is not found !!", p);
    return;
  }
  TVKResourceModel& model = mark->model;
  model.recordRequestDuration(true);
  mark->event->setAttribute(kTVKNetworkReponseSize, NSNumberTVK::tvk_roundValue(model.responseSize()));
  mark->event->setAttribute(kTVKNetworkRequestDuration, NSNumberTVK::tvk_roundValue(model.requestDuration()));
  recordResourceEventEvent(mark->event, model, response, error);
  Marks().Recycle(std::move(mark));
  removeProcessingData(connection);
  TVKLogger::verbose("[ResourceHandler] <internalCompleteWithRequest>.<request#%p> end", p);
}

std::shared_ptr<VynEvent> TVKCaptureResourcePipeline::getAssociatedSpanForTest(const plat::Object& object) {
  std::shared_ptr<TVKResourceMark> mark = Marks().Find(&object);
  return mark ? mark->event : nullptr;
}

std::shared_ptr<TVKResourceModel> TVKCaptureResourcePipeline::getAssociatedModelForTest(const plat::Object& object) {
  std::shared_ptr<TVKResourceMark> mark = Marks().Find(&object);
  return mark ? std::shared_ptr<TVKResourceModel>(mark, &mark->model) : nullptr;
}

void TVKCaptureResourcePipeline::flutterReportResource(
    const TVKOptionalString& url, const TVKOptionalString& method, int64_t connectTime, int64_t responseTime,
    const TVKOptionalString& type, int64_t responseDataSize, int64_t errorCode, const TVKOptionalString& errorMessage,
    const std::optional<std::map<std::string, std::string>>& requestHeaders,
    const std::optional<std::map<std::string, std::string>>& responseHeaders) {
  (void)responseHeaders;  // not recorded
  TVKLogger::verbose("[ResourceHandler] <flutterReportResource> start");
  std::shared_ptr<TVKCaptureResourcePipeline> pipeline = shared();
  if (!pipeline || !pipeline->otel()) {
    TVKLogger::warn("[ResourceHandler] <flutterReportResource> pipeline is nil");
    return;
  }
  if (!url) {
    TVKLogger::warn("[ResourceHandler] <flutterReportResource> url is nil");
    return;
  }
  std::optional<plat::URL> parsed = plat::URL::URLWithString(*url);
  std::string path = parsed ? parsed->path() : std::string("/");
  if (path.empty()) path = "/";
  std::string name = "Resouce: " + method.value_or("") + " " + (parsed ? parsed->path() : std::string());
  TVKTelemetry::StringMap attributes{
      {kTVKEventType, kTVKEventTypeResource},
      {kTVKNetworkUrlFull, parsed ? parsed->absoluteString() : std::string()},
      {kTVKNetworkUrlPath, path},
      {kTVKNetworkUrlHost, parsed ? parsed->host().value_or("") : std::string()},
      {kTVKNetworkRequestMethod, method.value_or("GET")},
      {kTVKNetworkResourceType, type.value_or(TVK_RESOURCE_TYPE_API)},
      {kTVKNetworkSuccess, errorCode == -1 ? "0" : "1"},
      {kTVKNetworkReponseSize, std::to_string(responseDataSize)},
      {kTVKNetworkConnectDuration, std::to_string(connectTime)},
      {kTVKNetworkResponseFirstByteDuration, std::to_string(responseTime)},
      {kTVKNetworkRequestDuration, std::to_string(connectTime + responseTime)},
      {kTVKNetworkErrorType, errorMessage.value_or("")},
      {kTVKNetworkStatusCode, std::to_string(errorCode)},
  };
  std::shared_ptr<VynEvent> event =
      pipeline->otel()->recordEvent(std::move(name), attributes, false, false, nullptr, nullptr);
  if (!event) return;
  if (requestHeaders) {
    plat::Value kept = plat::Value::MakeObject();
    for (const auto& [key, value] : *requestHeaders) {
      if (key == "traceparent" || key == "tracestate" || key == "sw8") kept.Set(key, value);
    }
    TVKLogger::verbose("[ResourceHandler] <flutterReportResource> filter headers: %s",
                       NSDictionaryTVK::toJSONString(kept).value_or("").c_str());
    if (!kept.object().empty()) {
      std::string source;
      bool from_sw8 = false;
      if (auto it = requestHeaders->find("traceparent"); it != requestHeaders->end()) {
        source = it->second;
      } else if (auto sw = requestHeaders->find("sw8"); sw != requestHeaders->end()) {
        source = sw->second;
        from_sw8 = true;
      }
      std::vector<std::string> parts;
      size_t start = 0;
      if (!source.empty()) {
        for (size_t dash; (dash = source.find('-', start)) != std::string::npos; start = dash + 1) {
          parts.push_back(source.substr(start, dash - start));
        }
        parts.push_back(source.substr(start));
      }
      std::string trace_id;
      std::string span_id;
      if (parts.size() >= 3) {
        trace_id = parts[1];
        span_id = parts[2];
        if (from_sw8) {
          // Not valid base64: treated as empty.
          trace_id = NSStringTVK::tvk_base64Decode(trace_id).value_or("");
          span_id = NSStringTVK::tvk_base64Decode(span_id).value_or("");
        }
      }
      plat::Value data = plat::Value::MakeObject();
      data.Set("sample", 100);
      data.Set("sampled", "true");
      data.Set("spanId", span_id);
      data.Set("headers", std::move(kept));
      if (TVKOptionalString json = NSDictionaryTVK::toJSONString(data)) {
        event->setAttribute(kTVKNetworkTraceId, trace_id);
        event->setAttribute(kTVKNetworkTraceData, *json);
      } else {
        TVKLogger::warn("[ResourceHandler] Failed to serialize traceData to JSON");
      }
    }
  }
  pipeline->otel()->endSpan(event);
  TVKLogger::verbose("[ResourceHandler] <flutterReportResource> end");
}
