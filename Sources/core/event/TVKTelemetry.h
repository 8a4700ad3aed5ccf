// TVKTelemetry is the agent's event hub. Capture services record every
// event through it: the hub makes a builder from its tracer, starts the
// event, adds the attributes every event carries (session, view, user,
// extra information, network, repeat count), optionally makes it the active
// event, lets the caller work on it and ends it. The hub is also its
// tracer's provider (the resource of the application), its end processor
// (sampling, flattening into the exported dictionary) and the exporter
// (hands the dictionary to the upload bridge), so every ended event comes
// back to it.
//
// Outside state is read through seams: the settings, device and network
// through a TVKCommonAttributeStore (TVKCommonAttributeStore::shared() by
// default), the session, view and active events through TVKActivityData,
// and the upload bridge through a VynProducerFactory.
//
// Life cycle: create with telemetry(). Before initTelemetry() there is no
// tracer: builders are null and nothing is recorded. setAgentStopped(true)
// makes the exporter drop every event.
//
// Thread safety: every method may be called from any thread. Recording
// reads shared state through per-thread snapshots (TVKPublished) so threads
// do not contend; an event's end and export run on the ending thread under
// that event's lock.
//
// Cost per event: each thread keeps the common attributes (as one shared
// dictionary, handed to events as their default attributes, plus its
// exported form) and the resource entries, built once per change of their
// sources; the exported dictionary shares both and the event's texts
// (VynText), so no text is copied per event. Builders of the hub carry a
// per-thread copy of its link, and events of the hub start and end through
// the hub directly, so recording threads write no shared counter. A
// recording by name makes its builder on the caller's stack, and the
// export is built and handed to the producer in the one locked pass of the
// event's end.
#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/value.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKCommonAttributes.h"
#include "core/event/TVKPublished.h"
#include "core/event/TVKTextMapPropagator.h"
#include "core/event/VynEvent.h"
#include "core/event/VynEventBuilder.h"
#include "core/event/VynEventProtocols.h"
#include "core/event/VynEventTracer.h"
#include "core/event/VynProducerProtocol.h"
#include "core/utils/TVKTypes.h"

// The part of a remote-configuration tracing rule that header injection
// reads: whether the rule is enabled and its header protocols ("w3c" or
// "tracecontext" for the W3C trace context, "sw8"; other names are
// ignored).
struct TVKTracingRuleHeaders {
  bool enable = false;
  std::vector<std::string> protocols;
};

class TVKTelemetry : public VynExporterProtocol,
                     public VynEventProviderProtocol,
                     public VynEventProcessorProtocol,
                     public std::enable_shared_from_this<TVKTelemetry> {
 public:
  using StringMap = std::map<std::string, std::string>;
  // One attribute of a fixed list: the texts stay the caller's for the call.
  using AttributePair = std::pair<std::string_view, std::string_view>;
  using SpanCustomization = std::function<void(VynEventBuilder&)>;
  using Operation = std::function<void(const std::shared_ptr<VynEvent>&)>;
  using HeaderOperation = std::function<void(const TVKHeaderMap&)>;

  // Use telemetry(): the tracer reaches the hub through a weak reference.
  TVKTelemetry();
  ~TVKTelemetry() override;
  static std::shared_ptr<TVKTelemetry> telemetry();

  // ---- Life cycle ----
  // Makes the producer for `upload_address` (initProcessor) and a tracer
  // with the hub as processor and provider (initTracer); each call replaces
  // both. A missing address or factory leaves the producer null (export then
  // logs "producer is nil").
  void initTelemetry(const TVKOptionalString& upload_address);
  void initProcessor(const TVKOptionalString& upload_address);
  void initTracer();
  void setProducerFactory(VynProducerFactory factory);
  // Once set, ended events are dropped at export (the agent was stopped).
  void setAgentStopped(bool stopped);
  bool isAgentStopped() const;
  std::shared_ptr<VynEventTracer> tracer() const;
  std::shared_ptr<VynProducerProtocol> producer() const;
  // The stores the hub reads (not owned; they must outlive the hub).
  void setCommonAttributeStore(TVKCommonAttributeStore* store);
  void setActivityData(TVKActivityData* activity);
  TVKActivityData& activityData() const;

  // ---- Recording ----
  // Null before initTelemetry().
  std::shared_ptr<VynEventBuilder> spanBuilder(std::string name) const;
  std::shared_ptr<VynEventBuilder> obtainEventBuilder(std::string name,
                                                      const StringMap& attributes) const;
  // The core: start time, customization, start, common attributes, active
  // push, operation, immediate end. Answers the started event (null without
  // builder).
  std::shared_ptr<VynEvent> recordEvent(const std::shared_ptr<VynEventBuilder>& builder,
                                        bool active, bool immediate_end,
                                        const SpanCustomization& span_customization,
                                        const Operation& operation);
  std::shared_ptr<VynEvent> recordEvent(std::string name, const StringMap& attributes, bool active,
                                        bool immediate_end,
                                        const SpanCustomization& span_customization,
                                        const Operation& operation);
  // Shorter forms (not active and ended at once unless given).
  std::shared_ptr<VynEvent> recordEvent(std::string name, const StringMap& attributes) {
    return recordEvent(std::move(name), attributes, false, true, nullptr, nullptr);
  }
  std::shared_ptr<VynEvent> recordEvent(std::string name, const StringMap& attributes,
                                        std::same_as<bool> auto active) {
    return recordEvent(std::move(name), attributes, active, true, nullptr, nullptr);
  }
  std::shared_ptr<VynEvent> recordEvent(std::string name, const StringMap& attributes,
                                        std::same_as<bool> auto active,
                                        std::same_as<bool> auto immediate_end) {
    return recordEvent(std::move(name), attributes, active, immediate_end, nullptr, nullptr);
  }
  std::shared_ptr<VynEvent> recordEvent(std::string name, const StringMap& attributes,
                                        const SpanCustomization& span_customization) {
    return recordEvent(std::move(name), attributes, false, true, span_customization, nullptr);
  }
  std::shared_ptr<VynEvent> recordEvent(std::string name, const StringMap& attributes,
                                        const Operation& operation) {
    return recordEvent(std::move(name), attributes, false, true, nullptr, operation);
  }
  std::shared_ptr<VynEvent> recordEvent(std::string name, const StringMap& attributes,
                                        const SpanCustomization& span_customization,
                                        const Operation& operation) {
    return recordEvent(std::move(name), attributes, false, true, span_customization, operation);
  }
  std::shared_ptr<VynEvent> recordEvent(std::string name, const StringMap& attributes,
                                        std::same_as<bool> auto active,
                                        const SpanCustomization& span_customization) {
    return recordEvent(std::move(name), attributes, active, true, span_customization, nullptr);
  }
  std::shared_ptr<VynEvent> recordEvent(std::string name, const StringMap& attributes,
                                        std::same_as<bool> auto active,
                                        const Operation& operation) {
    return recordEvent(std::move(name), attributes, active, true, nullptr, operation);
  }
  std::shared_ptr<VynEvent> recordEvent(std::string name, const StringMap& attributes,
                                        std::same_as<bool> auto active,
                                        std::same_as<bool> auto immediate_end,
                                        const Operation& operation) {
    return recordEvent(std::move(name), attributes, active, immediate_end, nullptr, operation);
  }

  // recordEvent(name, attributes) for a fixed list of attributes, without a
  // map: the event gets the same entries in the same order as from the
  // StringMap of these pairs (sorted by key; of equal keys the first
  // counts). Not active, ended at once: its end time is its start time (one
  // clock reading), as for recordEvent() of a new, not active event ended at
  // once without customization or operation.
  // Bit i of `object_json` set: the text of pair i (i < 64) is an object's
  // JSON text as plat::AppendJson writes it, and its attribute says so
  // (VynAttribute::objectJson): the processor merges such a
  // "custom.extra_info" into "properties" without reading it back.
  // With `static_keys`, every key is a text in static storage (the key
  // constants, all ASCII: see VynText::Static): the event keeps it by address (VynText::Static), which
  // also lets the processor reuse its per-key work for the next event of
  // the same keys.
  std::shared_ptr<VynEvent> recordEventPairs(std::string name, std::span<const AttributePair> attributes,
                                             uint64_t object_json = 0, bool static_keys = false);

  // A builder for one recording by recordBuilt(), made on the caller's
  // stack (nullopt before initTelemetry()). The caller fills it (a builder
  // that nobody else sees may take its attributes appended without lookups,
  // VynAttributes::appendAbsent), records it once and drops it.
  std::optional<VynEventBuilder> stackBuilder(std::string name) const;
  // recordEvent() of a builder from stackBuilder() that only the caller has
  // seen: not active, ended at once (one clock reading, as
  // recordEventPairs()), the builder's attributes moved into the event.
  std::shared_ptr<VynEvent> recordBuilt(VynEventBuilder& builder);

  // Sets "user.tags" / "properties" on the event to the compact JSON text of
  // `extra_info` when it is an object that JSON can represent; otherwise
  // leaves the event unchanged.
  void setUserExtraInfo(VynEvent& event, const plat::Value& extra_info) const;
  void setExtraInfo(VynEvent& event, const plat::Value& extra_info) const;
  void setParent(VynEventBuilder& builder, std::string trace_id, std::string span_id) const;
  // Removes the event from the active stack wherever it sits, then ends it
  // at TVKClock::date(). Null is ignored.
  void endSpan(const std::shared_ptr<VynEvent>& event);
  void setAttribute(VynEvent& event, std::string_view key, std::string value) const;
  // Time `operation` and set the whole milliseconds it took as an int
  // attribute under `key`; a null operation does nothing.
  void recordOperation(VynEventBuilder& builder, std::string_view key,
                       const std::function<void(VynEventBuilder&)>& operation) const;
  void recordOperation2(VynEvent& event, std::string_view key,
                        const std::function<void(VynEvent&)>& operation) const;

  // ---- Extra information (host-supplied; non-object values are ignored) ----
  void setExtraInfo(const plat::Value& extra_info);
  void addExtraInfo(const plat::Value& extra_info);
  void setUserExtraInfo(const plat::Value& extra_info);
  void addUserExtraInfo(const plat::Value& extra_info);
  plat::Value cachedExtraInfo() const;
  plat::Value cachedUserExtraInfo() const;

  // ---- Provider ----
  // A new resource describing application, system, device, agent and tenant.
  std::shared_ptr<VynResource> provideResoruce() override;
  // The same resource's entries: one immutable snapshot per thread and
  // store change, shared by the events this thread records.
  std::shared_ptr<const VynResource::Attributes> provideResourceAttributes() override;
  VynAttributes provideAttributes() override;  // empty

  // ---- Processor ----
  // Drops events whose session is not sampled; else flattens and exports.
  // Always answers true.
  bool onEnd(VynEvent& event) override;
  // The flat dictionary an ended event exports as (no sampling check).
  VynExportedEvent exportDictionary(VynEvent& event);

  // ---- Exporter ----
  bool exportEvent(const VynExportedEvent& event) override;
  // At the verbose level, logs the dictionary as sorted "key: value" lines.
  bool exportEventForDebugging(const VynExportedEvent& event) const;
  static void tvk_appendLn(std::string& text, std::string_view line);

  // ---- Trace headers ----
  // Writes the headers of the enabled rules' protocols for the event's
  // context and hands them to `operation` (also when none was written).
  // Answers false without rules, URL or event.
  bool injectTraceHeader(const TVKOptionalString& url,
                         const std::vector<TVKTracingRuleHeaders>& tracing_rules,
                         const std::shared_ptr<VynEvent>& event,
                         const HeaderOperation& operation) const;

 private:
  struct Wiring {
    std::shared_ptr<VynEventTracer> tracer;
    std::shared_ptr<VynProducerProtocol> producer;
    std::weak_ptr<TVKTelemetry> self;  // what the tracer's links refer to
  };
  struct ExtraInfo {
    plat::Value dict = plat::Value::MakeObject();
    TVKOptionalString json = std::string("{}");  // nullopt: no JSON form
  };
  class Link;

  static void ChangeExtraInfo(TVKPublished<ExtraInfo>& store, const plat::Value& extra_info,
                              bool keep_existing, const char* operation);
  TVKCommonAttributeStore& Store() const;
  // This thread's processor and provider link for the current tracer (null
  // without tracer): builders made here use it, so the reference counts
  // every recording touches belong to the recording thread.
  const std::shared_ptr<Link>& ThreadLink() const;
  void AddCommonAttributes(VynEvent& event);
  // The same into the state of an event being made (`event` null), which
  // nobody else can see yet: nothing is locked. Else into `event`.
  // `droppable` false: none of the event's own keys is one the common
  // attributes replace (user id, tags, properties), so none is looked for.
  void AddCommon(VynEvent* event, VynEvent::State* fresh_state, bool droppable = true);
  // Sets `attributes` on a builder (appended without lookups when it has
  // none yet).
  static void SetBuilderAttributes(VynEventBuilder& builder, const StringMap& attributes);
  // The same for a fixed list, into a dictionary that has no entries yet
  // (`object_json` and `static_keys` as for recordEventPairs()). Answers
  // whether a key is one AddCommon() may drop (its `droppable`).
  static bool SetPairs(VynAttributes& attrs, std::span<const AttributePair> attributes, uint64_t object_json,
                       bool static_keys);
  // recordEvent(builder, ...); `sole_owner`: the caller holds the only
  // reference to the builder and drops it afterwards. `thread_link`:
  // ThreadLink() as the caller already read it in this call (null: read it
  // here).
  std::shared_ptr<VynEvent> Record(VynEventBuilder* builder, bool sole_owner, bool active, bool immediate_end,
                                   const SpanCustomization& span_customization,
                                   const Operation& operation, const Link* thread_link = nullptr);
  // exportDictionary() building into `storage` (cleared first); with
  // `borrow`, the dictionary reads the state's string attributes in place
  // (VynExportedEvent::Borrowed) and must not outlive the lock. With
  // `sampled`, first answers there whether the event's session is sampled,
  // and makes nothing (an empty dictionary) when it is not.
  // (Called with the event's lock held; applies the state's defaults.)
  VynExportedEvent BuildExport(const VynEvent::State& state,
                               std::vector<VynExportedEvent::Entry>&& storage, bool borrow,
                               bool* sampled = nullptr);

  TVKPublished<Wiring> wiring_;
  TVKPublished<ExtraInfo> extra_info_;       // "properties"
  TVKPublished<ExtraInfo> user_extra_info_;  // "user.tags"
  plat::Mutex factory_mu_;
  VynProducerFactory producer_factory_ GUARDED_BY(factory_mu_);
  std::atomic<bool> agent_stopped_{false};
  std::atomic<TVKCommonAttributeStore*> store_{nullptr};
  std::atomic<TVKActivityData*> activity_{nullptr};
};
