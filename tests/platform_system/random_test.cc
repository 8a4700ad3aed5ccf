#include "Platform/system/random.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::plat {
namespace {

bool AllZero(const uint8_t* begin, const uint8_t* end) {
  return std::all_of(begin, end, [](uint8_t b) { return b == 0; });
}

TEST(RandomTest, FillsEveryByteOfALargeBuffer) {
  // getrandom(2) hands out at most 32 MiB - 1 per call: a larger request is
  // only filled to its end when the rest is asked for again.
  const size_t size = (size_t{1} << 25) + 64;
  std::vector<uint8_t> buffer(size, 0);
  ASSERT_TRUE(SecureRandomBytes(buffer.data(), buffer.size()));
  EXPECT_FALSE(AllZero(buffer.data(), buffer.data() + 64));
  EXPECT_FALSE(AllZero(buffer.data() + size - 64, buffer.data() + size));
}

TEST(RandomTest, SmallAndEmptyRequests) {
  EXPECT_TRUE(SecureRandomBytes(nullptr, 0));
  uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(SecureRandomBytes(a, sizeof a));
  ASSERT_TRUE(SecureRandomBytes(b, sizeof b));
  EXPECT_FALSE(std::equal(a, a + 16, b)) << "two draws of 128 bits differ";
}

// The buffered source, from the kernel and from the fallback generator.
class BufferedRandomTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { RefuseKernelRandomForTesting(GetParam()); }
  void TearDown() override { RefuseKernelRandomForTesting(false); }
};

TEST_P(BufferedRandomTest, RequestsOfEverySizeAreFilledAndNoValueRepeats) {
  // Sizes that end inside a block, at its end and past it (the buffer is
  // refilled in the middle of a request).
  for (size_t size : {size_t{1}, size_t{8}, size_t{24}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{10000}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size, 0);
    RandomBytes(bytes.data(), bytes.size());
    const size_t tail = std::min<size_t>(size, 16);
    if (size >= 8) {
      EXPECT_FALSE(AllZero(bytes.data() + size - tail, bytes.data() + size));
    }
  }
  std::set<uint64_t> seen;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(seen.insert(Random64()).second) << "draw " << i;
}

TEST_P(BufferedRandomTest, ThreadsDrawDifferentValues) {
  constexpr int kThreads = 4;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < 1000; ++i) drawn[t].push_back(Random64());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> seen;
  for (const auto& values : drawn) {
    for (uint64_t v : values) ASSERT_TRUE(seen.insert(v).second);
  }
}

TEST_P(BufferedRandomTest, AForkedChildDoesNotRepeatItsParentsNextBytes) {
  (void)Random64();  // this thread's buffer holds bytes before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t bytes[32];
    RandomBytes(bytes, sizeof bytes);
    _exit(write(fds[1], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) ? 0 : 1);
  }
  close(fds[1]);
  uint8_t mine[32];
  RandomBytes(mine, sizeof mine);
  uint8_t child[32] = {};
  const ssize_t n = read(fds[0], child, sizeof child);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, 32);
  EXPECT_FALSE(std::equal(mine, mine + 8, child));
  EXPECT_FALSE(std::equal(mine + 24, mine + 32, child + 24));
}

INSTANTIATE_TEST_SUITE_P(Sources, BufferedRandomTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Fallback" : "Kernel";
                         });

}  // namespace
}  // namespace tarvo::plat
