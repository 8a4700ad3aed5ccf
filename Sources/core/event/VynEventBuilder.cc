#include "core/event/VynEventBuilder.h"

#include <utility>
#include <vector>

#include "core/event/TVKClock.h"
#include "core/event/VynEvent.h"
#include "core/event/VynIdGenerator.h"

namespace {

// Most events are recorded, ended and dropped on one thread, one after the
// other: each thread keeps the block of its last dropped event (the event
// with its reference counts) for the next one it starts. A thread that is
// ending frees it and keeps none from then on.
thread_local bool t_block_closed = false;
struct KeptBlock {
  void* block = nullptr;
  size_t size = 0;
  ~KeptBlock() {
    t_block_closed = true;
    if (block != nullptr) ::operator delete(block);
  }
};
thread_local KeptBlock t_block;

template <typename T>
struct EventAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from plain operator new");
  EventAllocator() = default;
  template <typename U>
  EventAllocator(const EventAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    const size_t size = n * sizeof(T);
    if (!t_block_closed) {
      KeptBlock& kept = t_block;
      if (kept.block != nullptr && kept.size == size) {
        void* block = kept.block;
        kept.block = nullptr;
        return static_cast<T*>(block);
      }
    }
    return static_cast<T*>(::operator new(size));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t size = n * sizeof(T);
    if (!t_block_closed) {
      KeptBlock& kept = t_block;
      if (kept.block == nullptr) {
        kept.block = p;
        kept.size = size;
        return;
      }
    }
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const EventAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

VynEventBuilder::VynEventBuilder(std::string name,
                                 std::shared_ptr<VynEventProviderProtocol> provider,
                                 std::shared_ptr<VynEventProcessorProtocol> processor)
    : name_(std::move(name)), provider_(std::move(provider)), processor_(std::move(processor)) {}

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
  if (attributes_.empty()) attributes_.reserve(8);  // one allocation for a typical recording
  attributes_.set(key, std::move(value));
  return *this;
}

std::shared_ptr<VynEvent> VynEventBuilder::startEvent() {
  if (!provider_) return Start(nullptr, false);
  // Keep the provider alive for the call.
  std::shared_ptr<VynEventProviderProtocol> provider = provider_;
  return Start(provider.get(), false);
}

std::shared_ptr<VynEvent> VynEventBuilder::startEvent(VynEventProviderProtocol& provider) {
  return Start(&provider, false);
}

std::shared_ptr<VynEvent> VynEventBuilder::startEventMovingAttributes(
    VynEventProviderProtocol& provider) {
  return Start(&provider, true);
}

std::shared_ptr<VynEvent> VynEventBuilder::startEvent(VynEventProviderProtocol& provider,
                                                      bool move_attributes,
                                                      const StateFinisher& finish) {
  return Start(&provider, move_attributes, &finish);
}

std::shared_ptr<VynEvent> VynEventBuilder::MakeEvent(void (*fill)(VynEvent::State& state, void* context),
                                                     void* context) {
  return std::allocate_shared<VynEvent>(EventAllocator<VynEvent>(), VynEvent::FillState{},
                                        [&](VynEvent::State& s) { fill(s, context); });
}

std::shared_ptr<VynEvent> VynEventBuilder::Start(VynEventProviderProtocol* provider,
                                                 bool move_attributes,
                                                 const StateFinisher* finish) {
  if (provider) {
    VynAttributes provided = provider->provideAttributes();
    if (!provided.empty()) attributes_.merge(provided);  // the provider wins
  }
  std::shared_ptr<const VynResource::Attributes> provided_resource =
      provider ? provider->provideResourceAttributes() : nullptr;
  // The state is filled in while the event is made: no lock to take.
  return std::allocate_shared<VynEvent>(EventAllocator<VynEvent>(), VynEvent::FillState{}, [&](VynEvent::State& s) {
    if (move_attributes) {
      s.processor = std::move(processor_);
      s.name = std::move(name_);
    } else {
      s.processor = processor_;
      s.name = name_;
    }
    if (context_) {
      s.spanId = VynIdGenerator::spanIdText();
      s.traceId = VynText(context_->traceId());
    } else {
      VynIdGenerator::newIdTexts(s.traceId, s.spanId);
    }
    if (move_attributes) {
      // Null values are not copied into an event.
      std::vector<std::string> nulls;
      for (const auto& [k, v] : attributes_) {
        if (v.isNull()) nulls.push_back(k.str());
      }
      for (const std::string& k : nulls) attributes_.erase(k);
      s.attributes = std::move(attributes_);
      attributes_.clear();
      // Room for a few attributes a recorder adds after the start.
      s.attributes.reserve(s.attributes.size() + 4);
    } else {
      s.attributes.reserve(attributes_.size() + 4);
      // The new event has no attributes and the builder's keys are unique.
      for (const auto& [k, v] : attributes_) {
        if (!v.isNull()) s.attributes.appendAbsent(k, v);
      }
    }
    // The event's resource starts empty: merging adopts the provider's.
    if (provided_resource && !provided_resource->empty()) {
      s.resourceAttributes = std::move(provided_resource);
    }
    s.start = start_ ? *start_ : TVKClock::date();
    if (finish && *finish) (*finish)(s);
  });
}
