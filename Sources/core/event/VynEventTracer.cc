/*
 * A tracer hands its one processor and provider to each builder it makes; its resource is whatever
 * the provider answers, and updating it does nothing.
 */
#include "core/event/VynEventTracer.h"

#include <utility>

VynEventTracer::VynEventTracer(std::shared_ptr<VynEventProcessorProtocol> processor,
                               std::shared_ptr<VynEventProviderProtocol> provider)
    : processor_(std::move(processor)), provider_(std::move(provider)) {}

std::shared_ptr<VynEventTracer> VynEventTracer::tracer(
    std::shared_ptr<VynEventProcessorProtocol> processor,
    std::shared_ptr<VynEventProviderProtocol> provider) {
  return std::make_shared<VynEventTracer>(std::move(processor), std::move(provider));
}

std::shared_ptr<VynEventBuilder> VynEventTracer::eventBuilder(std::string name) const {
  // The builder shares these pointers, so all builders of one tracer report to the same processor.
  return std::make_shared<VynEventBuilder>(std::move(name), provider_, processor_);
}

std::shared_ptr<VynResource> VynEventTracer::getActiveResource() const {
  return provider_ ? provider_->provideResoruce() : nullptr;
}

void VynEventTracer::updateActiveResource(const std::shared_ptr<VynResource>&) const {}
