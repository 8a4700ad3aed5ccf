// Raising the calling thread's priority: as far as the process's rights go
// (the capability, or the room RLIMIT_NICE leaves), never into a real-time
// policy, and a refusal keeps the thread as it was. Each case runs in a
// child process that sets its rights up first.
#include "Platform/system/thread_priority.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/child_entry.h"

namespace {

constexpr char kCaseEnv[] = "TARVO_PRIORITY_CASE";

bool HasCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// Clears CAP_SYS_NICE from the effective set (a no-op for a process without
// it).
bool DropNiceCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_SYS_NICE);
  return syscall(SYS_capset, &header, data) == 0;
}

// The child: sets its rights up as the case says, raises, and prints
// "<before> <after> <error> <nice now> <policy>".
TARVO_CHILD_ENTRY(RaisePriority) {
  const std::string c = std::getenv(kCaseEnv);
  if (c != "capability" && c != "at the top" && !DropNiceCapability()) return 2;
  if (c == "no room") {
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0) return 2;
    limit.rlim_cur = 0;
    if (setrlimit(RLIMIT_NICE, &limit) != 0) return 2;
  }
  if (c == "room down to -5") {
    rlimit limit{25, 25};
    if (setrlimit(RLIMIT_NICE, &limit) != 0) return 2;
  }
  if (c == "at the top" && setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20) != 0) return 2;
  const plat::PriorityRaise raise = plat::RaiseCurrentThreadPriority();
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  printf("%d %d %d %d %d\n", raise.nice_before, raise.nice_after, raise.error, now, sched_getscheduler(0));
  return 0;
}

TEST(ThreadPriorityTest, RaisesAsFarAsTheProcessMayAndNoFurther) {
  struct Case {
    const char* name;
    int needs;  // a capability the test process must hold to set the case up, or -1
    int after;  // the nice value after the raise (a refusal: the one before)
    bool refused;
  } cases[] = {
      {"no room", -1, 0, true},  // `after` unused: the test may run under nice
      {"room down to -5", CAP_SYS_RESOURCE, -5, false},  // the hard limit is raised
      {"capability", CAP_SYS_NICE, -20, false},
      {"at the top", CAP_SYS_NICE, -20, false},
  };
  int run = 0;
  for (const Case& c : cases) {
    // Without the capability a case cannot be set up (an ordinary user has
    // neither; a container may lack CAP_SYS_RESOURCE).
    if (c.needs >= 0 && !HasCapability(c.needs)) continue;
    ++run;
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/tarvo-priority-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string out = std::string(pattern) + "/out.txt";
    const int status = tarvo_test::RunChildEntry("RaisePriority", {std::string(kCaseEnv) + "=" + c.name}, out);
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
    int before = 0, after = 0, error = 0, now = 0, policy = -1;
    ASSERT_EQ(sscanf(text.str().c_str(), "%d %d %d %d %d", &before, &after, &error, &now, &policy), 5) << text.str();
    const int expected = c.refused ? before : c.after;
    EXPECT_EQ(after, expected);
    EXPECT_EQ(now, expected);  // what the kernel holds
    EXPECT_EQ(policy, SCHED_OTHER);
    if (c.refused) {
      EXPECT_TRUE(error == EACCES || error == EPERM) << error;
      EXPECT_EQ(before, after);
    } else {
      EXPECT_EQ(error, 0);
    }
    std::remove(out.c_str());
    rmdir(pattern);
  }
  EXPECT_GE(run, 1);
}

}  // namespace
