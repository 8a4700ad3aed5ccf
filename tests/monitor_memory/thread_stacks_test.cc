// Thread stack records: the recent-stack cache, the thread hook's records
// and stack-region release, and the stack capture with its filter.
#include "monitor/memory/tvk_zarn_thread_stacks.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Platform/alloc/alloc_hook.h"
#include "monitor/memory/tvk_zarn_event_buffer.h"
#include "monitor/memory/tvk_zarn_memory_logging.h"

namespace {

TEST(ThreadStacksTest, RecentStackCacheTable) {
  tvk_zarn_pthread_stack_info info{};
  const uint64_t h = 1000;
  const uint64_t same_slot = h + kTvkZarnRecentStackSlots;
  struct Step {
    const char* what;
    uint64_t hash;
    bool remove;
    bool expect_exist;
  } steps[] = {
      {"first sight", h, false, false},
      {"seen again", h, false, true},
      {"other stack, same slot, evicts", same_slot, false, false},
      {"evicted one is sent again", h, false, false},
      {"seen again after re-insert", h, false, true},
      {"removed", h, true, false},
      {"after removal it is new", h, false, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.remove) {
      memory_logging_pthread_stack_remove(&info, s.hash);
      EXPECT_EQ(info.recent_hashes[s.hash % kTvkZarnRecentStackSlots], 0u);
      continue;
    }
    EXPECT_EQ(memory_logging_pthread_stack_exist(&info, s.hash), s.expect_exist);
  }
  EXPECT_FALSE(memory_logging_pthread_stack_exist(nullptr, h));
  memory_logging_pthread_stack_remove(nullptr, h);  // no record: nothing to do
}

// The range of this test executable's code, as the image list would answer.
uintptr_t g_app_start = 0;
uintptr_t g_app_end = 0;
void ExecutableRange(uintptr_t* start, uintptr_t* end) {
  *start = g_app_start;
  *end = g_app_end;
}
void EmptyRange(uintptr_t* start, uintptr_t* end) { *start = *end = 0; }

void FindExecutable() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        // The first object is the executable.
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            g_app_start = info->dlpi_addr + ph.p_vaddr;
            g_app_end = g_app_start + ph.p_memsz;
          }
        }
        return 1;
      },
      nullptr);
}

// The frames are copied out of the walk's room, which the capture leaves
// them in.
__attribute__((noinline)) int Capture(bool filter, uint64_t* frames, uint64_t* hash) {
  uint64_t room[kTvkZarnStackWalkRoom];
  const uint64_t* at = nullptr;
  const int n = thread_stack_pcs(nullptr, room, kTvkZarnMaxStackFrames, 0, filter, hash, &at);
  if (n > 0) std::copy(at, at + n, frames);
  return n;
}

// Capture() `depth` calls further down: a stack one frame longer per level.
__attribute__((noinline)) int CaptureBelow(int depth, uint64_t* frames, uint64_t* hash) {
  const int n = depth == 0 ? Capture(false, frames, hash) : CaptureBelow(depth - 1, frames, hash);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return n;
}

TEST(ThreadStacksTest, CaptureHashesFramesAndFiltersForApplicationCode) {
  FindExecutable();
  ASSERT_NE(g_app_end, 0u);
  tvk_zarn_skip_max_stack_depth = 4;
  uint64_t frames[kTvkZarnMaxStackFrames];
  uint64_t hash = 0;

  const int count = Capture(false, frames, &hash);
  ASSERT_GT(count, 2);
  uint64_t folded = 0;
  for (int i = 0; i < count; ++i) folded = folded * 131 + frames[i];
  EXPECT_EQ(hash, folded);
  // The first frame is Capture's caller's return address inside this test.
  EXPECT_GE(frames[0], g_app_start);
  EXPECT_LT(frames[0], g_app_end);
  // Every length of stack folds the same way, whatever it leaves over in
  // groups of frames.
  int last_count = 0;
  for (int depth = 0; depth < 9; ++depth) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    uint64_t deeper[kTvkZarnMaxStackFrames];
    uint64_t deeper_hash = 0;
    const int n = CaptureBelow(depth, deeper, &deeper_hash);
    if (depth > 0) {
      EXPECT_EQ(n, last_count + 1);
    }
    last_count = n;
    uint64_t deeper_folded = 0;
    for (int i = 0; i < n; ++i) deeper_folded = deeper_folded * 131 + deeper[i];
    EXPECT_EQ(deeper_hash, deeper_folded);
  }

  struct Case {
    const char* name;
    tvk_zarn_app_range_reader reader;
    int depth;
    bool expect_stack;
  } cases[] = {
      {"application frame near the top", &ExecutableRange, 4, true},
      {"no application range: filtered out", &EmptyRange, 4, false},
      {"no reader: filtered out", nullptr, 4, false},
      {"depth 0 means no filter", &EmptyRange, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thread_stack_set_app_range_reader(c.reader);
    tvk_zarn_skip_max_stack_depth = c.depth;
    hash = 77;
    uint64_t kept[kTvkZarnMaxStackFrames];
    const int n = Capture(true, kept, &hash);
    if (c.expect_stack) {
      // The whole stack, as without the filter (but for the return addresses
      // of the two calls of Capture() here).
      ASSERT_EQ(n, count);
      EXPECT_EQ(std::vector<uint64_t>(kept + 2, kept + n), std::vector<uint64_t>(frames + 2, frames + count));
      uint64_t kept_folded = 0;
      for (int i = 0; i < n; ++i) kept_folded = kept_folded * 131 + kept[i];
      EXPECT_EQ(hash, kept_folded);
    } else {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(hash, 0u);
    }
  }
  thread_stack_set_app_range_reader(nullptr);
  tvk_zarn_skip_max_stack_depth = 0;
}

}  // namespace
