/*
 * Registers a counting handler with RunInChildAfterFork, then forks; the child reports its run
 * count through its exit status, so the test sees one run in the child and none in the parent.
 */
#include "Platform/threads/fork_child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> g_child_handler_runs{0};
void CountChildHandlerRun() { g_child_handler_runs.fetch_add(1); }

TEST(ForkChildTest, HandlerRunsInTheChildOnly) {
  EXPECT_FALSE(plat::threads::RunInChildAfterFork(nullptr));
  ASSERT_TRUE(plat::threads::RunInChildAfterFork(CountChildHandlerRun));
  const int before = g_child_handler_runs.load();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child's exit code is the number of handler runs since `before`; _exit skips atexit
  // handlers so the child ends here.
  if (pid == 0) _exit(g_child_handler_runs.load() - before);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the handler ran once in the child";
  EXPECT_EQ(g_child_handler_runs.load(), before) << "and not in the parent";
}

}  // namespace
