#include "core/event/VynEvent.h"

#include <utility>

using Guard = std::lock_guard<std::recursive_mutex>;

VynEvent::VynEvent(std::shared_ptr<VynEventProcessorProtocol> processor)
    : resource_(VynResource::resource()), processor_(std::move(processor)) {}

void VynEvent::setAttribute(std::string_view key, std::string value) {
  setAttribute(key, VynAttribute::stringValue(std::move(value)));
}
void VynEvent::setAttribute(std::string_view key, const char* value) {
  setAttribute(key, value ? VynAttribute::stringValue(value) : VynAttribute());
}
void VynEvent::setAttribute(std::string_view key, int32_t value) {
  setAttribute(key, VynAttribute::intValue(value));
}
void VynEvent::setAttribute(std::string_view key, VynAttribute value) {
  Guard l(lock_);
  attributes_.set(key, std::move(value));
}

std::optional<VynAttribute> VynEvent::attribute(std::string_view key) const {
  Guard l(lock_);
  const VynAttribute* a = attributes_.find(key);
  if (!a) return std::nullopt;
  return *a;
}

std::optional<std::string> VynEvent::attributeString(std::string_view key) const {
  Guard l(lock_);
  const VynAttribute* a = attributes_.find(key);
  if (!a) return std::nullopt;
  return a->stringValue();
}

bool VynEvent::hasAttribute(std::string_view key) const {
  Guard l(lock_);
  return attributes_.contains(key);
}

VynAttributes VynEvent::attributes() const {
  Guard l(lock_);
  return attributes_;
}

void VynEvent::setAttributes(VynAttributes attributes) {
  Guard l(lock_);
  attributes_ = std::move(attributes);
}

bool VynEvent::end(const TVKDate& end_date) {
  Guard l(lock_);
  if (is_end_ || !processor_) return false;
  is_end_ = true;
  end_ = end_date;
  duration_ = start_.wholeMillisecondsTo(&*end_);
  is_recording_ = false;
  // Keep the processor alive for the call even if it replaces itself.
  std::shared_ptr<VynEventProcessorProtocol> processor = processor_;
  return processor->onEnd(*this);
}

bool VynEvent::isRecording() const {
  Guard l(lock_);
  return is_recording_;
}
bool VynEvent::isEnd() const {
  Guard l(lock_);
  return is_end_;
}
void VynEvent::setIsEnd(bool is_end) {
  Guard l(lock_);
  is_end_ = is_end;
}
std::string VynEvent::name() const {
  Guard l(lock_);
  return name_;
}
void VynEvent::setName(std::string name) {
  Guard l(lock_);
  name_ = std::move(name);
}
std::string VynEvent::traceId() const {
  Guard l(lock_);
  return trace_id_;
}
void VynEvent::setTraceId(std::string trace_id) {
  Guard l(lock_);
  trace_id_ = std::move(trace_id);
}
std::string VynEvent::spanId() const {
  Guard l(lock_);
  return span_id_;
}
void VynEvent::setSpanId(std::string span_id) {
  Guard l(lock_);
  span_id_ = std::move(span_id);
}
std::optional<std::string> VynEvent::parentSpanId() const {
  Guard l(lock_);
  return parent_span_id_;
}
void VynEvent::setParentSpanId(std::optional<std::string> parent_span_id) {
  Guard l(lock_);
  parent_span_id_ = std::move(parent_span_id);
}
TVKDate VynEvent::start() const {
  Guard l(lock_);
  return start_;
}
void VynEvent::setStart(TVKDate start) {
  Guard l(lock_);
  start_ = start;
}
std::optional<TVKDate> VynEvent::getEndTime() const {
  Guard l(lock_);
  return end_;
}
void VynEvent::setEnd(std::optional<TVKDate> end) {
  Guard l(lock_);
  end_ = end;
}
int64_t VynEvent::duration() const {
  Guard l(lock_);
  return duration_;
}
void VynEvent::setDuration(int64_t duration) {
  Guard l(lock_);
  duration_ = duration;
}
std::shared_ptr<VynResource> VynEvent::resource() const {
  Guard l(lock_);
  return resource_;
}
void VynEvent::setResource(std::shared_ptr<VynResource> resource) {
  Guard l(lock_);
  resource_ = resource ? std::move(resource) : VynResource::resource();
}
std::shared_ptr<VynEventProcessorProtocol> VynEvent::processor() const {
  Guard l(lock_);
  return processor_;
}
void VynEvent::setProcessor(std::shared_ptr<VynEventProcessorProtocol> processor) {
  Guard l(lock_);
  processor_ = std::move(processor);
}

std::string VynEvent::description() const {
  Guard l(lock_);
  return "<VynEvent name: " + name_ + ", traceId: " + trace_id_ + ", spanId: " + span_id_ + ">";
}
