// VynProducerProtocol is the hub's seam to the upload bridge: the bridge
// takes each exported event dictionary and adds it to the upload client as
// one log. The hub makes its producer through a factory given the upload
// address, once per initTelemetry().
//
// Thread safety: addEvent() is called from whatever thread ends an event,
// possibly from several at once; implementations must be thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/event/VynExportedEvent.h"

class VynProducerProtocol {
 public:
  virtual ~VynProducerProtocol() = default;
  // Answers true when the upload client accepted the log.
  virtual bool addEvent(const VynExportedEvent& event) = 0;
};

using VynProducerFactory =
    std::function<std::shared_ptr<VynProducerProtocol>(const std::string& upload_address)>;
