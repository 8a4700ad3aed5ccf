#include "core/event/VynEventBuilder.h"

#include <utility>

#include "core/event/TVKClock.h"
#include "core/event/VynEvent.h"
#include "core/event/VynIdGenerator.h"

VynEventBuilder::VynEventBuilder(std::string name,
                                 std::shared_ptr<VynEventProviderProtocol> provider,
                                 std::shared_ptr<VynEventProcessorProtocol> processor)
    : name_(std::move(name)), provider_(std::move(provider)), processor_(std::move(processor)) {
  attributes_.reserve(8);  // one allocation for a typical recording
}

VynEventBuilder& VynEventBuilder::setParent(std::optional<VynContext> context) {
  context_ = std::move(context);
  return *this;
}

VynEventBuilder& VynEventBuilder::setStartTime(std::optional<TVKDate> start) {
  start_ = start;
  return *this;
}

VynEventBuilder& VynEventBuilder::setAttribute(std::string_view key, std::string value) {
  return setAttribute(key, VynAttribute::stringValue(std::move(value)));
}
VynEventBuilder& VynEventBuilder::setAttribute(std::string_view key, const char* value) {
  return setAttribute(key, value ? VynAttribute::stringValue(value) : VynAttribute());
}
VynEventBuilder& VynEventBuilder::setAttribute(std::string_view key, int32_t value) {
  return setAttribute(key, VynAttribute::intValue(value));
}
VynEventBuilder& VynEventBuilder::setAttribute(std::string_view key, double value) {
  return setAttribute(key, VynAttribute::doubleValue(value));
}
VynEventBuilder& VynEventBuilder::setAttribute(std::string_view key, bool value) {
  return setAttribute(key, VynAttribute::boolValue(value));
}
VynEventBuilder& VynEventBuilder::setAttribute(std::string_view key, VynAttribute value) {
  attributes_.set(key, std::move(value));
  return *this;
}

std::shared_ptr<VynEvent> VynEventBuilder::startEvent() {
  auto event = std::make_shared<VynEvent>(processor_);
  if (provider_) {
    VynAttributes provided = provider_->provideAttributes();
    if (!provided.empty()) attributes_.merge(provided);  // the provider wins
  }
  std::shared_ptr<VynResource> provided_resource =
      provider_ ? provider_->provideResoruce() : nullptr;
  event->updateState([&](VynEvent::State& s) {
    s.name = name_;
    s.spanId = VynIdGenerator::spanId();
    s.traceId = context_ ? context_->traceId() : VynIdGenerator::traceId();
    // Room for the attributes a recorder adds after the start.
    s.attributes.reserve(attributes_.size() + 12);
    for (const auto& [k, v] : attributes_) {
      if (!v.value().is_null()) s.attributes.set(k, v);
    }
    if (provided_resource) s.resource->merge(provided_resource);
    s.start = start_ ? *start_ : TVKClock::date();
  });
  return event;
}
