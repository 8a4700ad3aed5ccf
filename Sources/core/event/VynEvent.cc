/*
 * Implements the event's locked accessors, its attribute lookup over shared defaults, and ending.
 * The accessors and end() take the recursive lock_, and the private helpers expect it held. Shared
 * defaults stay separate until a reader that hands out the dictionary folds them in. Single-key
 * lookups search the event's own entries and then the defaults, without folding. Ending marks the
 * state once and hands the event to its processor under that same lock, so the processor may
 * re-enter the event's methods.
 */
#include "core/event/VynEvent.h"

#include <utility>

#include "Platform/foundation/no_destructor.h"
#include "core/utils/TVKTypes.h"

using Guard = plat::RecursiveMutexLock;

// Only the processor is set here; everything else keeps State's defaults, so the event starts
// recording with empty attributes.
VynEvent::VynEvent(std::shared_ptr<VynEventProcessorProtocol> processor) {
  state_.processor = std::move(processor);
}

namespace {

// One shared empty dictionary that is never destroyed, so events without a resource get a non-null
// snapshot without a new allocation each time.
const std::shared_ptr<const VynResource::Attributes>& NoAttributes() {
  // Never destroyed: the entries of every event without a resource.
  static plat::NoDestructor<std::shared_ptr<const VynResource::Attributes>> none(
      std::make_shared<VynResource::Attributes>());
  return *none;
}

}  // namespace

std::shared_ptr<const VynResource::Attributes> VynEvent::State::resourceSnapshot() const {
  // A resource object, once made, takes precedence over the snapshot it was made from; with
  // neither, the shared empty dictionary is answered.
  if (resource) return resource->attributes();
  return resourceAttributes ? resourceAttributes : NoAttributes();
}

void VynEvent::setAttribute(std::string_view key, std::string value) {
  setAttribute(key, VynAttribute::stringValue(std::move(value)));
}
void VynEvent::setAttribute(std::string_view key, const char* value) {
  // A null C string stores a null attribute rather than an empty string.
  setAttribute(key, value ? VynAttribute::stringValue(value) : VynAttribute());
}
void VynEvent::setAttribute(std::string_view key, int32_t value) {
  setAttribute(key, VynAttribute::intValue(value));
}
void VynEvent::setAttribute(std::string_view key, VynAttribute value) {
  Guard l(lock_);
  state_.attributes.set(key, std::move(value));
}

void VynEvent::FoldDefaults() const {
  if (!state_.defaults) return;
  // The defaults are taken out and left null before the loop, so the fold happens once and later
  // lookups see only the folded dictionary. The local pointer keeps the shared entries alive while
  // they are copied.
  std::shared_ptr<const VynAttributes> defaults = std::move(state_.defaults);
  state_.defaults.reset();
  for (const auto& [k, v] : *defaults) {
    // The event's own entries win: a default under key "a" is appended, after the event's own
    // entries, only when the event has no "a".
    if (!state_.attributes.contains(k.view())) state_.attributes.appendAbsent(k, v);
  }
}

const VynAttribute* VynEvent::Find(std::string_view key) const {
  // Looks up without folding, so a single read copies no defaults into the event.
  if (const VynAttribute* a = state_.attributes.find(key)) return a;
  return state_.defaults ? state_.defaults->find(key) : nullptr;
}

void VynEvent::setDefaultAttributes(std::shared_ptr<const VynAttributes> defaults) {
  Guard l(lock_);
  state_.defaults = std::move(defaults);
}

std::optional<VynAttribute> VynEvent::attribute(std::string_view key) const {
  Guard l(lock_);
  const VynAttribute* a = Find(key);
  if (!a) return std::nullopt;
  return *a;
}

TVKOptionalString VynEvent::attributeString(std::string_view key) const {
  Guard l(lock_);
  const VynAttribute* a = Find(key);
  if (!a) return std::nullopt;
  return a->stringValue();
}

bool VynEvent::hasAttribute(std::string_view key) const {
  Guard l(lock_);
  return Find(key) != nullptr;
}

VynAttributes VynEvent::attributes() const {
  Guard l(lock_);
  FoldDefaults();
  return state_.attributes;
}

void VynEvent::setAttributes(VynAttributes attributes) {
  Guard l(lock_);
  state_.attributes = std::move(attributes);
  // The new dictionary replaces the defaults as well, so they cannot reappear on a later fold.
  state_.defaults.reset();
}

bool VynEvent::MarkEnded(const TVKDate& end_date) {
  // While isEnd is set, a second call changes nothing and answers false, so the processor is
  // reached at most once through this path.
  if (state_.isEnd) return false;
  state_.isEnd = true;
  state_.end = end_date;
  // The duration is derived from the stored start and this end date.
  state_.duration = state_.start.wholeMillisecondsTo(&*state_.end);
  state_.isRecording = false;
  return true;
}

bool VynEvent::end(const TVKDate& end_date) {
  Guard l(lock_);
  if (!state_.processor) return false;
  // Keep the processor alive for the call even if it replaces itself.
  std::shared_ptr<VynEventProcessorProtocol> processor = state_.processor;
  // onEnd() runs only when MarkEnded() succeeded, and the lock is still held while it runs.
  return MarkEnded(end_date) && processor->onEnd(*this);
}

bool VynEvent::endThrough(const TVKDate& end_date, const VynEventProcessorProtocol* expected,
                          VynEventProcessorProtocol& direct) {
  Guard l(lock_);
  return endUnpublished(end_date, expected, direct);
}

bool VynEvent::endUnpublished(const TVKDate& end_date, const VynEventProcessorProtocol* expected,
                              VynEventProcessorProtocol& direct) {
  // When the event's processor is not the expected one, or none was expected, this falls back to
  // end(), which takes the lock and calls the event's own processor.
  if (state_.processor.get() != expected || !expected) return end(end_date);
  // The caller keeps `direct` alive for the call.
  return MarkEnded(end_date) && direct.onEnd(*this);
}

bool VynEvent::isRecording() const {
  Guard l(lock_);
  return state_.isRecording;
}
bool VynEvent::isEnd() const {
  Guard l(lock_);
  return state_.isEnd;
}
void VynEvent::setIsEnd(bool is_end) {
  Guard l(lock_);
  state_.isEnd = is_end;
}
std::string VynEvent::name() const {
  Guard l(lock_);
  return state_.name;
}
void VynEvent::setName(std::string name) {
  Guard l(lock_);
  state_.name = std::move(name);
}
std::string VynEvent::traceId() const {
  Guard l(lock_);
  return state_.traceId.str();
}
void VynEvent::setTraceId(std::string trace_id) {
  Guard l(lock_);
  state_.traceId = std::move(trace_id);
}
std::string VynEvent::spanId() const {
  Guard l(lock_);
  return state_.spanId.str();
}
void VynEvent::setSpanId(std::string span_id) {
  Guard l(lock_);
  state_.spanId = std::move(span_id);
}
TVKOptionalString VynEvent::parentSpanId() const {
  Guard l(lock_);
  return state_.parentSpanId;
}
void VynEvent::setParentSpanId(TVKOptionalString parent_span_id) {
  Guard l(lock_);
  state_.parentSpanId = std::move(parent_span_id);
}
TVKDate VynEvent::start() const {
  Guard l(lock_);
  return state_.start;
}
void VynEvent::setStart(TVKDate start) {
  Guard l(lock_);
  state_.start = start;
}
std::optional<TVKDate> VynEvent::getEndTime() const {
  Guard l(lock_);
  return state_.end;
}
void VynEvent::setEnd(std::optional<TVKDate> end) {
  Guard l(lock_);
  state_.end = end;
}
int64_t VynEvent::duration() const {
  Guard l(lock_);
  return state_.duration;
}
void VynEvent::setDuration(int64_t duration) {
  Guard l(lock_);
  state_.duration = duration;
}
std::shared_ptr<VynResource> VynEvent::resource() const {
  Guard l(lock_);
  if (!state_.resource) {
    // Made once, on demand; the event's state is logically unchanged.
    state_.resource = VynResource::withAttributes(state_.resourceAttributes);
    state_.resourceAttributes.reset();
  }
  return state_.resource;
}
void VynEvent::setResource(std::shared_ptr<VynResource> resource) {
  Guard l(lock_);
  // A null resource is replaced by VynResource::resource(), which keeps resource() from answering
  // null.
  state_.resource = resource ? std::move(resource) : VynResource::resource();
  state_.resourceAttributes.reset();
}
std::shared_ptr<VynEventProcessorProtocol> VynEvent::processor() const {
  Guard l(lock_);
  return state_.processor;
}
void VynEvent::setProcessor(std::shared_ptr<VynEventProcessorProtocol> processor) {
  Guard l(lock_);
  state_.processor = std::move(processor);
}

std::string VynEvent::description() const {
  Guard l(lock_);
  return "<VynEvent name: " + state_.name + ", traceId: " + state_.traceId.str() +
         ", spanId: " + state_.spanId.str() + ">";
}
