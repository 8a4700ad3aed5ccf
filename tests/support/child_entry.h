// Child entries: code that a test runs in a second process of its own.
//
// A test starts its own executable again with kChildEntryEnv=<name> in the
// environment (ChildEntryEnvironment() builds that line); the test main
// (tests/support/test_main.cc) then runs the entry registered under <name>
// instead of the tests, and its answer is the process's exit status. An
// entry is no test case, so test listings (and CTest) never see it.
//
//   TARVO_CHILD_ENTRY(ReadDeviceId) {
//     ...
//     return 0;
//   }
//
// Thread safety: entries are registered by static initialisers, before
// main; lookups happen in main.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvo_test {

inline constexpr const char kChildEntryEnv[] = "TARVO_TEST_CHILD_ENTRY";

using ChildEntry = int (*)();

// Registers `entry` under `name` (a later registration of the name wins);
// answers true so it can initialise a static.
bool RegisterChildEntry(const char* name, ChildEntry entry);
// The entry registered under `name`, or null.
ChildEntry FindChildEntry(const std::string& name);
// "TARVO_TEST_CHILD_ENTRY=<name>", for a child's environment.
inline std::string ChildEntryEnvironment(const std::string& name) { return std::string(kChildEntryEnv) + "=" + name; }

// Runs this executable again as entry `name`, with `extra_env` ("KEY=value")
// added to this process's environment, and waits for it. With a non-empty
// `output_file`, the child's standard output and error go to that file.
// Answers the child's wait status, or -1 when it could not be started.
int RunChildEntry(const std::string& name, const std::vector<std::string>& extra_env = {},
                  const std::string& output_file = {});

// Starts this executable as entry `name` like RunChildEntry() but does not
// wait: answers the child's process id (the caller waits for it), or -1.
// `stdout_fd` (when not -1 and no `output_file` is given) becomes the
// child's standard output, e.g. the write end of a pipe.
pid_t StartChildEntry(const std::string& name, const std::vector<std::string>& extra_env = {},
                      const std::string& output_file = {}, int stdout_fd = -1);

// RunChildEntry() with a time limit: a child still running after
// `seconds` is killed (SIGKILL) and the answer is kChildTimedOut.
inline constexpr int kChildTimedOut = -2;
int RunChildEntryWithin(double seconds, const std::string& name, const std::vector<std::string>& extra_env = {},
                        const std::string& output_file = {});

}  // namespace tarvo_test

#define TARVO_CHILD_ENTRY(name)                                                                           \
  static int TarvoChildEntry_##name();                                                                   \
  [[maybe_unused]] static const bool tarvo_child_entry_registered_##name =                               \
      ::tarvo_test::RegisterChildEntry(#name, &TarvoChildEntry_##name);                                 \
  static int TarvoChildEntry_##name()
