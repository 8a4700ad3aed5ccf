// Event buffers, pool and list of the allocation logger: room checks, the
// last event, compression, and the pool's blocking hand-out.
#include "monitor/memory/tvk_zarn_event_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/wait_until.h"

namespace {

using Pool = tvk_zarn_memory_logging_event_buffer_pool;
using Buffer = tvk_zarn_memory_logging_event_buffer;
using Event = tvk_zarn_memory_logging_event;

struct PoolOwner {
  Pool* pool;
  PoolOwner(int size, int count) : pool(memory_logging_event_buffer_pool_create(size, count)) {}
  ~PoolOwner() { memory_logging_event_buffer_pool_free(pool); }
};

// Writes one event the way the hook does; answers its offset.
int Put(Buffer* buffer, uint8_t kind, uint64_t address, uint32_t flags, int frames = 0, uint32_t object_type = 0) {
  Event* event = memory_logging_event_buffer_new_event(buffer);
  const bool alloc = kind == EventType_Alloc;
  const int length = alloc ? kTvkZarnAllocEventBaseSize + 8 * frames : kTvkZarnEventHeaderSize;
  std::memset(event, 0, length);
  event->address = address;
  event->size = alloc ? 17 : 0;
  event->type_flags = flags;
  event->object_type = object_type;
  event->event_type = kind;
  event->event_size = static_cast<uint16_t>(length);
  if (alloc) {
    event->stack_size = static_cast<uint8_t>(frames);
    event->stack_hash = frames > 0 ? 0x1234 : 0;
    for (int i = 0; i < frames; ++i) event->stacks[i] = 0x400000 + i;
  }
  const int offset = buffer->write_index;
  buffer->last_write_index = buffer->write_index;
  buffer->write_index = static_cast<int16_t>(buffer->write_index + length);
  return offset;
}

std::vector<uint8_t> Kinds(Buffer* buffer) {
  std::vector<uint8_t> kinds;
  for (Event* e = memory_logging_event_buffer_begin(buffer); e < memory_logging_event_buffer_end(buffer);
       e = memory_logging_event_buffer_next(e)) {
    kinds.push_back(e->event_type);
  }
  return kinds;
}

TEST(EventBufferTest, PoolLaysOutBuffersBehindTheirHeaders) {
  for (int size : {kTvkZarnBufferSizeWithStacks, kTvkZarnBufferSizeWithoutStacks}) {
    SCOPED_TRACE(size);
    PoolOwner owner(size, 3);
    ASSERT_NE(owner.pool, nullptr);
    Buffer* buffer = memory_logging_event_buffer_pool_new_buffer(owner.pool, 77);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->buffer_size, size - 32);
    EXPECT_EQ(buffer->buffer, reinterpret_cast<uint8_t*>(buffer) + 32);
    EXPECT_EQ(buffer->t_id.load(), 77u);
    EXPECT_EQ(buffer->is_from_buffer_pool, 1);
    EXPECT_EQ(memory_logging_event_buffer_last_event(buffer), nullptr);
    EXPECT_FALSE(memory_logging_event_buffer_pool_free_buffer(owner.pool, buffer));
  }
  EXPECT_EQ(memory_logging_event_buffer_pool_create(32, 4), nullptr);
  EXPECT_EQ(memory_logging_event_buffer_pool_create(768, 0), nullptr);
}

TEST(EventBufferTest, RoomChecksAtTheEdges) {
  PoolOwner owner(kTvkZarnBufferSizeWithStacks, 1);
  Buffer* buffer = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  const int capacity = buffer->buffer_size;  // 3040
  struct Case {
    int used;
    bool full;
    bool full_for_alloc;
    bool full_for_alloc_with_stack;
  } cases[] = {
      {0, false, false, false},
      {capacity - 416, false, false, false},
      {capacity - 416 + 8, false, false, true},
      {capacity - 32, false, false, true},
      // Room for a 24-byte release or annotation, not for an allocation.
      {capacity - 24, false, true, true},
      {capacity - 16, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used);
    buffer->write_index = static_cast<int16_t>(c.used);
    EXPECT_EQ(memory_logging_event_buffer_is_full(buffer), c.full);
    EXPECT_EQ(memory_logging_event_buffer_is_full_for_alloc(buffer, false), c.full_for_alloc);
    EXPECT_EQ(memory_logging_event_buffer_is_full_for_alloc(buffer, true), c.full_for_alloc_with_stack);
  }
}

TEST(EventBufferTest, LastEventIsNoneWhenFreshOrRolledBack) {
  PoolOwner owner(kTvkZarnBufferSizeWithStacks, 1);
  Buffer* buffer = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  EXPECT_EQ(memory_logging_event_buffer_last_event(buffer), nullptr);
  Put(buffer, EventType_Alloc, 0x1000, 0x2);
  const int second = Put(buffer, EventType_Alloc, 0x2000, 0x2, 3);
  Event* last = memory_logging_event_buffer_last_event(buffer);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->address, 0x2000u);
  EXPECT_EQ(last->event_size, 32 + 24);
  buffer->write_index = static_cast<int16_t>(second);  // the hook's roll-back
  EXPECT_EQ(memory_logging_event_buffer_last_event(buffer), nullptr);
}

TEST(EventBufferTest, CompressionTable) {
  struct Step {
    uint8_t kind;
    uint64_t address;
    uint32_t flags;
    int frames;
    uint32_t object_type;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint8_t> kinds_after;
  };
  const std::vector<Case> cases = {
      {"heap alloc, other event, release",
       {{1, 0xA0, 0x2, 0, 0}, {1, 0xB0, 0x2, 0, 0}, {2, 0xA0, 0x4, 0, 0}},
       {0, 1, 0}},
      {"alloc with frames keeps its stack",
       {{1, 0xA0, 0x2, 4, 0}, {2, 0xC0, 0x4, 0, 0}, {2, 0xA0, 0x4, 0, 0}},
       {4, 2, 0}},
      {"vm alloc meets vm release", {{1, 0xA0, 0x10, 0, 0}, {2, 0xA0, 0x20, 0, 0}}, {0, 0}},
      {"heap alloc does not meet a vm release", {{1, 0xA0, 0x2, 0, 0}, {2, 0xA0, 0x20, 0, 0}}, {1, 2}},
      {"annotation goes into the allocation",
       {{1, 0xA0, 0x2, 0, 0}, {1, 0xB0, 0x2, 0, 0}, {3, 0xA0, 0, 0, 93}},
       {1, 1, 0}},
      {"annotation of a vm region stays", {{1, 0xA0, 0x10, 0, 0}, {3, 0xA0, 0, 0, 93}}, {1, 3}},
      {"release before its allocation stays", {{2, 0xA0, 0x4, 0, 0}, {1, 0xA0, 0x2, 0, 0}}, {2, 1}},
      {"newest of two allocations at one address is cancelled",
       {{1, 0xA0, 0x2, 0, 0}, {2, 0xA0, 0x4, 0, 0}, {1, 0xA0, 0x2, 2, 0}, {2, 0xA0, 0x4, 0, 0}},
       {0, 0, 4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolOwner owner(kTvkZarnBufferSizeWithStacks, 1);
    Buffer* buffer = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
    for (const Step& s : c.steps) Put(buffer, s.kind, s.address, s.flags, s.frames, s.object_type);
    memory_logging_event_buffer_compress(buffer);
    EXPECT_EQ(Kinds(buffer), c.kinds_after);
  }
}

TEST(EventBufferTest, CompressionAcrossBuffersOfOnePass) {
  // Two buffers of owner 1, then one of owner 2, in list order.
  struct Case {
    const char* name;
    std::vector<std::tuple<int, uint8_t, uint64_t, uint32_t, int>> events;  // buffer, kind, address, flags, frames
    std::vector<uint8_t> kinds_after;  // over the three buffers in order
  };
  const std::vector<Case> cases = {
      {"owner's release in a later buffer cancels", {{0, 1, 0xA0, 0x2, 0}, {1, 2, 0xA0, 0x4, 0}}, {0, 0}},
      {"frames survive as stack only", {{0, 1, 0xA0, 0x2, 3}, {1, 2, 0xA0, 0x4, 0}}, {4, 0}},
      {"another owner's release stays", {{0, 1, 0xA0, 0x2, 0}, {2, 2, 0xA0, 0x4, 0}}, {1, 2}},
      {"newest allocation is the one cancelled",
       {{0, 1, 0xA0, 0x2, 0}, {1, 1, 0xA0, 0x2, 0}, {1, 2, 0xA0, 0x4, 0}}, {1, 0, 0}},
      {"annotation in a later buffer goes into the allocation", {{0, 1, 0xA0, 0x2, 0}, {1, 3, 0xA0, 0, 0}}, {1, 0}},
      {"a heap release does not cancel a region", {{0, 1, 0xA0, 0x10, 0}, {1, 2, 0xA0, 0x4, 0}}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolOwner owner(kTvkZarnBufferSizeWithStacks, 3);
    Buffer* buffers[3];
    const uint32_t owners[3] = {1, 1, 2};
    for (int i = 0; i < 3; ++i) buffers[i] = memory_logging_event_buffer_pool_new_buffer(owner.pool, owners[i]);
    for (const auto& [b, kind, address, flags, frames] : c.events) Put(buffers[b], kind, address, flags, frames, kind == EventType_Update ? 97 : 0);
    std::vector<tvk_zarn_compress_slot> slots(64);
    memory_logging_event_buffers_compress(buffers, owners, 3, slots.data(), 64);
    std::vector<uint8_t> kinds;
    for (Buffer* b : buffers) {
      for (uint8_t k : Kinds(b)) kinds.push_back(k);
    }
    EXPECT_EQ(kinds, c.kinds_after);
    if (std::string(c.name).find("annotation") != std::string::npos) {
      EXPECT_EQ(memory_logging_event_buffer_begin(buffers[0])->object_type, 97u);
    }
  }
}

TEST(EventBufferTest, AnnotationTypeIdIsCopiedAndEnumerateVisitsInOrder) {
  PoolOwner owner(kTvkZarnBufferSizeWithStacks, 1);
  Buffer* buffer = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  Put(buffer, EventType_Alloc, 0xA0, 0x2);
  Put(buffer, EventType_Update, 0xA0, 0, 0, 95);
  Put(buffer, EventType_Free, 0xF0, 0x4);
  std::vector<std::pair<uint8_t, uint32_t>> seen;
  ASSERT_TRUE(memory_logging_event_buffer_enumerate(
      buffer,
      [](Event* e, void* context) {
        static_cast<decltype(seen)*>(context)->push_back({e->event_type, e->object_type});
      },
      &seen));
  const std::vector<std::pair<uint8_t, uint32_t>> expected = {{1, 95}, {0, 95}, {2, 0}};
  EXPECT_EQ(seen, expected);
}

TEST(EventBufferTest, EnumerateStopsAtAMalformedLength) {
  PoolOwner owner(kTvkZarnBufferSizeWithStacks, 1);
  Buffer* buffer = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  Put(buffer, EventType_Free, 0xF0, 0x4);
  const int bad = Put(buffer, EventType_Free, 0xF8, 0x4);
  reinterpret_cast<Event*>(buffer->buffer + bad)->event_size = 4;
  int visited = 0;
  EXPECT_FALSE(memory_logging_event_buffer_enumerate(
      buffer, [](Event*, void* context) { ++*static_cast<int*>(context); }, &visited));
  EXPECT_EQ(visited, 1);
}

TEST(EventBufferTest, FreeChainIsFirstInFirstOut) {
  PoolOwner owner(768, 3);
  Buffer* a = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  Buffer* b = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  Buffer* c = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  EXPECT_TRUE(a < b && b < c);  // address order at creation
  memory_logging_event_buffer_pool_free_buffer(owner.pool, b);
  memory_logging_event_buffer_pool_free_buffer(owner.pool, a);
  EXPECT_EQ(memory_logging_event_buffer_pool_new_buffer(owner.pool, 2), b);
  EXPECT_EQ(memory_logging_event_buffer_pool_new_buffer(owner.pool, 2), a);
}

TEST(EventBufferTest, ListHandsOverInPushOrder) {
  PoolOwner owner(768, 3);
  tvk_zarn_memory_logging_event_buffer_list* list = memory_logging_event_buffer_list_create();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(memory_logging_event_buffer_list_pop_all(list), nullptr);
  std::vector<Buffer*> pushed;
  for (int i = 0; i < 3; ++i) {
    pushed.push_back(memory_logging_event_buffer_pool_new_buffer(owner.pool, 1));
    memory_logging_event_buffer_list_push_back(list, pushed.back());
  }
  std::vector<Buffer*> popped;
  for (Buffer* b = memory_logging_event_buffer_list_pop_all(list); b != nullptr; b = b->next) popped.push_back(b);
  EXPECT_EQ(popped, pushed);
  EXPECT_EQ(memory_logging_event_buffer_list_pop_all(list), nullptr);
  memory_logging_event_buffer_list_free(list);
}

TEST(EventBufferPoolThreadedTest, EmptyPoolBlocksUntilABufferComesBack) {
  PoolOwner owner(768, 2);
  Buffer* a = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  Buffer* b = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  ASSERT_NE(b, nullptr);
  Buffer* got = nullptr;
  std::thread waiter([&] { got = memory_logging_event_buffer_pool_new_buffer(owner.pool, 9); });
  ASSERT_TRUE(tarvo_test::WaitUntil([&] { return owner.pool->waiting.load() == 1; }));
  // Giving one back wakes the waiter, and says so.
  EXPECT_TRUE(memory_logging_event_buffer_pool_free_buffer(owner.pool, a));
  waiter.join();
  EXPECT_EQ(got, a);
  EXPECT_EQ(got->t_id.load(), 9u);
}

TEST(EventBufferPoolThreadedTest, ClosingReleasesWaitersEmptyHanded) {
  PoolOwner owner(768, 1);
  ASSERT_NE(memory_logging_event_buffer_pool_new_buffer(owner.pool, 1), nullptr);
  std::vector<Buffer*> got(3, reinterpret_cast<Buffer*>(1));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] { got[i] = memory_logging_event_buffer_pool_new_buffer(owner.pool, 5); });
  }
  ASSERT_TRUE(tarvo_test::WaitUntil([&] { return owner.pool->waiting.load() == 3; }));
  memory_logging_event_buffer_pool_close(owner.pool);
  for (auto& t : waiters) t.join();
  for (Buffer* b : got) EXPECT_EQ(b, nullptr);
  // A closed pool hands out nothing, also without waiting.
  EXPECT_EQ(memory_logging_event_buffer_pool_new_buffer(owner.pool, 5), nullptr);
}

}  // namespace
