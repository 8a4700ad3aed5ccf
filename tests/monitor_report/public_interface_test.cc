// The host's side: the public interpreter and tester classes, used the way a
// host program uses them (this executable exports its symbols, -rdynamic).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/runloop/run_loop.h"
#include "tarvo/crash_report_interpreter.h"
#include "tarvo/monitor_tester.h"
#include "tests/support/child_entry.h"
#include "tests/support/crash_child_env.h"

// An exported probe that the test resolves by name from this executable.
extern "C" __attribute__((noinline, used, visibility("default"))) int tvk_host_probe_pay(int n) {
  volatile int sum = 0;
  for (int i = 0; i < n; ++i) sum = sum + i * 7;
  return sum;
}

namespace {

constexpr char kKindEnv[] = "TVK_HOST_TESTER_KIND";

// Reads the running executable's path from /proc. A failed read gives an empty name, which the
// test rejects.
std::string ProgramName() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  const std::string full(path);
  return full.substr(full.rfind('/') + 1);
}

TEST(PublicInterpreterTest, AHostsOwnFunctionComesBackByName) {
  const std::string name = ProgramName();
  ASSERT_FALSE(name.empty());
  const uint64_t load = tarvo::TVKZarnCrashReportInterpreter::getImageStartAddr(name);
  ASSERT_NE(load, 0u);
  const std::string uuid = tarvo::TVKZarnCrashReportInterpreter::getImageUUID(name);
  ASSERT_FALSE(uuid.empty());
  // An offset two bytes into the probe, relative to the program's load address.
  const uint64_t offset = reinterpret_cast<uintptr_t>(&tvk_host_probe_pay) + 2 - load;
  char line[512];
  std::snprintf(line, sizeof(line), "0 %s 0x%" PRIx64 " 0x%" PRIx64 " + %" PRIu64, name.c_str(), load + offset, load,
                offset);
  // The table gives the running build id in the report's own form.
  std::string report_uuid;
  // Dashes are dropped and letters lowered to match the form used in the report's table.
  for (char c : uuid) {
    if (c != '-') report_uuid.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // The table's range is not this image's real one, yet the frame still resolves, since the load
  // address is taken from the running image.
  const std::string report = std::string("Thread 0:\n") + line + "\n\nBinary Images:\n0x1 - 0x2 " + name +
                             " x86_64  <" + report_uuid + "> /p/" + name;
  const std::optional<std::string> out = tarvo::TVKZarnCrashReportInterpreter::interpretReport(report);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find(std::string(line) + " tvk_host_probe_pay\n"), std::string::npos) << *out;

  // Text form: the "x" address is ignored, and the offset within the symbol is printed as "+ 2".
  const std::string frames =
      tarvo::TVKZarnCrashReportInterpreter::interpretText("0 " + name + " x + " + std::to_string(offset));
  EXPECT_NE(frames.find(" tvk_host_probe_pay + 2 \n"), std::string::npos) << frames;
}

TARVO_CHILD_ENTRY(PublicTesterCrash) {
  // A missing variable gives an empty kind, which reaches none of the calls and returns 2.
  const std::string kind = std::getenv(kKindEnv) != nullptr ? std::getenv(kKindEnv) : "";
  tarvo::TVKZarnTester tester;
  if (kind == "deadSignalCrash") tester.deadSignalCrash();
  if (kind == "cppexceptionCrash") tester.cppexceptionCrash();
  if (kind == "generateMainThreadBlockToBeKilledLog") {
    tester.generateMainThreadBlockToBeKilledLog();
    // Runs the main loop for up to 60 seconds so the block can be detected; returning 3 means it
    // did not end the child.
    plat::RunLoop::Main().RunFor(60);
    return 3;
  }
  return 2;
}

TEST(PublicTesterTest, CrashesThroughThePublicClassEndTheChild) {
  const struct {
    const char* kind;
    int signal;
  } cases[] = {
      {"deadSignalCrash", SIGBUS},
      {"cppexceptionCrash", SIGABRT},
      {"generateMainThreadBlockToBeKilledLog", SIGILL},
  };
  // Each kind must end the child by its own signal; an ordinary exit fails the first check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> env = tarvo_test::CrashChildEnvironment();
    env.push_back(std::string(kKindEnv) + "=" + c.kind);
    const int status = tarvo_test::RunChildEntry("PublicTesterCrash", env, "/dev/null");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
  }
}

}  // namespace
