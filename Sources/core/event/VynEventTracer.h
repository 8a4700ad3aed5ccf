// VynEventTracer binds every builder it makes to one attribute provider and
// one end processor.
// Thread safety: constant after construction; callable from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/event/VynEventBuilder.h"
#include "core/event/VynEventProtocols.h"

class VynEventTracer {
 public:
  VynEventTracer(std::shared_ptr<VynEventProcessorProtocol> processor,
                 std::shared_ptr<VynEventProviderProtocol> provider);
  static std::shared_ptr<VynEventTracer> tracer(
      std::shared_ptr<VynEventProcessorProtocol> processor,
      std::shared_ptr<VynEventProviderProtocol> provider);

  // A new builder with the tracer's provider and processor.
  std::shared_ptr<VynEventBuilder> eventBuilder(std::string name) const;
  // The provider's resource, or null without provider.
  std::shared_ptr<VynResource> getActiveResource() const;
  // Does nothing: the resource is always the provider's.
  void updateActiveResource(const std::shared_ptr<VynResource>& resource) const;

  const std::shared_ptr<VynEventProcessorProtocol>& processor() const { return processor_; }
  const std::shared_ptr<VynEventProviderProtocol>& provider() const { return provider_; }

 private:
  const std::shared_ptr<VynEventProcessorProtocol> processor_;
  const std::shared_ptr<VynEventProviderProtocol> provider_;
};
