// Thread stack records: the recent-stack cache, the thread hook's records
// and stack-region release, and the stack capture with its filter.
#include "monitor/memory/tvk_zarn_thread_stacks.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/alloc/alloc_hook.h"
#include "monitor/memory/tvk_zarn_event_buffer.h"
#include "monitor/memory/tvk_zarn_memory_logging.h"
#include "tests/monitor_memory/capture_shapes.h"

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

// One place in this test that captures, so that the frames above the
// shape are the same for every capture.
__attribute__((noinline)) int CaptureShape(tvk_zarn_pthread_stack_info* info, int depth, int site, bool filter,
                                           uint64_t* hash, std::vector<uint64_t>* frames) {
  uint64_t out[kTvkZarnMaxStackFrames];
  const int n = tarvo_capture_shape(info, depth, site, filter, hash, out);
  frames->assign(out, out + n);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return n;
}

uint64_t Fold(const std::vector<uint64_t>& frames) {
  uint64_t folded = 0;
  for (uint64_t pc : frames) folded = folded * 131 + pc;
  return folded;
}

// A capture with the thread's record goes on from the hash of the frames it
// begins with as the last capture did. Whatever came before, it answers the
// frames and hash that a capture without a record answers: after stacks
// longer and shorter than it, after one from another place, and after one
// that was filtered out and so left no hashes (the one after it begins with
// that one's frames, not with those of the last hashed one).
TEST(ThreadStacksTest, ACaptureThatGoesOnFromTheLastOneAnswersAsAFreshOne) {
  std::unique_ptr<tvk_zarn_pthread_stack_info, decltype(&free)> info(
      static_cast<tvk_zarn_pthread_stack_info*>(calloc(1, sizeof(tvk_zarn_pthread_stack_info))), &free);
  ASSERT_NE(info, nullptr);
  struct Step {
    const char* what;
    int depth;
    int site;
    bool filtered;
    bool shares;  // begins with 8 or more frames of the last capture
  } steps[] = {
      {"first", 10, 0, false, false},
      {"the same stack", 10, 0, false, true},
      {"shorter", 7, 0, false, true},
      {"longer", 12, 0, false, true},
      {"from the other place", 12, 1, false, false},
      {"back", 12, 0, false, false},
      {"from the other place, filtered out", 12, 1, true, false},
      {"the same after it", 12, 1, false, true},
      {"a stack of 4 frames more", 16, 1, false, true},
      {"longer than the capture's most", 60, 1, false, true},
      {"the most again", 60, 1, false, true},
      {"short", 1, 1, false, false},
  };
  thread_stack_set_app_range_reader(&EmptyRange);
  tvk_zarn_skip_max_stack_depth = 4;  // with the filter: no application frame, no stack
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // With the record, then without it (from the same place here: the same
    // frames above the shape).
    uint64_t hash[2] = {77, 77};
    std::vector<uint64_t> frames[2];
    int n[2] = {0, 0};
    for (int fresh = 0; fresh < 2; ++fresh) {
      n[fresh] = CaptureShape(fresh == 1 ? nullptr : info.get(), step.depth, step.site, step.filtered && fresh == 0,
                              &hash[fresh], &frames[fresh]);
    }
    if (step.filtered) {
      EXPECT_EQ(n[0], 0);
      continue;
    }
#if !defined(TARVO_SANITIZER_BUILD)
    // Sanitizer builds keep frame pointers, which the unwinder's memo does
    // not hold: nothing is shared there.
    if (step.shares) {
      EXPECT_GE(info->capture_memo.same, 8);
    }
#endif
    ASSERT_GT(n[0], std::min(step.depth, kTvkZarnMaxStackFrames - 1));
    EXPECT_EQ(frames[0], frames[1]);
    EXPECT_EQ(hash[0], Fold(frames[0]));
    EXPECT_EQ(hash[0], hash[1]);
  }
  thread_stack_set_app_range_reader(nullptr);
  tvk_zarn_skip_max_stack_depth = 0;
}

// A capture of the same stack as the last one, from the same place, but
// leaving out another count of frames (without the hook library's code
// known, that count comes with the event, and differs between event types):
// the answer begins elsewhere in the walk, and its hash goes on from none of
// the last answer's. Each answers the frames and hash a capture without a
// record answers.
TEST(ThreadStacksTest, CapturesOfOneStackLeavingOutOtherCountsAnswerAsFreshOnes) {
  std::unique_ptr<tvk_zarn_pthread_stack_info, decltype(&free)> info(
      static_cast<tvk_zarn_pthread_stack_info*>(calloc(1, sizeof(tvk_zarn_pthread_stack_info))), &free);
  ASSERT_NE(info, nullptr);
  constexpr int kDepth = 12;
  std::vector<uint64_t> none_left_out;
  for (const int skip : {0, 1, 1, 0, 3, 2, 0}) {
    SCOPED_TRACE("leaving out " + std::to_string(skip));
    // With the record, then without it, from the same place here.
    uint64_t hash[2] = {77, 77};
    uint64_t out[2][kTvkZarnMaxStackFrames];
    int n[2] = {0, 0};
    for (int fresh = 0; fresh < 2; ++fresh) {
      n[fresh] = tarvo_capture_called_back(fresh == 1 ? nullptr : info.get(), kDepth, nullptr, skip, &hash[fresh],
                                           out[fresh]);
    }
    const std::vector<uint64_t> frames(out[0], out[0] + n[0]);
    ASSERT_GT(n[0], kDepth);
    EXPECT_EQ(frames, std::vector<uint64_t>(out[1], out[1] + n[1]));
    EXPECT_EQ(hash[0], Fold(frames));
    EXPECT_EQ(hash[0], hash[1]);
    if (skip == 0) none_left_out = frames;
    ASSERT_GT(none_left_out.size(), static_cast<size_t>(skip));
    EXPECT_EQ(frames, std::vector<uint64_t>(none_left_out.begin() + skip, none_left_out.end()));
  }
}

// Captures called back by the hook library's functions leave out every
// frame up to the end of the library's run. After a capture where the
// library's frame is followed by the caller's, the same frame followed by
// another of the library's is not where the answer begins; nor, after a
// capture that left out more frames than the stack has, is the first frame
// of the walk for one called directly: each capture answers what a capture
// without a record answers, with no frame of the library.
TEST(ThreadStacksTest, ACaptureGoesPastEachFrameOfTheHookLibrarysRun) {
  void* library = dlopen(TARVO_FAKE_HOOK_LIBRARY_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(library, nullptr) << dlerror();
  plat::alloc::PrepareCallerStacks();  // finds the library's code
  const auto call = reinterpret_cast<TarvoHookEntry>(dlsym(library, "tarvo_fake_hook_call"));
  const auto call_through = reinterpret_cast<TarvoHookEntry>(dlsym(library, "tarvo_fake_hook_call_through"));
  ASSERT_NE(call, nullptr);
  ASSERT_NE(call_through, nullptr);
  Dl_info image{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(call), &image), 0);
  std::unique_ptr<tvk_zarn_pthread_stack_info, decltype(&free)> info(
      static_cast<tvk_zarn_pthread_stack_info*>(calloc(1, sizeof(tvk_zarn_pthread_stack_info))), &free);
  ASSERT_NE(info, nullptr);
  struct Step {
    const char* what;
    TarvoHookEntry hook;  // null: called directly
    int skip;             // left out when called directly
    bool empty;
  } steps[] = {
      {"one frame of the library", call, 0, false},
      {"that frame, then another of the library's", call_through, 0, false},
      {"the same again", call_through, 0, false},
      {"one frame again", call, 0, false},
      {"the same again", call, 0, false},
      {"two frames again", call_through, 0, false},
      {"called directly, leaving out more frames than the stack has", nullptr, 90, true},
      {"called directly", nullptr, 0, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    uint64_t hash[2] = {77, 77};
    uint64_t out[2][kTvkZarnMaxStackFrames];
    int n[2] = {0, 0};
    for (int fresh = 0; fresh < 2; ++fresh) {
      n[fresh] = tarvo_capture_called_back(fresh == 1 ? nullptr : info.get(), 6, step.hook, step.skip, &hash[fresh],
                                           out[fresh]);
    }
    if (step.empty) {
      EXPECT_EQ(n[0], 0);
      EXPECT_EQ(n[1], 0);
      continue;
    }
    const std::vector<uint64_t> frames(out[0], out[0] + n[0]);
    ASSERT_GT(n[0], 6);
    EXPECT_EQ(frames, std::vector<uint64_t>(out[1], out[1] + n[1]));
    EXPECT_EQ(hash[0], Fold(frames));
    EXPECT_EQ(hash[0], hash[1]);
    for (int fresh = 0; fresh < 2; ++fresh) {
      for (int i = 0; i < n[fresh]; ++i) {
        Dl_info at{};
        const bool named = dladdr(reinterpret_cast<void*>(out[fresh][i] - 1), &at) != 0;
        EXPECT_FALSE(named && at.dli_fbase == image.dli_fbase) << "frame " << i << (fresh == 1 ? " (fresh)" : "");
      }
    }
  }
}

// A capture inside a signal handler meets the signal frame, where the walk
// by the cached rules gives up and libunwind answers: the same frames from
// the capture's caller on as a capture outside (up to the caller of the
// shape, which differs), and a capture after it with the same record still
// answers as a fresh one, shallower or deeper than the last.
struct SignalCapture {
  tvk_zarn_pthread_stack_info* info = nullptr;
  int depth = 0;
  uint64_t hash = 0;
  uint64_t out[kTvkZarnMaxStackFrames];  // the handler allocates nothing
  int count = 0;
  std::vector<uint64_t> frames;
};
SignalCapture* g_signal_capture = nullptr;

// The one place where these captures are taken, in the handler and out.
__attribute__((noinline)) void CaptureFrom(SignalCapture* c) {
  c->count = tarvo_capture_shape(c->info, c->depth, 0, false, &c->hash, c->out);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
}

void CaptureInHandler(int) { CaptureFrom(g_signal_capture); }

TEST(ThreadStacksTest, ACaptureInASignalHandlerAndTheOnesAroundItAnswerAsFreshOnes) {
  std::unique_ptr<tvk_zarn_pthread_stack_info, decltype(&free)> info(
      static_cast<tvk_zarn_pthread_stack_info*>(calloc(1, sizeof(tvk_zarn_pthread_stack_info))), &free);
  ASSERT_NE(info, nullptr);
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = &CaptureInHandler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
  struct Step {
    int depth;
    bool in_handler;
  } steps[] = {{6, false}, {6, true}, {6, false}, {9, true}, {3, true}, {3, false}, {12, false}, {12, true}, {1, false}};
  for (const Step& step : steps) {
    SCOPED_TRACE("depth " + std::to_string(step.depth) + (step.in_handler ? ", in a signal handler" : ""));
    // Outside the handler, without a record: the reference.
    SignalCapture fresh;
    fresh.depth = step.depth;
    fresh.hash = 77;
    CaptureFrom(&fresh);
    fresh.frames.assign(fresh.out, fresh.out + fresh.count);
    SignalCapture capture;
    capture.info = info.get();
    capture.depth = step.depth;
    capture.hash = 77;
    if (step.in_handler) {
      g_signal_capture = &capture;
      ASSERT_EQ(raise(SIGUSR2), 0);
      g_signal_capture = nullptr;
    } else {
      CaptureFrom(&capture);
    }
    capture.frames.assign(capture.out, capture.out + capture.count);
    EXPECT_EQ(capture.hash, Fold(capture.frames));
    // The capture's caller, the shape's frames, tarvo_capture_shape(),
    // CaptureFrom(): the same return addresses wherever that was called
    // from.
    const size_t same = static_cast<size_t>(step.depth) + 4;
    ASSERT_GT(fresh.frames.size(), same);
    ASSERT_GT(capture.frames.size(), same);
    EXPECT_EQ(std::vector<uint64_t>(capture.frames.begin(), capture.frames.begin() + same),
              std::vector<uint64_t>(fresh.frames.begin(), fresh.frames.begin() + same));
    if (!step.in_handler) {
      // The two calls of CaptureFrom() here differ; the frames above are
      // the same.
      EXPECT_EQ(std::vector<uint64_t>(capture.frames.begin() + same + 1, capture.frames.end()),
                std::vector<uint64_t>(fresh.frames.begin() + same + 1, fresh.frames.end()));
    }
  }
  ASSERT_EQ(sigaction(SIGUSR2, &old, nullptr), 0);
}

}  // namespace
