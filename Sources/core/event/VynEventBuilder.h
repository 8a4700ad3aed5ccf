// VynEventBuilder collects the name, parent context, start time and
// attributes of one event and starts it. A builder is used for one event,
// by one thread, and then dropped.
//
// Thread safety: none; confined to the thread that uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/event/TVKDate.h"
#include "core/event/VynAttribute.h"
#include "core/event/VynContext.h"
#include "core/event/VynEvent.h"
#include "core/event/VynEventProtocols.h"

class VynEvent;

class VynEventBuilder {
 public:
  VynEventBuilder() = default;
  // initWithName:provider:processor:
  VynEventBuilder(std::string name, std::shared_ptr<VynEventProviderProtocol> provider,
                  std::shared_ptr<VynEventProcessorProtocol> processor);

  // Setters answer the builder, so calls chain.
  VynEventBuilder& setParent(std::optional<VynContext> context);
  VynEventBuilder& setStartTime(std::optional<TVKDate> start);
  const std::optional<TVKDate>& startTime() const { return start_; }

  VynEventBuilder& setAttribute(std::string_view key, std::string value);
  VynEventBuilder& setAttribute(std::string_view key, const char* value);
  VynEventBuilder& setAttribute(std::string_view key, int32_t value);
  VynEventBuilder& setAttribute(std::string_view key, double value);
  VynEventBuilder& setAttribute(std::string_view key, bool value);
  // setAttribute:value: stores the attribute as given.
  VynEventBuilder& setAttribute(std::string_view key, VynAttribute value);

  // Makes the event: a new span id; the parent's trace id or a new one; the
  // provider's attributes over the builder's; the builder's attributes
  // copied into the event (null values skipped); the provider's resource
  // merged into the event's; the start time, or TVKClock::date() when none
  // was set. Nothing is locked or exported here.
  std::shared_ptr<VynEvent> startEvent();
  // The same with `provider` asked in place of the builder's own (for a
  // caller whose builder provider only forwards to `provider`).
  std::shared_ptr<VynEvent> startEvent(VynEventProviderProtocol& provider);
  // The same, moving the builder's attributes, name and processor into the
  // event instead of copying them: the builder is left without them. For a
  // caller that holds the only reference to the builder and drops it
  // afterwards.
  std::shared_ptr<VynEvent> startEventMovingAttributes(VynEventProviderProtocol& provider);
  // startEvent(provider) or, with `move_attributes`, the moving form, with
  // `finish` run on the new event's state once the builder filled it in,
  // while the event is made and before anyone can see it (nothing locked).
  using StateFinisher = std::function<void(VynEvent::State&)>;
  std::shared_ptr<VynEvent> startEvent(VynEventProviderProtocol& provider, bool move_attributes,
                                       const StateFinisher& finish);

  // An event made without a builder: `fill(state)` sets up its whole state
  // while it is made, before anyone can see it (nothing is locked), in the
  // storage startEvent() makes events in. Nothing else is filled in: no
  // ids, no start time, no provider's attributes or resource.
  template <typename F>
  static std::shared_ptr<VynEvent> makeEvent(F&& fill) {
    return MakeEvent([](VynEvent::State& state, void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(state); },
                     &fill);
  }

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::optional<VynContext>& context() const { return context_; }
  const VynAttributes& attributes() const { return attributes_; }
  VynAttributes& mutableAttributes() { return attributes_; }
  const std::shared_ptr<VynEventProviderProtocol>& provider() const { return provider_; }
  const std::shared_ptr<VynEventProcessorProtocol>& processor() const { return processor_; }
  // Declared for the data model; the builder never fills it.
  const std::shared_ptr<VynResource>& resource() const { return resource_; }
  void setResource(std::shared_ptr<VynResource> resource) { resource_ = std::move(resource); }

 private:
  std::shared_ptr<VynEvent> Start(VynEventProviderProtocol* provider, bool move_attributes,
                                  const StateFinisher* finish = nullptr);
  static std::shared_ptr<VynEvent> MakeEvent(void (*fill)(VynEvent::State& state, void* context), void* context);

  std::string name_;
  std::optional<TVKDate> start_;
  std::shared_ptr<VynEventProviderProtocol> provider_;
  std::shared_ptr<VynEventProcessorProtocol> processor_;
  std::optional<VynContext> context_;
  VynAttributes attributes_;
  std::shared_ptr<VynResource> resource_;
};
