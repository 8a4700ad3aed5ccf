// Heap allocations a recording thread makes per event.
//
// Every form of operator new and delete of this test program is replaced
// by one pair of functions over malloc and free, so the counts are the
// same in every build (sanitizer builds too, whose own operators are then
// not used: a block never reaches a delete other than the one made for
// its new). A test switches counting on for its own thread only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "core/event/TVKActivityData.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/VynAttribute.h"
#include "core/event/VynExportedEvent.h"
#include "event_test_support.h"

namespace {

thread_local bool t_count_allocations = false;
thread_local size_t t_allocations = 0;

void* Allocate(size_t size, size_t alignment) {
  if (t_count_allocations) ++t_allocations;
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    // aligned_alloc wants a multiple of the alignment.
    p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  return p;
}
void* AllocateOrThrow(size_t size, size_t alignment) {
  if (void* p = Allocate(size, alignment)) return p;
  throw std::bad_alloc();
}
constexpr size_t kPlain = alignof(std::max_align_t);
size_t AlignmentOf(std::align_val_t a) { return static_cast<size_t>(a); }

}  // namespace

void* operator new(size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new[](size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size, kPlain); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size, kPlain); }
void* operator new(size_t size, std::align_val_t a) { return AllocateOrThrow(size, AlignmentOf(a)); }
void* operator new[](size_t size, std::align_val_t a) { return AllocateOrThrow(size, AlignmentOf(a)); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, AlignmentOf(a));
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, AlignmentOf(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using tvk_test::HubTest;
using tvk_test::kSampledSession;

// Counts the exported events and keeps nothing (no allocation of its own).
class CountingProducer : public VynProducerProtocol {
 public:
  bool addEvent(const VynExportedEvent& event) override {
    if (!event.empty()) added.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<int> added{0};
};

class RecordingAllocationTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    hub_->setProducerFactory([p = counting_](const std::string&) { return p; });
    hub_->initProcessor("https://collector.example.com/rum/mobile/upload");
    TVKActivityData::shared().setSessionId(kSampledSession);
  }
  std::shared_ptr<CountingProducer> counting_ = std::make_shared<CountingProducer>();
};

// A custom event as a capture service records it: eight pairs, the first
// an info object's JSON text.
std::shared_ptr<VynEvent> RecordCustomEvent(TVKTelemetry& hub, int i) {
  const std::string value = std::to_string(i);
  const TVKTelemetry::AttributePair pairs[] = {
      {kTVKCustomExtraInfo, i % 2 ? "{\"coupon\":\"SPRING\",\"items\":2}" : "{\"coupon\":\"X\",\"items\":1}"},
      {kTVKCustomGroup, "shop"},
      {kTVKCustomName, "checkout"},
      {kTVKCustomParentType, "event"},
      {kTVKCustomSnapshots, ""},
      {kTVKCustomType, "purchase"},
      {kTVKCustomValue, value},
      {kTVKEventType, kTVKEventTypeCustom},
  };
  return hub.recordEventPairs("Custom Event", pairs, /*object_json=*/1);
}

// Once its first events have run, a thread that records events one after
// the other allocates nothing for them: the event's block and its
// dictionary's storage are those of the event it dropped before, whatever
// else the thread made and dropped in between.
TEST_F(RecordingAllocationTest, RecordingThreadAllocatesNothingPerEventOnceWarm) {
  // The count sees this thread's allocations (the replacement is the one
  // in use in this build).
  t_allocations = 0;
  t_count_allocations = true;
  void* volatile block = ::operator new(24);
  ::operator delete(block);
  t_count_allocations = false;
  ASSERT_EQ(t_allocations, 1u);
  std::thread([&] {
    for (int i = 0; i < 4; ++i) RecordCustomEvent(*hub_, i);  // warm
    struct Case {
      const char* what;
      std::function<void()> before;  // runs first, not counted
    } cases[] = {
        {"after events of the same kind", [&] { RecordCustomEvent(*hub_, 0); }},
        {"after a smaller event",
         [&] {
           const TVKTelemetry::AttributePair one[] = {{kTVKEventType, kTVKEventTypeCustom}};
           hub_->recordEventPairs("small", one);
         }},
        {"after a small dictionary dropped while an event was alive",
         [&] {
           std::shared_ptr<VynEvent> alive = RecordCustomEvent(*hub_, 1);
           VynAttributes small;
           small.set("k", VynAttribute::intValue(1));  // storage of its own, for one entry
         }},
        {"after an event that another thread dropped",
         [&] {
           std::shared_ptr<VynEvent> handed_on = RecordCustomEvent(*hub_, 1);
           std::thread([e = std::move(handed_on)]() mutable { e.reset(); }).join();
           RecordCustomEvent(*hub_, 0);
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      c.before();
      const int added = counting_->added.load();
      t_allocations = 0;
      t_count_allocations = true;
      for (int i = 0; i < 16; ++i) RecordCustomEvent(*hub_, i);
      t_count_allocations = false;
      EXPECT_EQ(t_allocations, 0u);
      EXPECT_EQ(counting_->added.load() - added, 16);
    }
  }).join();
}

}  // namespace
