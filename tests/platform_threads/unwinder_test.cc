/*
 * Checks that unwinding the calling thread, through both UnwindCurrentThread and
 * BacktraceCurrentThread, begins at the unwinder's caller less `skip` frames and never writes more
 * than the given maximum. Three noinline extern "C" functions make a known call chain, and the
 * innermost calls the unwinder under test. test::NameFrames resolves the returned addresses to
 * function names, which are compared position by position.
 */
#include "Platform/threads/unwinder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform_threads/frame_names.h"

using UnwindFn = size_t (*)(uintptr_t*, size_t, size_t);

// Three named calls deep; the innermost unwinds.
extern "C" {
// Written after every call in the chain, and volatile so the write cannot be dropped; each call
// therefore stays a real call with its own frame instead of a jump that would take a frame out of
// the expected names.
volatile int tarvo_unwind_sink = 0;
// extern "C" keeps the symbol unmangled, so the resolved name matches the plain strings in the
// cases below.
__attribute__((noinline)) size_t tarvo_unwind_inner(UnwindFn unwind, uintptr_t* frames, size_t max, size_t skip) {
  const size_t n = unwind(frames, max, skip);
  tarvo_unwind_sink = tarvo_unwind_sink + 1;  // no tail call
  return n;
}
__attribute__((noinline)) size_t tarvo_unwind_middle(UnwindFn unwind, uintptr_t* frames, size_t max, size_t skip) {
  const size_t n = tarvo_unwind_inner(unwind, frames, max, skip);
  tarvo_unwind_sink = tarvo_unwind_sink + 1;
  return n;
}
__attribute__((noinline)) size_t tarvo_unwind_outer(UnwindFn unwind, uintptr_t* frames, size_t max, size_t skip) {
  const size_t n = tarvo_unwind_middle(unwind, frames, max, skip);
  tarvo_unwind_sink = tarvo_unwind_sink + 1;
  return n;
}
}

namespace plat::threads {
namespace {

// Both ways of unwinding the calling thread leave out themselves and
// `skip` callers, no more and no fewer.
TEST(UnwinderTest, CurrentThreadStartsAtTheCallerLessTheSkippedFrames) {
  struct Case {
    const char* name;
    UnwindFn unwind;
    size_t skip;
    // The expected leading function names, innermost first.
    std::vector<std::string> first;
  };
  const Case cases[] = {
      {"unwind, skip 0", &UnwindCurrentThread, 0, {"tarvo_unwind_inner", "tarvo_unwind_middle", "tarvo_unwind_outer"}},
      {"unwind, skip 2", &UnwindCurrentThread, 2, {"tarvo_unwind_outer"}},
      {"backtrace, skip 0", &BacktraceCurrentThread, 0,
       {"tarvo_unwind_inner", "tarvo_unwind_middle", "tarvo_unwind_outer"}},
      {"backtrace, skip 1", &BacktraceCurrentThread, 1, {"tarvo_unwind_middle", "tarvo_unwind_outer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uintptr_t frames[64];
    // Traced for "unwind, skip 2": inner and middle are left out, so the first named frame is
    // tarvo_unwind_outer.
    const size_t count = tarvo_unwind_outer(c.unwind, frames, 64, c.skip);
    const std::vector<test::NamedFrame> named = test::NameFrames(frames, count, false);
    // Strictly greater: frames above the chain, such as this test body, must follow the expected
    // names.
    ASSERT_GT(named.size(), c.first.size()) << test::Describe(named);
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(named[i].function, c.first[i]) << test::Describe(named);
    // The maximum holds.
    EXPECT_EQ(tarvo_unwind_outer(c.unwind, frames, 2, c.skip), 2u);
    // A maximum of zero writes nothing and answers zero.
    EXPECT_EQ(tarvo_unwind_outer(c.unwind, frames, 0, c.skip), 0u);
  }
}

TEST(UnwinderTest, NoSignalContextGivesNoFrames) {
  uintptr_t frames[4];
  // A null signal context gives no frames.
  EXPECT_EQ(UnwindFromSignalContext(nullptr, frames, 4), 0u);
}

}  // namespace
}  // namespace plat::threads
