/*
 * The default processor accepts every event; the chain asks its processors in order and answers
 * false at the first that does, skipping the rest.
 */
#include "core/event/VynEventProcessor.h"

#include <utility>

bool VynEventProcessor::onEnd(VynEvent&) { return true; }

VynMultiEventProcessor::VynMultiEventProcessor(std::vector<ProcessorPtr> processors)
    : processors_(std::move(processors)) {}

std::shared_ptr<VynMultiEventProcessor> VynMultiEventProcessor::processor(
    std::initializer_list<ProcessorPtr> list) {
  std::vector<ProcessorPtr> kept;
  for (const ProcessorPtr& p : list) {
    if (p) kept.push_back(p);
  }
  return std::make_shared<VynMultiEventProcessor>(std::move(kept));
}

bool VynMultiEventProcessor::onEnd(VynEvent& event) {
  for (const ProcessorPtr& p : processors_) {
    // Null entries, which the constructor keeps, are passed over.
    if (p && !p->onEnd(event)) return false;
  }
  return true;
}
