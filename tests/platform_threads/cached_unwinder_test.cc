#include "Platform/threads/cached_unwinder.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform_threads/frame_names.h"
#include "tests/platform_threads/stack_shapes.h"

namespace tarvo::plat::threads {
namespace {

// SIGUSR2 runs tarvo_shape_plain(2) (whose walks the test sets up) while
// it lives; the handler before it comes back after.
class WalkingSignalHandler {
 public:
  WalkingSignalHandler() {
    struct sigaction action {};
    action.sa_handler = [](int) { tarvo_shape_plain(2); };
    sigemptyset(&action.sa_mask);
    installed_ = sigaction(SIGUSR2, &action, &previous_) == 0;
  }
  ~WalkingSignalHandler() {
    if (installed_) sigaction(SIGUSR2, &previous_, nullptr);
  }
  WalkingSignalHandler(const WalkingSignalHandler&) = delete;
  WalkingSignalHandler& operator=(const WalkingSignalHandler&) = delete;
  bool installed() const { return installed_; }

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

struct Shape {
  const char* name;
  void (*run)();
  const char* innermost;  // the function that called tarvo_shape_take()
  bool must_walk;         // the cached walk must answer (not hand over to libunwind)
};

const Shape kShapes[] = {
    {"plain, 3 deep", [] { tarvo_shape_plain(3); }, "tarvo_shape_plain", true},
    {"plain, 40 deep", [] { tarvo_shape_plain(40); }, "tarvo_shape_plain", true},
    {"frame pointer and sized frames", [] { tarvo_shape_sized(6, 24); }, "tarvo_shape_sized", true},
    {"the same, other sizes", [] { tarvo_shape_sized(6, 1000); }, "tarvo_shape_sized", true},
    {"mixed", [] { tarvo_shape_mixed(9); }, "tarvo_shape_mixed_fp", true},
    {"shared outer part, short inner part", [] { tarvo_shape_outer(12, 2); }, "tarvo_shape_plain", true},
    {"shared outer part, long inner part", [] { tarvo_shape_outer(12, 9); }, "tarvo_shape_plain", true},
    {"shorter outer part", [] { tarvo_shape_outer(4, 9); }, "tarvo_shape_plain", true},
    {"outer part saving rbp, short inner part", [] { tarvo_shape_saved(6, 2); }, "tarvo_shape_plain", true},
    {"outer part saving rbp, long inner part", [] { tarvo_shape_saved(6, 9); }, "tarvo_shape_plain", true},
    {"a frame leaving rbp between shared ones", [] { tarvo_shape_twin(false, 3); }, "tarvo_shape_plain", true},
    {"a frame saving rbp between shared ones", [] { tarvo_shape_twin(true, 3); }, "tarvo_shape_plain", true},
    {"realigned frames", [] { tarvo_shape_aligned(4); }, "tarvo_shape_aligned", false},
};

// Runs `shape` and checks the cached walk against libunwind's: the same
// return addresses after the first (which lie at two different calls in
// tarvo_shape_take()), or no answer where that is allowed. The cached
// walk's frames go to `walked` (none when it answered nothing).
void ExpectSameStack(const Shape& shape, WalkMemo* memo, std::vector<uintptr_t>* walked = nullptr) {
  TarvoShapeWalks walks;
  walks.memo = memo;
  tarvo_shape_walks = &walks;
  shape.run();
  tarvo_shape_walks = nullptr;
  if (walked != nullptr) walked->assign(walks.cached_frames, walks.cached_frames + std::max(walks.cached, 0));
  if (!shape.must_walk && walks.cached == -1) return;
  ASSERT_GE(walks.cached, 0);
  std::vector<uintptr_t> cached(walks.cached_frames, walks.cached_frames + walks.cached);
  std::vector<uintptr_t> full(walks.full_frames, walks.full_frames + walks.full);
  ASSERT_EQ(cached.size(), full.size()) << test::Describe(test::NameFrames(cached.data(), cached.size(), false))
                                        << "\nlibunwind:\n"
                                        << test::Describe(test::NameFrames(full.data(), full.size(), false));
  ASSERT_GT(cached.size(), 2u);
  EXPECT_EQ(test::NameFrames(cached.data(), 2, false)[1].function, shape.innermost);
  cached.erase(cached.begin());
  full.erase(full.begin());
  EXPECT_EQ(cached, full) << test::Describe(test::NameFrames(cached.data(), cached.size(), false));
}

// How many frames two walks begin with in common.
size_t CommonStart(const std::vector<uintptr_t>& a, const std::vector<uintptr_t>& b) {
  return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

// Every shape after every other, with and without a memo, so that each walk
// meets the rules in the table and a memo of another stack (or of the same
// one) that it may use only where the two agree. The frames a walk counts
// as the last walk's first ones are among those the two begin with.
void ExpectSameStacksInEveryOrder() {
  auto memo = std::make_unique<WalkMemo>();
  for (const bool with_memo : {false, true}) {
    for (const Shape& before : kShapes) {
      for (const Shape& shape : kShapes) {
        SCOPED_TRACE(std::string(shape.name) + " after " + before.name + (with_memo ? ", memo" : ", no memo"));
        std::vector<uintptr_t> first;
        std::vector<uintptr_t> second;
        ExpectSameStack(before, with_memo ? memo.get() : nullptr, &first);
        ExpectSameStack(shape, with_memo ? memo.get() : nullptr, &second);
        if (with_memo) {
          EXPECT_LE(static_cast<size_t>(memo->leading), CommonStart(first, second));
        }
      }
    }
  }
}

TEST(CachedUnwinderTest, WalksAsLibunwindDoesOnEveryShapeOfStack) { ExpectSameStacksInEveryOrder(); }

TEST(CachedUnwinderTest, WalksAsLibunwindDoesOnANewThread) {
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void*) -> void* {
                  ExpectSameStacksInEveryOrder();
                  return nullptr;
                },
                nullptr),
            0);
  pthread_join(thread, nullptr);
}

// ExpectSameStack() with `pad` bytes more of this test's stack below the
// shape: the same frames at other stack pointers.
__attribute__((noinline)) void ExpectSameStackLower(size_t pad, const Shape& shape, WalkMemo* memo) {
  auto* room = static_cast<volatile char*>(__builtin_alloca(pad + 16));
  room[0] = 1;
  ExpectSameStack(shape, memo);
  room[0] = 2;
}

// The test's own frames keep a frame pointer; the frames the memo holds
// leave it in a register that the shape's frames save and restore. Walks
// whose memo was moved down to other slots (a shorter stack after a longer
// one) and along the stack (the same frames lower or higher) still step
// the test's frames by the frame pointer the memo's last restoring frame
// had saved.
TEST(CachedUnwinderTest, RestoresTheFramePointerFromAMemoMovedToOtherSlotsAndAlongTheStack) {
  const Shape longer{"saving, long", [] { tarvo_shape_saved(6, 9); }, "tarvo_shape_plain", true};
  const Shape shorter{"saving, short", [] { tarvo_shape_saved(6, 2); }, "tarvo_shape_plain", true};
  struct Step {
    const Shape* shape;
    size_t pad;
  };
  const Step steps[] = {{&longer, 0}, {&shorter, 0}, {&shorter, 64}, {&shorter, 0},
                        {&longer, 64}, {&shorter, 64}, {&shorter, 0}, {&longer, 0}};
  auto memo = std::make_unique<WalkMemo>();
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].shape->name + ", " + std::to_string(steps[i].pad) +
                 " bytes lower");
    ExpectSameStackLower(steps[i].pad, *steps[i].shape, memo.get());
  }
}

// A walk whose frame at a memo slot is another frame with the same return
// address, one that leaves the frame pointer where the memo's saved it,
// keeps the memo's frames after it but makes their last restoring frame
// this walk's own: the walk after it must not read the frame pointer where
// the first stack had saved it.
TEST(CachedUnwinderTest, AMemoFrameThatNoLongerSavesTheFramePointerIsForgottenByTheFramesAfterIt) {
  const Shape saving{"a frame saving rbp", [] { tarvo_shape_twin(true, 3); }, "tarvo_shape_plain", true};
  const Shape leaving{"a frame leaving rbp", [] { tarvo_shape_twin(false, 3); }, "tarvo_shape_plain", true};
  auto memo = std::make_unique<WalkMemo>();
  for (const Shape* shape : {&saving, &leaving, &leaving, &saving, &leaving, &leaving}) {
    SCOPED_TRACE(shape->name);
    ExpectSameStack(*shape, memo.get());
  }
}

// A walk counts the frames it begins with that the last one began with:
// all it shares with a longer or shorter stack of the same calls below the
// point where the two part, and with the same stack at least the frames
// the memo holds (tarvo_shape_take() and the plain frames; the test's own
// frames, which keep a frame pointer, are not held).
TEST(CachedUnwinderTest, CountsTheFramesItBeginsWithAsTheLastWalkDid) {
  struct Step {
    int depth;
    bool all_in_common;  // the count is every frame the two begin with
  };
  const Step steps[] = {{20, false}, {20, false}, {15, true}, {17, true}, {17, false},
                        {6, true},   {30, true},  {30, false}, {2, true}};
  auto memo = std::make_unique<WalkMemo>();
  std::vector<uintptr_t> last;
  for (const Step& step : steps) {
    SCOPED_TRACE("depth " + std::to_string(step.depth));
    TarvoShapeWalks walks;
    walks.memo = memo.get();
    tarvo_shape_walks = &walks;
    tarvo_shape_plain(step.depth);
    tarvo_shape_walks = nullptr;
    ASSERT_GT(walks.cached, step.depth + 1);
    const std::vector<uintptr_t> frames(walks.cached_frames, walks.cached_frames + walks.cached);
    const size_t common = CommonStart(last, frames);
#if defined(TARVO_SANITIZER_BUILD)
    // The sanitizers' frames (stack-pointer bases kept in rbp) are not ones
    // the memo holds: a walk shares nothing with the last one there.
    EXPECT_LE(static_cast<size_t>(memo->leading), common);
#else
    if (step.all_in_common) {
      EXPECT_EQ(static_cast<size_t>(memo->leading), common);
    } else if (!last.empty()) {
      EXPECT_LE(static_cast<size_t>(memo->leading), common);
      EXPECT_GE(memo->leading, step.depth + 2);
    }
#endif
    last = frames;
  }
}

// The output's limits hold whether the frames come from the memo or from
// stepping.
TEST(CachedUnwinderTest, KeepsToTheSkipAndTheMaximum) {
  // tarvo_shape_take() and 21 tarvo_shape_plain() frames are the same
  // wherever the test calls from.
  constexpr size_t kShared = 22;
  TarvoShapeWalks reference;
  tarvo_shape_walks = &reference;
  tarvo_shape_plain(20);
  ASSERT_GT(reference.cached, static_cast<int>(kShared));
  auto memo = std::make_unique<WalkMemo>();
  for (const size_t skip : {0u, 3u}) {
    for (const size_t max : {0u, 1u, 5u, 12u}) {
      for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("skip " + std::to_string(skip) + ", max " + std::to_string(max) + ", pass " + std::to_string(pass));
        TarvoShapeWalks walks;
        walks.memo = memo.get();
        walks.skip = skip;
        walks.max = max;
        tarvo_shape_walks = &walks;
        tarvo_shape_plain(20);
        ASSERT_EQ(walks.cached, static_cast<int>(max));
        const std::vector<uintptr_t> got(walks.cached_frames, walks.cached_frames + walks.cached);
        const std::vector<uintptr_t> want(reference.cached_frames + skip, reference.cached_frames + skip + max);
        EXPECT_EQ(got, want);
        if (max == 0) {
          EXPECT_EQ(memo->leading, 0);  // no frame, none in common
        }
      }
    }
  }
  tarvo_shape_walks = nullptr;
  FrameRegisters none;
  uintptr_t frames[4];
  EXPECT_EQ(WalkWithCachedRules(none, frames, 4, 0, memo.get()), 0);  // no address, no frame
}

// A walk taken on a thread of a run: it answers, with libunwind's frames
// (the first frames lie at two different calls in tarvo_shape_take()).
void ExpectLibunwindsFrames(const TarvoShapeWalks& walk) {
  ASSERT_GE(walk.cached, 0);
  const std::vector<uintptr_t> cached(walk.cached_frames, walk.cached_frames + walk.cached);
  const std::vector<uintptr_t> full(walk.full_frames, walk.full_frames + walk.full);
  ASSERT_EQ(cached.size(), full.size()) << test::Describe(test::NameFrames(cached.data(), cached.size(), false))
                                        << "\nlibunwind:\n"
                                        << test::Describe(test::NameFrames(full.data(), full.size(), false));
  EXPECT_TRUE(std::equal(cached.begin() + 1, cached.end(), full.begin() + 1))
      << test::Describe(test::NameFrames(cached.data(), cached.size(), false)) << "\nlibunwind:\n"
      << test::Describe(test::NameFrames(full.data(), full.size(), false));
}

// On a thread with no frame that keeps a frame pointer (the test's own
// frames do), the memo holds whole walks: the inner run from the first
// frame, the outer one at the stack pointers of the frames near the stack's
// end. Stacks deeper and shallower by one and by many, a frame of another
// size at the outer end, other frames at the inner end, a walk in a signal
// handler: each walk answers libunwind's frames, and counts as the last
// walk's no more first frames than the two begin with.
TEST(CachedUnwinderTest, AMemoAnchoredAtBothEndsServesOnlyThisStacksFrames) {
  const TarvoShapeStep steps[] = {
      // outer, inner, wide, site, in a signal handler
      {3, 10, false, 1, false},  // every frame by the rules
      {3, 10, false, 0, false},  // a smaller frame next to the outer end
      {3, 10, false, 0, false},  // the same stack
      {3, 11, false, 0, false},  // deeper by one
      {3, 10, false, 0, false},  // shallower by one
      {3, 30, false, 0, false},  // deeper by many
      {3, 2, false, 0, false},   // shallower by many
      {3, 20, false, 0, false},  // between
      {3, 20, false, 1, false},  // a larger frame at the outer end
      {3, 21, false, 1, false},
      {3, 20, false, 0, false},  // the smaller one again
      {3, 20, true, 0, false},   // other frames at the inner end, from another first frame
      {3, 19, false, 0, false},
      {3, 19, true, 0, false},
      {3, 2, false, 0, true},    // in a signal handler: handed over
      {3, 19, false, 0, false},
      {9, 4, false, 1, false},   // more frames in the outer part
      {2, 4, false, 1, false},   // fewer
      {2, 40, true, 0, false},
      {2, 1, false, 0, false},
      {3, 20, false, 1, false},  // a frame changed next to the outer end, then the same stack twice
      {3, 20, false, 0, false},
      {3, 20, false, 0, false},
  };
  constexpr int kSteps = static_cast<int>(std::size(steps));
  const WalkingSignalHandler handler;
  ASSERT_TRUE(handler.installed());
  auto memo = std::make_unique<WalkMemo>();
  std::vector<TarvoShapeWalks> walks(kSteps);
  for (TarvoShapeWalks& walk : walks) walk.memo = memo.get();
  std::vector<int> leading(kSteps, -1);
  TarvoShapeRun run{steps, kSteps, walks.data(), leading.data()};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, &tarvo_shape_run_thread, &run), 0);
  pthread_join(thread, nullptr);
  std::vector<uintptr_t> last;
  for (int i = 0; i < kSteps; ++i) {
    const TarvoShapeStep& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": outer " + std::to_string(step.outer) + ", inner " +
                 std::to_string(step.inner) + (step.wide ? ", wide" : "") + ", site " + std::to_string(step.site) +
                 (step.in_signal ? ", in a signal handler" : ""));
    const TarvoShapeWalks& walk = walks[i];
    if (step.in_signal) {
      EXPECT_EQ(walk.cached, -1);
      EXPECT_EQ(leading[i], 0);
      last.clear();
      continue;
    }
    ExpectLibunwindsFrames(walk);
    std::vector<uintptr_t> cached(walk.cached_frames, walk.cached_frames + std::max(walk.cached, 0));
    EXPECT_LE(static_cast<size_t>(leading[i]), CommonStart(last, cached));
    last = cached;
  }
#if !defined(TARVO_SANITIZER_BUILD)
  // The walks went through both runs (the sanitizers' frames keep a base in
  // rbp, which no run holds).
  EXPECT_GT(memo->inner.count, 0);
  EXPECT_GT(memo->outer.count, 0);
#endif
}

// A frame based on the frame pointer, under a middle frame that saved rbp
// and keeps a value of its own in it: the walk steps it by the rbp that the
// middle frame restores. The memo's outer run gives the middle frame
//  * from the slot it was moved to when a walk one frame deeper, whose frame
//    inside it the run did not hold, stepped up to it by the rules: there it
//    restores rbp from its own slot, neither from the one before nor not at
//    all;
//  * not from the slot the last look found at its stack pointer when that
//    slot holds a frame of the same size that leaves rbp alone: the walk
//    steps its own frame by its rule.
// Each walk answers libunwind's frames; the middle frame lies at the same
// stack pointer in all of them.
TEST(CachedUnwinderTest, StepsAFramePointerFrameByTheRbpItsMiddleFrameRestores) {
  const TarvoRbpStep steps[] = {
      // under a frame-pointer frame, the middle frame saves rbp, tarvo_shape_plain()'s depth
      {false, true, 0},   // every frame by the rules: both runs
      {false, true, 1},   // a frame the outer run does not hold (another address), then the middle one: moved
      {true, true, 1},    // the middle frame from the slot it was moved to
      {false, false, 0},  // the other middle frame at that stack pointer
      {false, false, 1},  // it moves a slot further out, and is the last look's find
      {true, true, 1},    // the saving middle frame at that slot's stack pointer
  };
  constexpr int kSteps = static_cast<int>(std::size(steps));
  auto memo = std::make_unique<WalkMemo>();
  std::vector<TarvoShapeWalks> walks(kSteps);
  for (TarvoShapeWalks& walk : walks) walk.memo = memo.get();
  std::vector<uintptr_t> middle_sp(kSteps, 0);
  TarvoRbpRun run{steps, kSteps, walks.data(), middle_sp.data()};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, &tarvo_shape_rbp_run_thread, &run), 0);
  pthread_join(thread, nullptr);
  for (int i = 0; i < kSteps; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
#if !defined(TARVO_SANITIZER_BUILD)
    // The sanitizers' runtime sizes an alloca frame and puts the fixed
    // frame's array elsewhere: the middle frames do not line up there.
    EXPECT_EQ(middle_sp[i], middle_sp[0]);
#endif
    ExpectLibunwindsFrames(walks[i]);
  }
}

// A signal frame is not a rule the walk takes: it hands the stack over, and
// the caller's fallback (libunwind) goes through the signal frame.
TEST(CachedUnwinderTest, HandsOverAtASignalFrame) {
  const WalkingSignalHandler handler;
  ASSERT_TRUE(handler.installed());
  auto memo = std::make_unique<WalkMemo>();
  for (int pass = 0; pass < 2; ++pass) {
    TarvoShapeWalks walks;
    walks.memo = memo.get();
    tarvo_shape_walks = &walks;
    raise(SIGUSR2);
    tarvo_shape_walks = nullptr;
    EXPECT_EQ(walks.cached, -1);
    EXPECT_EQ(memo->leading, 0);  // the frames it took from the memo are no answer
    EXPECT_GT(walks.full, 5u);
  }
}

}  // namespace
}  // namespace tarvo::plat::threads
