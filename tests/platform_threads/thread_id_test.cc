#include "Platform/threads/thread_id.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

pid_t GettidNow() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The id is read once per thread: each thread answers its own, and the
// child of fork() its own rather than the id its parent thread had read.
TEST(ThreadIdTest, EachThreadAndAForkedChildAnswerTheirOwnId) {
  const pid_t mine = plat::threads::CurrentThreadId();
  EXPECT_EQ(mine, GettidNow());
  pid_t other = 0, other_kernel = 0;
  std::thread([&] {
    other = plat::threads::CurrentThreadId();
    other_kernel = GettidNow();
  }).join();
  EXPECT_EQ(other, other_kernel);
  EXPECT_NE(other, mine);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(plat::threads::CurrentThreadId() == GettidNow() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child answered its parent's id";
  EXPECT_EQ(plat::threads::CurrentThreadId(), mine);
}

}  // namespace
