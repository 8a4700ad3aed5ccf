// VynEventProcessor is the default processor (accepts every event);
// VynMultiEventProcessor chains processors: each runs in order, and after
// the first that answers false the rest are skipped and the answer is false.
// VynEventProvider is the empty provider base.
//
// Thread safety: constant after construction; onEnd() may run on any thread
// as far as the chained processors allow.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "core/event/VynEventProtocols.h"

class VynEventProcessor : public VynEventProcessorProtocol {
 public:
  bool onEnd(VynEvent& event) override;
};

class VynEventProvider {};

class VynMultiEventProcessor : public VynEventProcessorProtocol {
 public:
  using ProcessorPtr = std::shared_ptr<VynEventProcessorProtocol>;
  // initWithProcessors: keeps a copy of the list.
  explicit VynMultiEventProcessor(std::vector<ProcessorPtr> processors);
  // A new chain of the non-null processors, in order.
  static std::shared_ptr<VynMultiEventProcessor> processor(
      std::initializer_list<ProcessorPtr> list);

  bool onEnd(VynEvent& event) override;
  const std::vector<ProcessorPtr>& processors() const { return processors_; }

 private:
  const std::vector<ProcessorPtr> processors_;
};
