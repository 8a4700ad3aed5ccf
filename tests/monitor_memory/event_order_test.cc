// The writer's order of events about one address within a pass: which
// allocations and releases cancel, and which events are applied when
// several threads wrote about one address, as tables of passes (buffers of
// given owners in list order) and what the databases end up holding.
#include "monitor/memory/tvk_zarn_event_order.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

// Named: the suite is built as one unit with the event buffer tests.
namespace event_order_test {

using Buffer = tvk_zarn_memory_logging_event_buffer;
using Event = tvk_zarn_memory_logging_event;

struct Step {
  uint8_t kind;  // 1 allocation, 2 release, 3 annotation
  uint64_t address;
  uint32_t sequence;  // number among the events about the address
  uint32_t size = 17;  // allocations; annotations: the object type
  uint32_t flags = 0;  // 0: heap (0x2 or 0x4 by kind)
  int frames = 0;
};

struct BufferSteps {
  uint32_t owner;
  std::vector<Step> steps;
};

void Put(Buffer* buffer, const Step& s) {
  Event* event = memory_logging_event_buffer_new_event(buffer);
  const bool alloc = s.kind == EventType_Alloc;
  const int length = alloc ? kTvkZarnAllocEventBaseSize + 8 * s.frames : kTvkZarnEventHeaderSize;
  std::memset(event, 0, length);
  event->address = s.address;
  event->sequence = s.sequence;
  event->type_flags = s.flags != 0 ? s.flags : (alloc ? 0x2u : s.kind == EventType_Free ? 0x4u : 0u);
  event->event_type = s.kind;
  event->event_size = static_cast<uint16_t>(length);
  if (alloc) {
    event->size = s.size;
    event->stack_size = static_cast<uint8_t>(s.frames);
    event->stack_hash = s.frames > 0 ? 0x1234 : 0;
  } else if (s.kind == EventType_Update) {
    event->object_type = s.size;
  }
  buffer->last_write_index = buffer->write_index;
  buffer->write_index = static_cast<int16_t>(buffer->write_index + length);
}

// A pass over buffers written by the steps: the kinds after cancelling (all
// buffers in order) and the live blocks (address -> size, object type) after
// applying what the order admits, as the writer does.
struct PassResult {
  std::vector<uint8_t> kinds;
  std::map<uint64_t, std::pair<uint32_t, uint32_t>> live;
};

class Pass {
 public:
  explicit Pass(const std::vector<BufferSteps>& buffers)
      : pool_(memory_logging_event_buffer_pool_create(kTvkZarnBufferSizeWithStacks, 8)) {
    for (const BufferSteps& b : buffers) {
      Buffer* buffer = memory_logging_event_buffer_pool_new_buffer(pool_, b.owner);
      buffer->pass = kPass;
      for (const Step& s : b.steps) Put(buffer, s);
      buffers_.push_back({buffer, b.owner});
    }
  }
  ~Pass() { memory_logging_event_buffer_pool_free(pool_); }
  Buffer* buffer(size_t i) { return buffers_[i].first; }

  PassResult Run(std::map<uint64_t, std::pair<uint32_t, uint32_t>> live = {}) {
    tvk_zarn_event_order order;
    EXPECT_TRUE(order.begin_pass(64, kPass));
    for (auto& [buffer, owner] : buffers_) EXPECT_TRUE(order.note(buffer, owner));
    for (auto& [buffer, owner] : buffers_) order.cancel(buffer);
    PassResult result;
    for (auto& [buffer, owner] : buffers_) {
      for (Event* e = memory_logging_event_buffer_begin(buffer);
           e < reinterpret_cast<Event*>(buffer->buffer + order.end_of_pass(buffer));
           e = memory_logging_event_buffer_next(e)) {
        result.kinds.push_back(e->event_type);
        if (e->event_type < EventType_Alloc || e->event_type > EventType_Update) continue;
        const tvk_zarn_event_order::admission a = order.admit(e);
        if (a == tvk_zarn_event_order::admission::skip) continue;
        if (e->event_type == EventType_Alloc) {
          // A replacing allocation must find the earlier block in place.
          EXPECT_EQ(a == tvk_zarn_event_order::admission::apply_replacing, live.count(e->address) == 1);
          live[e->address] = {e->size, e->object_type};
        } else if (e->event_type == EventType_Free) {
          live.erase(e->address);
        } else if (live.count(e->address) != 0) {
          live[e->address].second = e->object_type;
        }
      }
    }
    result.live = live;
    return result;
  }

  static constexpr uint32_t kPass = 10;

 private:
  tvk_zarn_memory_logging_event_buffer_pool* pool_;
  std::vector<std::pair<Buffer*, uint32_t>> buffers_;
};

using Live = std::map<uint64_t, std::pair<uint32_t, uint32_t>>;

TEST(EventOrderTest, CancelsAndOrdersTheEventsOfOnePass) {
  constexpr uint64_t X = 0xA0, Y = 0xB0;
  struct Case {
    const char* name;
    std::vector<BufferSteps> buffers;
    std::vector<uint8_t> kinds;  // after cancelling, over the buffers in order
    Live live;
  };
  const std::vector<Case> cases = {
      // One thread: its events are in order whatever their numbers.
      {"allocation, another block, release",
       {{1, {{1, X, 7}, {1, Y, 3}, {2, X, 20}}}}, {0, 1, 0}, {{Y, {17, 0}}}},
      {"allocation with frames keeps its stack",
       {{1, {{1, X, 1, 17, 0, 4}, {2, Y, 1}, {2, X, 9}}}}, {4, 2, 0}, {}},
      {"release in a later buffer of the same thread", {{1, {{1, X, 1}}}, {1, {{2, X, 5}}}}, {0, 0}, {}},
      {"region and its release", {{1, {{1, X, 1, 4096, 0x10}, {2, X, 2, 0, 0x20}}}}, {0, 0}, {}},
      {"heap block does not meet a region's release",
       {{1, {{1, X, 1}, {2, X, 2, 0, 0x20}}}}, {1, 2}, {}},
      {"annotation goes into the allocation",
       {{1, {{1, X, 1}, {1, Y, 1}, {3, X, 2, 93}}}}, {1, 1, 0}, {{X, {17, 93}}, {Y, {17, 0}}}},
      {"annotated allocation still meets its release",
       {{1, {{1, X, 1}, {3, X, 2, 93}, {2, X, 3}}}}, {0, 0, 0}, {}},
      {"annotation of a region stays", {{1, {{1, X, 1, 4096, 0x10}, {3, X, 2, 93}}}}, {1, 3}, {{X, {4096, 93}}}},
      {"release before its allocation stays", {{1, {{2, X, 1}, {1, X, 2}}}}, {2, 1}, {{X, {17, 0}}}},
      {"each allocation meets its own release",
       {{1, {{1, X, 1}, {2, X, 2}, {1, X, 3, 17, 0, 2}, {2, X, 4}}}}, {0, 0, 4, 0}, {}},
      // Several threads: only neighbours in the address's numbering cancel,
      // and the newest event about an address decides.
      {"other thread's release right after the allocation", {{1, {{1, X, 1}}}, {2, {{2, X, 2}}}}, {0, 0}, {}},
      {"other thread's release with a gap stays", {{1, {{1, X, 1}}}, {2, {{2, X, 4}}}}, {1, 2}, {}},
      {"numbers wrap", {{1, {{1, X, 0xFFFFFFFF}}}, {2, {{2, X, 0}}}}, {0, 0}, {}},
      {"A allocates, B frees and allocates again, A frees",
       {{1, {{1, X, 1, 93}, {2, X, 4}}}, {2, {{2, X, 2}, {1, X, 3, 400}}}}, {0, 2, 0, 1}, {}},
      {"B frees A's block, A allocates again",
       {{1, {{1, X, 1, 300}, {1, X, 3, 700}}}, {2, {{2, X, 2}}}}, {1, 1, 2}, {{X, {700, 0}}}},
      {"the newer allocation read first stays",
       {{2, {{1, X, 5, 400}}}, {1, {{1, X, 1, 300}, {2, X, 4}}}}, {1, 1, 2}, {{X, {400, 0}}}},
      {"a stale annotation is left out",
       {{2, {{2, X, 6}}}, {1, {{1, X, 1, 300}, {1, Y, 1}, {3, X, 5, 93}}}}, {2, 1, 1, 3}, {{Y, {17, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pass pass(c.buffers);
    const PassResult result = pass.Run();
    EXPECT_EQ(result.kinds, c.kinds);
    EXPECT_EQ(result.live, c.live);
  }
}

TEST(EventOrderTest, EventsOfTheNextPassWaitInTheirBuffer) {
  // A buffer whose newest events were written after the pass began: those
  // are not read (nor cancelled against) until the next pass.
  Pass pass({{1, {{1, 0xA0, 1, 300}, {2, 0xA0, 2}, {1, 0xA0, 3, 500}}}});
  Buffer* buffer = pass.buffer(0);
  buffer->pass = Pass::kPass + 1;
  buffer->pass_start = static_cast<uint16_t>(kTvkZarnAllocEventBaseSize + kTvkZarnEventHeaderSize);
  const PassResult result = pass.Run();
  EXPECT_EQ(result.kinds, (std::vector<uint8_t>{0, 0}));
  EXPECT_TRUE(result.live.empty());
  // Written under an earlier pass number: read to the end.
  buffer->pass = Pass::kPass - 3;
  tvk_zarn_event_order order;
  ASSERT_TRUE(order.begin_pass(8, Pass::kPass));
  EXPECT_EQ(order.end_of_pass(buffer), buffer->write_index);
}

std::vector<uint8_t> KindsOf(Buffer* buffer) {
  std::vector<uint8_t> kinds;
  for (Event* e = memory_logging_event_buffer_begin(buffer); e < memory_logging_event_buffer_end(buffer);
       e = memory_logging_event_buffer_next(e)) {
    kinds.push_back(e->event_type);
  }
  return kinds;
}

TEST(EventOrderTest, ANewPassForgetsTheLastOne) {
  // Which threads wrote about an address, and the allocations still open,
  // belong to one pass (the last pass's buffers are back in the pool).
  tvk_zarn_memory_logging_event_buffer_pool* pool =
      memory_logging_event_buffer_pool_create(kTvkZarnBufferSizeWithStacks, 4);
  tvk_zarn_event_order order;
  Buffer* first = memory_logging_event_buffer_pool_new_buffer(pool, 1);
  Buffer* other = memory_logging_event_buffer_pool_new_buffer(pool, 2);
  Put(first, {1, 0xA0, 9});
  Put(other, {2, 0xA0, 20});
  ASSERT_TRUE(order.begin_pass(4, 1));
  for (auto [buffer, owner] : {std::pair{first, 1u}, std::pair{other, 2u}}) ASSERT_TRUE(order.note(buffer, owner));
  order.cancel(first);
  order.cancel(other);
  EXPECT_EQ(KindsOf(first), std::vector<uint8_t>{1});  // two threads, numbers apart
  EXPECT_EQ(KindsOf(other), std::vector<uint8_t>{2});
  // Next pass: only thread 1 writes about the address; a release first,
  // then an allocation and its release with numbers apart.
  Buffer* next = memory_logging_event_buffer_pool_new_buffer(pool, 1);
  Put(next, {2, 0xA0, 10});
  Put(next, {1, 0xA0, 40});
  Put(next, {1, 0xB0, 1});
  Put(next, {2, 0xA0, 45});
  ASSERT_TRUE(order.begin_pass(4, 2));
  ASSERT_TRUE(order.note(next, 1));
  order.cancel(next);
  EXPECT_EQ(KindsOf(next), (std::vector<uint8_t>{2, 0, 1, 0}));
  EXPECT_EQ(KindsOf(first), std::vector<uint8_t>{1});
  memory_logging_event_buffer_pool_free(pool);
}

}  // namespace event_order_test
