// VynEvent is one observation of the agent: a named span with a trace id, a
// span id, start and end dates, a duration in milliseconds, typed attributes
// (its own, over optional shared default attributes) and the resource of
// the emitting application (shared with the other events of the same
// resource snapshot until someone changes it). When it ends it hands itself,
// once, to its processor.
//
// Thread safety: every method may be called from any thread. All fields are
// guarded by the event's lock, a recursive mutex: end() holds it while the
// processor runs, and the processor may read and write the event's
// attributes on that same thread. Ending is therefore serialised with every
// attribute write, and the event reaches its processor at most once
// whatever the number of end() calls and threads. (An event that only its
// recording thread can reach yet is filled and may be ended without the
// lock: FillState, endUnpublished().)
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/foundation/mutex.h"
#include "core/event/TVKDate.h"
#include "core/event/VynAttribute.h"
#include "core/event/VynEventProtocols.h"
#include "core/event/VynResource.h"
#include "core/event/VynText.h"
#include "core/utils/TVKTypes.h"

class VynEvent {
 public:
  // Every field of the event, guarded by its lock.
  struct State {
    bool isRecording = true;
    bool isEnd = false;
    std::string name;
    VynText traceId;
    VynText spanId;
    TVKOptionalString parentSpanId;
    TVKDate start;
    std::optional<TVKDate> end;
    int64_t duration = 0;
    // Mutable: readers fold `defaults` in under the lock (see below).
    mutable VynAttributes attributes;
    // Attributes that apply where `attributes` has no entry with the same
    // key, shared by many events (the hub's common attributes); null when
    // none. Folded into `attributes` (appended after its own entries)
    // before anything hands the dictionary out, so only the event's own
    // lookups and the hub's processor ever see the two apart.
    mutable std::shared_ptr<const VynAttributes> defaults;
    // The resource: its entries as an immutable snapshot, and the resource
    // object once someone asked for it (made on demand from the snapshot;
    // from then on the object is the truth).
    // Mutable: resource() makes the object under the lock from a const reader.
    mutable std::shared_ptr<const VynResource::Attributes> resourceAttributes;
    mutable std::shared_ptr<VynResource> resource;
    std::shared_ptr<VynEventProcessorProtocol> processor;

    // The resource entries (never null).
    std::shared_ptr<const VynResource::Attributes> resourceSnapshot() const;
  };

  // initWithProcessor: empty attributes, an empty resource, recording.
  explicit VynEvent(std::shared_ptr<VynEventProcessorProtocol> processor);
  // An event whose state `fill(State&)` sets up while the event is being
  // made, before anyone can see it (so no lock is taken).
  struct FillState {};
  template <typename F>
  VynEvent(FillState, F&& fill) {
    fill(state_);
  }
  VynEvent(const VynEvent&) = delete;
  VynEvent& operator=(const VynEvent&) = delete;

  // Attribute writers: a string or 32-bit integer wrapped in a VynAttribute,
  // or an attribute stored as given. They replace an earlier value.
  void setAttribute(std::string_view key, std::string value);
  void setAttribute(std::string_view key, const char* value);
  void setAttribute(std::string_view key, int32_t value);
  void setAttribute(std::string_view key, VynAttribute value);
  // Attributes that apply where the event has none of its own with the
  // same key (replaces earlier defaults; see State::defaults).
  void setDefaultAttributes(std::shared_ptr<const VynAttributes> defaults);
  // Readers answer copies.
  std::optional<VynAttribute> attribute(std::string_view key) const;
  TVKOptionalString attributeString(std::string_view key) const;
  bool hasAttribute(std::string_view key) const;
  VynAttributes attributes() const;
  void setAttributes(VynAttributes attributes);
  // Run `f` with the attribute dictionary, or the whole state, under the
  // event's lock (one lock for many reads or writes).
  template <typename F>
  void withAttributes(F&& f) const {
    plat::RecursiveMutexLock l(lock_);
    FoldDefaults();
    f(static_cast<const VynAttributes&>(state_.attributes));
  }
  template <typename F>
  void updateAttributes(F&& f) {
    plat::RecursiveMutexLock l(lock_);
    FoldDefaults();
    f(state_.attributes);
  }
  template <typename F>
  void updateState(F&& f) {
    plat::RecursiveMutexLock l(lock_);
    FoldDefaults();
    f(state_);
  }
  template <typename F>
  void withState(F&& f) const {
    plat::RecursiveMutexLock l(lock_);
    FoldDefaults();
    f(static_cast<const State&>(state_));
  }
  // The state as stored, `defaults` not folded in: for readers that apply
  // them themselves (the hub's processor; cheaper for one pass).
  template <typename F>
  void withUnfoldedState(F&& f) const {
    plat::RecursiveMutexLock l(lock_);
    f(static_cast<const State&>(state_));
  }
  // The same for a processor's onEnd(), which runs while the ending thread
  // holds the event's lock already, or while nobody else can reach the
  // event (see VynEventProcessorProtocol): the lock is not taken again.
  template <typename F>
  void withUnfoldedStateWhileEnding(F&& f) const {
    lock_.AssertHeld();
    f(static_cast<const State&>(state_));
  }
  template <typename F>
  void updateUnfoldedState(F&& f) {
    plat::RecursiveMutexLock l(lock_);
    f(state_);
  }

  // Ends the event at `end_date`: answers false when it already ended or has
  // no processor; otherwise marks it ended, sets the end date and the
  // duration (whole milliseconds between the dates' uptime tags, truncated
  // toward zero into the 32-bit range), stops recording and answers the
  // processor's onEnd(), still under the lock.
  bool end(const TVKDate& end_date);
  // The same, except that when the event's processor is `expected`, `direct`
  // receives onEnd() in its place. For a caller whose `expected` processor
  // only forwards to `direct`: it skips the forwarding step.
  bool endThrough(const TVKDate& end_date, const VynEventProcessorProtocol* expected,
                  VynEventProcessorProtocol& direct);
  // endThrough() for an event that only the calling thread can reach yet
  // (made on it and handed to nobody, as FillState makes one): the same
  // steps without taking the lock, which guards against no one then. Its
  // processor runs without the lock too (and may take it: it is recursive).
  bool endUnpublished(const TVKDate& end_date, const VynEventProcessorProtocol* expected,
                      VynEventProcessorProtocol& direct) NO_THREAD_SAFETY_ANALYSIS;

  std::string traceIdHexString() const { return traceId(); }
  std::string spanIdHexString() const { return spanId(); }

  // Property accessors.
  bool isRecording() const;
  bool isEnd() const;
  void setIsEnd(bool is_end);
  std::string name() const;
  void setName(std::string name);
  std::string traceId() const;
  void setTraceId(std::string trace_id);
  std::string spanId() const;
  void setSpanId(std::string span_id);
  TVKOptionalString parentSpanId() const;
  void setParentSpanId(TVKOptionalString parent_span_id);
  TVKDate start() const;
  void setStart(TVKDate start);
  std::optional<TVKDate> getEndTime() const;
  void setEnd(std::optional<TVKDate> end);
  int64_t duration() const;
  void setDuration(int64_t duration);
  // The resource object itself (never null; it has its own lock; made on
  // first request over the event's resource entries).
  std::shared_ptr<VynResource> resource() const;
  void setResource(std::shared_ptr<VynResource> resource);
  std::shared_ptr<VynEventProcessorProtocol> processor() const;
  void setProcessor(std::shared_ptr<VynEventProcessorProtocol> processor);

  // "name traceId spanId" for log lines.
  std::string description() const;

 private:
  // Marks the event ended at `end_date` (end date, duration, not
  // recording); false when it had ended already. Lock held.
  bool MarkEnded(const TVKDate& end_date) REQUIRES(lock_);
  // Appends the defaults the event does not override; lock held.
  void FoldDefaults() const REQUIRES(lock_);
  // The attribute under `key`, own or default; lock held.
  const VynAttribute* Find(std::string_view key) const REQUIRES(lock_);

  mutable plat::RecursiveMutex lock_;
  State state_ GUARDED_BY(lock_);
};
