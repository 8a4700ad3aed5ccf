// The hub's life cycle, recording and extra-information store.
#include "core/event/TVKTelemetry.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "Platform/foundation/no_destructor.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKClock.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/VynIdGenerator.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

// The tracer's processor and provider: forwards to the hub through a weak
// reference, so hub -> tracer -> hub is no ownership cycle and an event that
// outlives its hub ends without touching freed memory.
class TVKTelemetry::Link : public VynEventProcessorProtocol, public VynEventProviderProtocol {
 public:
  explicit Link(std::weak_ptr<TVKTelemetry> hub) : hub_(std::move(hub)) {}
  bool onEnd(VynEvent& event) override {
    std::shared_ptr<TVKTelemetry> hub = hub_.lock();
    return hub ? hub->onEnd(event) : false;
  }
  std::shared_ptr<VynResource> provideResoruce() override {
    std::shared_ptr<TVKTelemetry> hub = hub_.lock();
    return hub ? hub->provideResoruce() : VynResource::resource();
  }
  VynAttributes provideAttributes() override {
    std::shared_ptr<TVKTelemetry> hub = hub_.lock();
    return hub ? hub->provideAttributes() : VynAttributes();
  }
  std::shared_ptr<const VynResource::Attributes> provideResourceAttributes() override {
    std::shared_ptr<TVKTelemetry> hub = hub_.lock();
    return hub ? hub->provideResourceAttributes() : nullptr;
  }

 private:
  const std::weak_ptr<TVKTelemetry> hub_;
};

namespace {

// True when JSON can represent the value exactly as it is (no NaN or
// infinity anywhere inside).
bool IsJsonRepresentable(const plat::Value& v) {
  switch (v.type()) {
    case plat::Value::Type::kDouble:
      return std::isfinite(v.AsDouble());
    case plat::Value::Type::kArray:
      for (const plat::Value& e : v.array()) {
        if (!IsJsonRepresentable(e)) return false;
      }
      return true;
    case plat::Value::Type::kObject:
      for (const auto& [k, e] : v.object()) {
        if (!IsJsonRepresentable(e)) return false;
      }
      return true;
    default:
      return true;
  }
}

TVKOptionalString ExtraInfoJson(const plat::Value& extra_info) {
  if (!extra_info.is_object() || !IsJsonRepresentable(extra_info)) return std::nullopt;
  return extra_info.ToJson();
}

// The values of the attributes every event carries, made from one
// combination of snapshots of the activity data, the common attribute store
// and the hub's two extra-information stores. Each thread keeps its own, so
// copying them into an event only touches counters this thread owns.
struct CommonValues {
  uint64_t stamp[8] = {};  // ids and versions of the four sources
  std::optional<VynAttribute> sessionId, screenId, screenName, userName, userTags, properties;
  VynAttribute userId, netIp, netModel;
  VynAttribute times = VynAttribute::intValue(1);
  // The same as one dictionary in fill order, handed to events as their
  // default attributes (one shared instance per thread and change).
  std::shared_ptr<const VynAttributes> layer;
};

std::optional<VynAttribute> TextOf(const TVKOptionalString& s) {
  if (!s) return std::nullopt;
  return VynAttribute::stringValue(*s);
}

// The same for a store's JSON text, which ExtraInfoJson wrote from an object.
std::optional<VynAttribute> ObjectJsonOf(const TVKOptionalString& s) {
  if (!s) return std::nullopt;
  return VynAttribute::objectJson(VynText(*s));
}

// Which of the common keys `key` is, or -1.
enum CommonKey {
  kSession, kScreenId, kScreenName, kUser, kUserName, kTags, kProps, kIp, kModel, kTimes, kCommonKeys
};
int CommonKeyIndex(std::string_view key) {
  static const std::string_view kTimesKey(kTVKEventTimes), kIpKey(kTVKNetIp),
      kScreenIdKey(kTVKScreenId), kUserIdKey(kTVKUserId), kScreenNameKey(kTVKScreenName),
      kUserNameKey(kTVKUserName), kTagsKey(kTVKUserTags), kModelKey(kTVKNetModel),
      kSessionKey(kTVKSessionId), kPropsKey(kTVKExtraInfo);
  switch (key.size()) {
    case 5:
      return TVKSameKey(key, kTimesKey) ? kTimes : -1;
    case 6:
      return TVKSameKey(key, kIpKey) ? kIp : -1;
    case 7:
      if (TVKSameKey(key, kScreenIdKey)) return kScreenId;
      return TVKSameKey(key, kUserIdKey) ? kUser : -1;
    case 9:
      if (TVKSameKey(key, kScreenNameKey)) return kScreenName;
      if (TVKSameKey(key, kUserNameKey)) return kUserName;
      if (TVKSameKey(key, kTagsKey)) return kTags;
      return TVKSameKey(key, kModelKey) ? kModel : -1;
    case 10:
      if (TVKSameKey(key, kSessionKey)) return kSession;
      return TVKSameKey(key, kPropsKey) ? kProps : -1;
    default:
      return -1;
  }
}

// The keys an event's own entries give way to (made on first use, so an
// event recorded during static initialisation finds them).
struct DroppableKeys {
  std::string_view user_id{kTVKUserId};
  std::string_view tags{kTVKUserTags};
  std::string_view props{kTVKExtraInfo};
};
const DroppableKeys& Droppable() {
  static const DroppableKeys keys;
  return keys;
}
// Whether `key` is one of `keys` (the tags' and the properties' only where
// asked). Called for every key an event is recorded with: the lengths are
// compared here, so most keys are told apart without a call.
inline bool IsDroppableKey(std::string_view key, const DroppableKeys& keys, bool tags = true, bool props = true) {
  const size_t n = key.size();
  return (n == keys.user_id.size() && TVKSameKey(key, keys.user_id)) ||
         (tags && n == keys.tags.size() && TVKSameKey(key, keys.tags)) ||
         (props && n == keys.props.size() && TVKSameKey(key, keys.props));
}

// Fills the attributes every event carries into `attrs`, in one pass over
// the entries already there: session and view, user name, network and
// repeat count only where the caller set none; the device id as user id,
// and the stores' tags and properties texts, always.
void FillCommon(VynAttributes& attrs, const CommonValues& c) {
  // The keys by address (no copy of their text per event); never destroyed.
  static const plat::NoDestructor<std::array<VynText, kCommonKeys>> key_texts(std::array<VynText, kCommonKeys>{
      VynText::Static(kTVKSessionId), VynText::Static(kTVKScreenId),
      VynText::Static(kTVKScreenName), VynText::Static(kTVKUserId),
      VynText::Static(kTVKUserName),  VynText::Static(kTVKUserTags),
      VynText::Static(kTVKExtraInfo), VynText::Static(kTVKNetIp),
      VynText::Static(kTVKNetModel),  VynText::Static(kTVKEventTimes)});
  const VynText* const keys = key_texts->data();
  int at[kCommonKeys];
  for (int& i : at) i = -1;
  size_t index = 0;
  for (const auto& entry : attrs) {
    int k = CommonKeyIndex(entry.first.view());
    if (k >= 0) at[k] = static_cast<int>(index);
    ++index;
  }
  auto add_if_absent = [&](int k, const std::optional<VynAttribute>& v) {
    if (v && at[k] < 0) attrs.appendAbsent(keys[k], *v);
  };
  auto set = [&](int k, const VynAttribute& v) {
    if (at[k] >= 0) {
      attrs.valueAt(static_cast<size_t>(at[k])) = v;
    } else {
      attrs.appendAbsent(keys[k], v);
    }
  };
  add_if_absent(kSession, c.sessionId);
  add_if_absent(kScreenId, c.screenId);
  add_if_absent(kScreenName, c.screenName);
  // Events carry the device id as the user id, whatever the caller set.
  set(kUser, c.userId);
  add_if_absent(kUserName, c.userName);
  if (c.userTags) set(kTags, *c.userTags);
  if (c.properties) set(kProps, *c.properties);
  add_if_absent(kIp, c.netIp);
  add_if_absent(kModel, c.netModel);
  add_if_absent(kTimes, c.times);
}

}  // namespace

TVKTelemetry::TVKTelemetry() = default;
TVKTelemetry::~TVKTelemetry() = default;

std::shared_ptr<TVKTelemetry> TVKTelemetry::telemetry() { return std::make_shared<TVKTelemetry>(); }

// ---- Life cycle ----

void TVKTelemetry::initTelemetry(const TVKOptionalString& upload_address) {
  initProcessor(upload_address);
  initTracer();
}

void TVKTelemetry::initProcessor(const TVKOptionalString& upload_address) {
  VynProducerFactory factory;
  {
    plat::MutexLock lock(factory_mu_);
    factory = producer_factory_;
  }
  std::shared_ptr<VynProducerProtocol> producer;
  if (!upload_address || upload_address->empty()) {
    TVKLogger::error("[Telemetry] <initProcessor> upload address is nil");
  } else if (!factory) {
    TVKLogger::error("[Telemetry] <initProcessor> no producer factory");
  } else {
    producer = factory(*upload_address);
  }
  wiring_.Update([&](Wiring& w) { w.producer = std::move(producer); });
}

void TVKTelemetry::initTracer() {
  std::weak_ptr<TVKTelemetry> self = weak_from_this();
  auto link = std::make_shared<Link>(self);
  auto tracer = VynEventTracer::tracer(link, link);
  wiring_.Update([&](Wiring& w) {
    w.tracer = std::move(tracer);
    w.self = std::move(self);
  });
}

void TVKTelemetry::setProducerFactory(VynProducerFactory factory) {
  plat::MutexLock lock(factory_mu_);
  producer_factory_ = std::move(factory);
}

void TVKTelemetry::setAgentStopped(bool stopped) {
  agent_stopped_.store(stopped, std::memory_order_release);
}
bool TVKTelemetry::isAgentStopped() const { return agent_stopped_.load(std::memory_order_acquire); }

std::shared_ptr<VynEventTracer> TVKTelemetry::tracer() const { return wiring_.Snapshot()->tracer; }
std::shared_ptr<VynProducerProtocol> TVKTelemetry::producer() const {
  return wiring_.Snapshot()->producer;
}

void TVKTelemetry::setCommonAttributeStore(TVKCommonAttributeStore* store) {
  store_.store(store, std::memory_order_release);
}
void TVKTelemetry::setActivityData(TVKActivityData* activity) {
  activity_.store(activity, std::memory_order_release);
}
TVKActivityData& TVKTelemetry::activityData() const {
  TVKActivityData* a = activity_.load(std::memory_order_acquire);
  return a ? *a : TVKActivityData::shared();
}
TVKCommonAttributeStore& TVKTelemetry::Store() const {
  TVKCommonAttributeStore* s = store_.load(std::memory_order_acquire);
  return s ? *s : TVKCommonAttributeStore::shared();
}

// ---- Recording ----

const std::shared_ptr<TVKTelemetry::Link>& TVKTelemetry::ThreadLink() const {
  static const plat::NoDestructor<std::shared_ptr<Link>> none;
  struct Slot {
    std::shared_ptr<VynEventTracer> tracer;  // kept, so its address names it
    std::shared_ptr<Link> link;
  };
  thread_local Slot slot;
  const Wiring& w = wiring_.Read();
  if (!w.tracer) return *none;
  if (slot.tracer != w.tracer) {
    // Same behaviour as the tracer's own link (a weak reference to this
    // hub); only the object differs.
    slot.link = std::make_shared<Link>(w.self);
    slot.tracer = w.tracer;
  }
  return slot.link;
}

std::shared_ptr<VynEventBuilder> TVKTelemetry::spanBuilder(std::string name) const {
  // The tracer's builder, with this thread's copy of its link.
  const std::shared_ptr<Link>& link = ThreadLink();
  return link ? std::make_shared<VynEventBuilder>(std::move(name), link, link) : nullptr;
}

std::shared_ptr<VynEventBuilder> TVKTelemetry::obtainEventBuilder(
    std::string name, const StringMap& attributes) const {
  std::shared_ptr<VynEventBuilder> builder = spanBuilder(std::move(name));
  if (builder) SetBuilderAttributes(*builder, attributes);
  return builder;
}

void TVKTelemetry::SetBuilderAttributes(VynEventBuilder& builder, const StringMap& attributes) {
  VynAttributes& attrs = builder.mutableAttributes();
  if (attrs.empty()) {
    // A new builder: the map's keys are unique, so no lookups are needed.
    // Room for a few more, should the event take this dictionary over (the
    // common attributes are the event's defaults, not entries of its own).
    // An empty dictionary reserves nothing here: the event takes its room
    // when it starts (or the caller's customization sets it).
    if (!attributes.empty()) attrs.reserve(attributes.size() + 4);
    for (const auto& [k, v] : attributes) {
      attrs.appendAbsentString(k, v);
    }
  } else {
    for (const auto& [k, v] : attributes) builder.setAttribute(k, v);
  }
}

namespace {

// a.compare(b), with keys whose first eight bytes differ (most attribute
// keys: "custom.g", "custom.n", ...) told apart without a library call.
inline int CompareKeys(std::string_view a, std::string_view b) {
  if (a.size() >= 8 && b.size() >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) {
      // As big-endian numbers these order as the bytes do (unsigned).
      static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the swap makes the loads big-endian");
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
      return x < y ? -1 : 1;
    }
  }
  return a.compare(b);
}

}  // namespace

bool TVKTelemetry::SetPairs(VynAttributes& attrs, std::span<const AttributePair> attributes, uint64_t object_json,
                            bool static_keys) {
  // The entries get the order a StringMap of the pairs has: by key, the
  // first of equal keys kept.
  const DroppableKeys& droppable_keys = Droppable();
  bool droppable = false;
  const auto append = [&](size_t at) __attribute__((always_inline)) {
    const std::string_view key = attributes[at].first;
    if (!droppable) droppable = IsDroppableKey(key, droppable_keys);
    const bool json = at < 64 && ((object_json >> at) & 1);
    if (static_keys) {
      attrs.appendAbsentStatic(key, attributes[at].second, json);
    } else {
      attrs.appendAbsentString(key, attributes[at].second, json);
    }
  };
  // A new dictionary (made by the caller for this list): no lookups needed.
  // Room as in SetBuilderAttributes.
  attrs.reserve(attributes.size() + 4);
  // Most lists come in that order already (the services write theirs so):
  // appended as they come for as long as they do.
  size_t in_order = 0;
  for (; in_order < attributes.size(); ++in_order) {
    if (in_order > 0 && CompareKeys(attributes[in_order - 1].first, attributes[in_order].first) >= 0) break;
    append(in_order);
  }
  if (in_order == attributes.size()) return droppable;
  // Else from the start, through an insertion sort of the positions (lists
  // are short).
  attrs.clear();
  droppable = false;
  constexpr size_t kOnStack = 32;
  size_t on_stack[kOnStack];
  std::vector<size_t> on_heap;
  size_t* order = on_stack;
  if (attributes.size() > kOnStack) {
    on_heap.resize(attributes.size());
    order = on_heap.data();
  }
  size_t n = 0;
  for (size_t i = 0; i < attributes.size(); ++i) {
    const std::string_view key = attributes[i].first;
    size_t at = n;
    int c = 1;
    while (at > 0 && (c = CompareKeys(key, attributes[order[at - 1]].first)) < 0) --at;
    if (at > 0 && c == 0) continue;  // a later duplicate
    for (size_t j = n; j > at; --j) order[j] = order[j - 1];
    order[at] = i;
    ++n;
  }
  for (size_t i = 0; i < n; ++i) append(order[i]);
  return droppable;
}

std::shared_ptr<VynEvent> TVKTelemetry::recordEventPairs(std::string name,
                                                         std::span<const AttributePair> attributes,
                                                         uint64_t object_json, bool static_keys) {
  const std::shared_ptr<Link>& link = ThreadLink();
  if (!link) return Record(nullptr, true, false, true, nullptr, nullptr);
  // The event Record() makes of a builder of these pairs that only it sees
  // (not active, ended at once, this thread's link as provider and
  // processor), made straight into the event's state: no builder to fill,
  // move from and drop. One clock reading: it ends at its start.
  const TVKDate start = TVKClock::date();
  std::shared_ptr<VynEvent> event = VynEventBuilder::makeEvent([&](VynEvent::State& s) {
    s.processor = link;
    s.name = std::move(name);
    VynIdGenerator::newIdTexts(s.traceId, s.spanId);
    const bool droppable = SetPairs(s.attributes, attributes, object_json, static_keys);
    // The hub provides no attributes; its resource the event adopts.
    std::shared_ptr<const VynResource::Attributes> resource = provideResourceAttributes();
    if (resource && !resource->empty()) s.resourceAttributes = std::move(resource);
    s.start = start;
    AddCommon(nullptr, &s, droppable);
  });
  // Only this thread can reach the event until it is answered (it was never
  // active either: nothing to take off the activity stack).
  event->endUnpublished(start, link.get(), *this);
  return event;
}

std::optional<VynEventBuilder> TVKTelemetry::stackBuilder(std::string name) const {
  const std::shared_ptr<Link>& link = ThreadLink();
  if (!link) return std::nullopt;
  return std::optional<VynEventBuilder>(std::in_place, std::move(name), link, link);
}

std::shared_ptr<VynEvent> TVKTelemetry::recordBuilt(VynEventBuilder& builder) {
  return Record(&builder, true, false, true, nullptr, nullptr);
}

std::shared_ptr<VynEvent> TVKTelemetry::recordEvent(const std::shared_ptr<VynEventBuilder>& builder,
                                                    bool active, bool immediate_end,
                                                    const SpanCustomization& span_customization,
                                                    const Operation& operation) {
  return Record(builder.get(), false, active, immediate_end, span_customization, operation);
}

std::shared_ptr<VynEvent> TVKTelemetry::Record(VynEventBuilder* builder, bool sole_owner,
                                               bool active, bool immediate_end,
                                               const SpanCustomization& span_customization,
                                               const Operation& operation, const Link* thread_link) {
  if (!builder) {
    TVKLogger::debug("[Telemetry] <recordEvent> no builder (telemetry not initialised)");
    return nullptr;
  }
  // A builder only this call sees gets its start time while the event is
  // made (the same reading, taken a step later), unless the customization
  // may look at it.
  if (!builder->startTime() && (!sole_owner || span_customization)) {
    builder->setStartTime(TVKClock::date());
  }
  // An event only this call sees, that nothing looks at between its start
  // and its end, starts and ends at the same instant: one clock reading.
  std::optional<TVKDate> end_date;
  if (sole_owner && immediate_end && !active && !span_customization && !operation) {
    if (!builder->startTime()) builder->setStartTime(TVKClock::date());
    end_date = builder->startTime();
  }
  if (span_customization) span_customization(*builder);
  // A builder of this hub's tracer asks its provider link, which only
  // forwards to the hub: ask the hub itself.
  const std::shared_ptr<VynEventTracer>& tracer = wiring_.Read().tracer;
  const VynEventProviderProtocol* provider = builder->provider().get();
  // This thread's link, once read (for the end as well).
  const Link* link = thread_link;
  auto this_thread_link = [&] {
    if (link == nullptr) link = ThreadLink().get();
    return link;
  };
  std::shared_ptr<VynEvent> event;
  if (tracer && provider && (provider == tracer->provider().get() || provider == this_thread_link())) {
    // The common attributes go into the state while the event is made.
    event = builder->startEvent(*this, sole_owner,
                                [this](VynEvent::State& state) { AddCommon(nullptr, &state); });
  } else {
    event = builder->startEvent();
    AddCommonAttributes(*event);
  }
  if (active) activityData().pushEvent(event);
  if (operation) operation(event);
  if (end_date) {
    // Nothing but this call has seen the event (not active, no operation,
    // no customization of it): it was never on the activity stack, and it
    // ends without its lock, which guards against no one yet.
    event->endUnpublished(*end_date, this_thread_link(), *this);
  } else if (immediate_end) {
    endSpan(event);
  }
  return event;
}

std::shared_ptr<VynEvent> TVKTelemetry::recordEvent(std::string name, const StringMap& attributes,
                                                    bool active, bool immediate_end,
                                                    const SpanCustomization& span_customization,
                                                    const Operation& operation) {
  // The builder made here lives on this stack and is dropped once the
  // event started: its attributes move into the event.
  const std::shared_ptr<Link>& link = ThreadLink();
  if (!link) return Record(nullptr, true, active, immediate_end, span_customization, operation);
  VynEventBuilder builder(std::move(name), link, link);
  SetBuilderAttributes(builder, attributes);
  return Record(&builder, true, active, immediate_end, span_customization, operation, link.get());
}

void TVKTelemetry::AddCommonAttributes(VynEvent& event) { AddCommon(&event, nullptr); }

void TVKTelemetry::AddCommon(VynEvent* event, VynEvent::State* fresh_state, bool droppable) {
  TVKActivityData& activity = activityData();
  TVKCommonAttributeStore& common = Store();
  const uint64_t stamp[8] = {activity.stringsId(),  activity.stringsVersion(),
                             common.id(),           common.version(),
                             extra_info_.id(),      extra_info_.version(),
                             user_extra_info_.id(), user_extra_info_.version()};
  thread_local CommonValues values;
  if (std::memcmp(stamp, values.stamp, sizeof stamp) != 0) {
    // A source changed (or another hub records on this thread): rebuild.
    // The versions were read first, so a change racing with this rebuild
    // moves them again and the next event rebuilds once more.
    const TVKActivityData::Strings& a = activity.stringsForThisThread();
    const TVKCommonAttributes& c = common.readForThisThread();
    CommonValues next;
    std::memcpy(next.stamp, stamp, sizeof stamp);
    next.sessionId = TextOf(a.sessionId);
    next.screenId = TextOf(a.screenId);
    next.screenName = TextOf(a.screenName);
    next.userId = VynAttribute::stringValue(c.deviceId);
    next.userName = TextOf(c.userName);
    // The stores' JSON texts (nullopt when a value in them has no JSON form:
    // then the attribute is left as it is).
    next.userTags = TextOf(user_extra_info_.Read().json);
    next.properties = ObjectJsonOf(extra_info_.Read().json);
    next.netIp = VynAttribute::stringValue(c.localIp);
    next.netModel = VynAttribute::stringValue(c.networkType);
    auto layer = std::make_shared<VynAttributes>();
    FillCommon(*layer, next);
    next.layer = std::move(layer);
    values = std::move(next);
  }
  // The event's own values win over these defaults, except for the user id
  // and the stores' tags and properties texts, which replace the caller's.
  auto apply = [&](VynEvent::State& state) {
    if (state.defaults) {
      // Defaults set by someone else: fill in place instead.
      VynAttributes& attrs = state.attributes;
      for (const auto& [k, v] : *state.defaults) {
        if (!attrs.contains(k.view())) attrs.appendAbsent(k, v);
      }
      state.defaults.reset();
      FillCommon(attrs, values);
      return;
    }
    VynAttributes& attrs = state.attributes;
    state.defaults = values.layer;
    if (!droppable) return;
    size_t drop[3];
    size_t drops = 0;
    size_t index = 0;
    const DroppableKeys& keys = Droppable();
    const bool tags = values.userTags.has_value(), props = values.properties.has_value();
    for (const auto& entry : attrs) {
      if (IsDroppableKey(entry.first.view(), keys, tags, props)) drop[drops++] = index;
      ++index;
    }
    while (drops > 0) attrs.erase(attrs.keyAt(drop[--drops]));
  };
  if (fresh_state) {
    apply(*fresh_state);
  } else {
    event->updateUnfoldedState(apply);
  }
}

void TVKTelemetry::setUserExtraInfo(VynEvent& event, const plat::Value& extra_info) const {
  if (TVKOptionalString json = ExtraInfoJson(extra_info)) {
    event.setAttribute(kTVKUserTags, std::move(*json));
  }
}

void TVKTelemetry::setExtraInfo(VynEvent& event, const plat::Value& extra_info) const {
  if (TVKOptionalString json = ExtraInfoJson(extra_info)) {
    event.setAttribute(kTVKExtraInfo, std::move(*json));
  }
}

void TVKTelemetry::setParent(VynEventBuilder& builder, std::string trace_id,
                             std::string span_id) const {
  builder.setParent(VynContext::create(std::move(trace_id), std::move(span_id)));
}

void TVKTelemetry::endSpan(const std::shared_ptr<VynEvent>& event) {
  if (!event) return;
  const TVKDate end_date = TVKClock::date();
  activityData().removeEvent(*event);
  // An event of this hub's tracer ends through its processor link, which
  // only forwards to the hub: end it into the hub itself.
  // (Events recorded on this thread carry this thread's link.)
  event->endThrough(end_date, ThreadLink().get(), *this);
}

void TVKTelemetry::setAttribute(VynEvent& event, std::string_view key, std::string value) const {
  event.setAttribute(key, std::move(value));
}

void TVKTelemetry::recordOperation(VynEventBuilder& builder, std::string_view key,
                                   const std::function<void(VynEventBuilder&)>& operation) const {
  if (!operation) return;
  TVKDate start = TVKClock::date();
  operation(builder);
  TVKDate end = TVKClock::date();
  builder.setAttribute(key, start.wholeMillisecondsTo(&end));
}

void TVKTelemetry::recordOperation2(VynEvent& event, std::string_view key,
                                    const std::function<void(VynEvent&)>& operation) const {
  if (!operation) return;
  TVKDate start = TVKClock::date();
  operation(event);
  TVKDate end = TVKClock::date();
  event.setAttribute(key, start.wholeMillisecondsTo(&end));
}

// ---- Extra information ----

namespace {

void ReplaceExtra(plat::Value& dict, const plat::Value& with, bool keep_existing) {
  if (!keep_existing) dict = plat::Value::MakeObject();
  for (const auto& [k, v] : with.object()) dict.Set(k, v);
}

}  // namespace

void TVKTelemetry::ChangeExtraInfo(TVKPublished<ExtraInfo>& store, const plat::Value& extra_info,
                                   bool keep_existing, const char* operation) {
  if (!extra_info.is_object()) {
    if (!extra_info.is_null()) {
      TVKLogger::warn("[Telemetry] <%s> extra info is not a dictionary", operation);
    }
    return;
  }
  store.Update([&](ExtraInfo& e) {
    ReplaceExtra(e.dict, extra_info, keep_existing);
    e.json = ExtraInfoJson(e.dict);
  });
}

void TVKTelemetry::setExtraInfo(const plat::Value& extra_info) {
  ChangeExtraInfo(extra_info_, extra_info, false, "setExtraInfo");
}
void TVKTelemetry::addExtraInfo(const plat::Value& extra_info) {
  ChangeExtraInfo(extra_info_, extra_info, true, "addExtraInfo");
}
void TVKTelemetry::setUserExtraInfo(const plat::Value& extra_info) {
  ChangeExtraInfo(user_extra_info_, extra_info, false, "setUserExtraInfo");
}
void TVKTelemetry::addUserExtraInfo(const plat::Value& extra_info) {
  ChangeExtraInfo(user_extra_info_, extra_info, true, "addUserExtraInfo");
}

plat::Value TVKTelemetry::cachedExtraInfo() const { return extra_info_.Snapshot()->dict; }
plat::Value TVKTelemetry::cachedUserExtraInfo() const { return user_extra_info_.Snapshot()->dict; }
