// Event buffers, pool and list of the allocation logger: room checks, the
// last event, compression, and the pool's blocking hand-out.
#include "monitor/memory/tvk_zarn_event_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace {

using Pool = tvk_zarn_memory_logging_event_buffer_pool;
using Buffer = tvk_zarn_memory_logging_event_buffer;
using Event = tvk_zarn_memory_logging_event;

// Ties the pool's lifetime to the test's scope, so the pool is freed even when an ASSERT returns
// early from the test.
struct PoolOwner {
  Pool* pool;
  PoolOwner(int size, int count) : pool(memory_logging_event_buffer_pool_create(size, count)) {}
  ~PoolOwner() { memory_logging_event_buffer_pool_free(pool); }
};

// Writes one event the way the hook does; answers its offset.
int Put(Buffer* buffer, uint8_t kind, uint64_t address, uint32_t flags, int frames = 0, uint32_t object_type = 0) {
  Event* event = memory_logging_event_buffer_new_event(buffer);
  const bool alloc = kind == EventType_Alloc;
  // An allocation takes the base size plus 8 bytes per frame; three frames give 40 + 24 = 64, as
  // the last-event test checks. Releases and annotations take only the header.
  const int length = alloc ? kTvkZarnAllocEventBaseSize + 8 * frames : kTvkZarnEventHeaderSize;
  std::memset(event, 0, length);
  event->address = address;
  event->type_flags = flags;
  event->object_type = object_type;
  event->event_type = kind;
  event->event_size = static_cast<uint16_t>(length);
  if (alloc) {
    event->size = 17;
    event->stack_size = static_cast<uint8_t>(frames);
    event->stack_hash = frames > 0 ? 0x1234 : 0;
    for (int i = 0; i < frames; ++i) event->stacks[i] = 0x400000 + i;
  }
  // The offset is read before write_index moves. last_write_index is then left at this event's
  // start, which is where memory_logging_event_buffer_last_event finds the newest event.
  const int offset = buffer->write_index;
  buffer->last_write_index = buffer->write_index;
  buffer->write_index = static_cast<int16_t>(buffer->write_index + length);
  return offset;
}

// Runs once for each of the two standard buffer sizes. Each run also checks that a fresh buffer
// has no last event and that giving it back wakes nobody.
TEST(EventBufferTest, PoolLaysOutBuffersBehindTheirHeaders) {
  for (int size : {kTvkZarnBufferSizeWithStacks, kTvkZarnBufferSizeWithoutStacks}) {
    SCOPED_TRACE(size);
    PoolOwner owner(size, 3);
    ASSERT_NE(owner.pool, nullptr);
    Buffer* buffer = memory_logging_event_buffer_pool_new_buffer(owner.pool, 77);
    ASSERT_NE(buffer, nullptr);
    // The first 48 bytes of each pool buffer hold its header and the event area follows them, so
    // the usable capacity is the size minus 48.
    EXPECT_EQ(buffer->buffer_size, size - 48);
    EXPECT_EQ(buffer->buffer, reinterpret_cast<uint8_t*>(buffer) + 48);
    EXPECT_EQ(buffer->t_id.load(), 77u);
    EXPECT_EQ(buffer->is_from_buffer_pool, 1);
    EXPECT_EQ(memory_logging_event_buffer_last_event(buffer), nullptr);
    // Answers false here because no thread was waiting on the pool; the threaded test below shows
    // the true case.
    EXPECT_FALSE(memory_logging_event_buffer_pool_free_buffer(owner.pool, buffer));
  }
  // A 48-byte buffer leaves no event area at all, and a count of zero is refused too.
  EXPECT_EQ(memory_logging_event_buffer_pool_create(48, 4), nullptr);
  EXPECT_EQ(memory_logging_event_buffer_pool_create(768, 0), nullptr);
}

TEST(EventBufferTest, RoomChecksAtTheEdges) {
  PoolOwner owner(kTvkZarnBufferSizeWithStacks, 1);
  Buffer* buffer = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  const int capacity = buffer->buffer_size;  // 3024
  struct Case {
    int used;
    bool full;
    bool full_for_alloc;
    bool full_for_alloc_with_stack;
  } cases[] = {
      {0, false, false, false},
      {capacity - 424, false, false, false},
      {capacity - 424 + 8, false, false, true},
      {capacity - 40, false, false, true},
      // Room for a 24-byte release or annotation, not for an allocation.
      {capacity - 24, false, true, true},
      {capacity - 16, true, true, true},
  };
  // The table pins these edges. With 424 bytes left a stacked allocation still fits and with 416
  // it does not. With 40 left a plain allocation fits and with 24 it does not. With 24 left a
  // release fits and with 16 nothing does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used);
    // Only write_index is moved, because the checks depend on nothing but the room left after it.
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
  // Three frames, so this event is 64 bytes long and starts where the first one ended.
  const int second = Put(buffer, EventType_Alloc, 0x2000, 0x2, 3);
  Event* last = memory_logging_event_buffer_last_event(buffer);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->address, 0x2000u);
  EXPECT_EQ(last->event_size, 40 + 24);
  // After the roll-back, write_index equals last_write_index, which Put left at the second event's
  // start. In that state the buffer reports no last event.
  buffer->write_index = static_cast<int16_t>(second);  // the hook's roll-back
  EXPECT_EQ(memory_logging_event_buffer_last_event(buffer), nullptr);
}

TEST(EventBufferTest, EventsAboutOneAddressAreNumberedInTurn) {
  // One counter per address (through its stripe), whatever other addresses do.
  const uint32_t first = memory_logging_event_sequence(0x7f0000001230);
  // Numbers 64 other addresses, 16 bytes apart, between the two calls; the second number must
  // still come after the first one for this address.
  for (uint64_t other = 0x1000; other < 0x1000 + 64 * 16; other += 16) (void)memory_logging_event_sequence(other);
  const uint32_t second = memory_logging_event_sequence(0x7f0000001230);
  EXPECT_TRUE(memory_logging_event_sequence_after(second, first));
  EXPECT_FALSE(memory_logging_event_sequence_after(first, second));
  struct Case {
    uint32_t earlier, later;
    bool follows, after;
  } cases[] = {
      {5, 6, true, true},          {5, 7, false, true},        {6, 5, false, false},
      {5, 5, false, false},        {0xFFFFFFFF, 0, true, true}, {0xFFFFFFF0, 3, false, true},
  };
  // follows holds only for a step of exactly one, counted modulo 2^32, so 0xFFFFFFFF is followed
  // by 0. after compares across the wrap, so 3 comes after 0xFFFFFFF0. Equal numbers are neither.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.earlier) + " then " + std::to_string(c.later));
    EXPECT_EQ(memory_logging_event_sequence_follows(c.earlier, c.later), c.follows);
    EXPECT_EQ(memory_logging_event_sequence_after(c.later, c.earlier), c.after);
  }
}

// The answer is the offset where the walk stopped: the range's end when every event was accepted,
// with an end past write_index clamped to write_index, or the offset of the refused event.
TEST(EventBufferTest, VisitWalksARangeAndStopsWhereAsked) {
  PoolOwner owner(kTvkZarnBufferSizeWithStacks, 1);
  Buffer* buffer = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  Put(buffer, EventType_Alloc, 0xA0, 0x2);
  const int second = Put(buffer, EventType_Free, 0xB0, 0x4);
  const int third = Put(buffer, EventType_Free, 0xC0, 0x4);
  const int end = buffer->write_index;
  struct Case {
    const char* name;
    int from, to;
    uint64_t refuse;  // the visit answers false at this address
    int answer;
    std::vector<uint64_t> seen;
  } cases[] = {
      {"whole buffer", 0, end, 0, end, {0xA0, 0xB0, 0xC0}},
      {"from the second event", second, end, 0, end, {0xB0, 0xC0}},
      {"up to the third event", 0, third, 0, third, {0xA0, 0xB0}},
      {"past the end is the end", second, end + 100, 0, end, {0xB0, 0xC0}},
      {"refused at the second event", 0, end, 0xB0, second, {0xA0, 0xB0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Context {
      uint64_t refuse;
      std::vector<uint64_t> seen;
    } context{c.refuse, {}};
    const int answer = memory_logging_event_buffer_visit(
        buffer, c.from, c.to,
        [](Event* e, void* raw) {
          auto* ctx = static_cast<Context*>(raw);
          ctx->seen.push_back(e->address);
          // Returning false stops the walk, but the refused address has already been recorded, so
          // it appears in seen.
          return e->address != ctx->refuse;
        },
        &context);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(context.seen, c.seen);
  }
}

// The first event is 24 bytes long, so the damaged one starts at 24 and write_index is 48.
TEST(EventBufferTest, VisitStopsAtAMalformedLength) {
  PoolOwner owner(kTvkZarnBufferSizeWithStacks, 1);
  Buffer* buffer = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  Put(buffer, EventType_Free, 0xF0, 0x4);
  const int bad = Put(buffer, EventType_Free, 0xF8, 0x4);
  // 4 and 23 are shorter than a header. 49 is long enough, but 24 + 49 = 73 runs past write_index,
  // which is 48.
  for (uint16_t length : {uint16_t{4}, uint16_t{23}, uint16_t{25 + kTvkZarnEventHeaderSize}}) {
    SCOPED_TRACE(length);
    reinterpret_cast<Event*>(buffer->buffer + bad)->event_size = length;
    int visited = 0;
    EXPECT_EQ(memory_logging_event_buffer_visit(
                  buffer, 0, buffer->write_index,
                  [](Event*, void* context) {
                    ++*static_cast<int*>(context);
                    return true;
                  },
                  &visited),
              -1);
    // Only the intact first event reaches the callback, and the walk answers -1 instead of an
    // offset.
    EXPECT_EQ(visited, 1);
  }
}

TEST(EventBufferTest, FreeChainIsFirstInFirstOut) {
  PoolOwner owner(768, 3);
  Buffer* a = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  Buffer* b = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  Buffer* c = memory_logging_event_buffer_pool_new_buffer(owner.pool, 1);
  // The buffers were handed out in ascending address order at creation, so reuse order can be told
  // apart from address order.
  EXPECT_TRUE(a < b && b < c);  // address order at creation
  memory_logging_event_buffer_pool_free_buffer(owner.pool, b);
  memory_logging_event_buffer_pool_free_buffer(owner.pool, a);
  EXPECT_EQ(memory_logging_event_buffer_pool_new_buffer(owner.pool, 2), b);
  // b was given back first, so it comes out first even though a has the lower address.
  EXPECT_EQ(memory_logging_event_buffer_pool_new_buffer(owner.pool, 2), a);
}

TEST(EventBufferTest, ListHandsOverInPushOrder) {
  PoolOwner owner(768, 3);
  tvk_zarn_memory_logging_event_buffer_list* list = memory_logging_event_buffer_list_create();
  ASSERT_NE(list, nullptr);
  // An empty list answers null from pop_all.
  EXPECT_EQ(memory_logging_event_buffer_list_pop_all(list), nullptr);
  std::vector<Buffer*> pushed;
  for (int i = 0; i < 3; ++i) {
    pushed.push_back(memory_logging_event_buffer_pool_new_buffer(owner.pool, 1));
    memory_logging_event_buffer_list_push_back(list, pushed.back());
  }
  std::vector<Buffer*> popped;
  // pop_all hands back the first buffer, and the rest are reached through next in the order they
  // were pushed.
  for (Buffer* b = memory_logging_event_buffer_list_pop_all(list); b != nullptr; b = b->next) popped.push_back(b);
  EXPECT_EQ(popped, pushed);
  // pop_all empties the list, so a second call finds nothing.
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
  // Waits for the waiting count to reach 1. Otherwise the free could happen before the thread
  // asks, and the thread would take a without ever blocking.
  ASSERT_TRUE(tarvo_test::WaitUntil([&] { return owner.pool->waiting.load() == 1; }));
  // Giving one back wakes the waiter, and says so.
  EXPECT_TRUE(memory_logging_event_buffer_pool_free_buffer(owner.pool, a));
  waiter.join();
  EXPECT_EQ(got, a);
  // The reused buffer carries the new owner's id, 9, rather than the 1 it was first handed out
  // with.
  EXPECT_EQ(got->t_id.load(), 9u);
}

TEST(EventBufferPoolThreadedTest, ClosingReleasesWaitersEmptyHanded) {
  PoolOwner owner(768, 1);
  ASSERT_NE(memory_logging_event_buffer_pool_new_buffer(owner.pool, 1), nullptr);
  // Each slot starts non-null, so reading null afterwards proves that the call returned null and
  // not that it never ran.
  std::vector<Buffer*> got(3, reinterpret_cast<Buffer*>(1));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] { got[i] = memory_logging_event_buffer_pool_new_buffer(owner.pool, 5); });
  }
  ASSERT_TRUE(tarvo_test::WaitUntil([&] { return owner.pool->waiting.load() == 3; }));
  // Closing while three threads are blocked must wake each of them with null, or the joins below
  // would hang.
  memory_logging_event_buffer_pool_close(owner.pool);
  for (auto& t : waiters) t.join();
  for (Buffer* b : got) EXPECT_EQ(b, nullptr);
  // A closed pool hands out nothing, also without waiting.
  EXPECT_EQ(memory_logging_event_buffer_pool_new_buffer(owner.pool, 5), nullptr);
}

}  // namespace
