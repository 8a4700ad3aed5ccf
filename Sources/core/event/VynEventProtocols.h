// The three roles around an event: the provider that supplies the resource
// and attributes every event starts with, the processor that receives each
// event once when it ends, and the exporter that takes the flat dictionary
// an ended event becomes.
//
// Thread safety: implementations are called from whatever thread starts or
// ends an event and must be safe for that. onEnd() runs while the event's
// lock is held, or while no other thread can reach the event yet (an event
// recorded and ended in one call).
#pragma once

#include <memory>

#include "Platform/foundation/value.h"
#include "core/event/VynAttribute.h"
#include "core/event/VynExportedEvent.h"
#include "core/event/VynResource.h"

class VynEvent;

class VynEventProviderProtocol {
 public:
  virtual ~VynEventProviderProtocol() = default;
  // The resource of the emitting application (the name is spelled so).
  virtual std::shared_ptr<VynResource> provideResoruce() = 0;
  // Attributes every event starts with; they replace builder attributes
  // with equal keys.
  virtual VynAttributes provideAttributes() = 0;
  // The resource's entries alone (null: no resource). The default asks
  // provideResoruce(); a provider that keeps a snapshot answers it without
  // making a resource object per event.
  virtual std::shared_ptr<const VynResource::Attributes> provideResourceAttributes() {
    std::shared_ptr<VynResource> r = provideResoruce();
    return r ? r->attributes() : nullptr;
  }
};

class VynEventProcessorProtocol {
 public:
  virtual ~VynEventProcessorProtocol() = default;
  // Called once per event, on the ending thread, under the event's lock
  // (or before the event was handed to anyone: see above).
  virtual bool onEnd(VynEvent& event) = 0;
};

class VynExporterProtocol {
 public:
  virtual ~VynExporterProtocol() = default;
  // Takes the flat event dictionary.
  virtual bool exportEvent(const VynExportedEvent& event) = 0;
};
