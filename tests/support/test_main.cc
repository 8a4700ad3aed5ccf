// The main of every tarvo_test executable: GoogleTest's, unless the
// environment names a child entry (child_entry.h), which then runs alone.
//
// A test executable runs with a temporary folder of its own as TMPDIR, and
// removes it with everything in it when it exits: what its tests, their
// child entries and the code under test leave there (folders kept for
// children, records the agent writes at exit, files of a child that was
// killed) goes with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/foundation/no_destructor.h"
#include "tests/support/child_entry.h"
#include "tests/support/temp_folder.h"

namespace tarvo_test {
namespace {

std::map<std::string, ChildEntry>& Entries() {
  static plat::NoDestructor<std::map<std::string, ChildEntry>> entries;
  return *entries;
}

}  // namespace

bool RegisterChildEntry(const char* name, ChildEntry entry) {
  Entries()[name] = entry;
  return true;
}

ChildEntry FindChildEntry(const std::string& name) {
  auto it = Entries().find(name);
  return it == Entries().end() ? nullptr : it->second;
}

pid_t StartChildEntry(const std::string& name, const std::vector<std::string>& extra_env,
                      const std::string& output_file, int stdout_fd) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  char* argv[] = {self, nullptr};
  std::vector<std::string> env_store = {ChildEntryEnvironment(name)};
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  }
  pid_t pid;
  int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

int RunChildEntry(const std::string& name, const std::vector<std::string>& extra_env,
                  const std::string& output_file) {
  pid_t pid = StartChildEntry(name, extra_env, output_file);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

namespace {

double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int RunChildEntryWithin(double seconds, const std::string& name, const std::vector<std::string>& extra_env,
                        const std::string& output_file) {
  const pid_t pid = StartChildEntry(name, extra_env, output_file);
  if (pid < 0) return -1;
  const double deadline = MonotonicSeconds() + seconds;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return -1;
    if (MonotonicSeconds() >= deadline) break;
    usleep(5000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return kChildTimedOut;
}

namespace {

// The folder this executable's tests use as TMPDIR, and the process that made
// it: a forked child that exits through exit(3) must not remove it under its
// parent.
std::string& RunFolder() {
  static plat::NoDestructor<std::string> folder;
  return *folder;
}
pid_t g_run_folder_owner = 0;

void RemoveRunFolder() {
  if (getpid() != g_run_folder_owner || RunFolder().empty()) return;
  std::error_code ignored;  // best effort: nothing is left to report it to
  std::filesystem::remove_all(RunFolder(), ignored);
}

// Makes the folder and points TMPDIR at it. Registered with atexit(3) before
// any test runs, its removal comes after the exit handlers and the
// destruction of function-local objects that the tests set up, which may
// still write there.
void UseRunFolder() {
  RunFolder() = MakeTempFolder("tarvo-tests");
  if (RunFolder().empty() || setenv("TMPDIR", RunFolder().c_str(), 1) != 0) {
    std::fprintf(stderr, "cannot make a temporary folder for the tests; they use TMPDIR as it is\n");
    RunFolder().clear();
    return;
  }
  g_run_folder_owner = getpid();
  std::atexit(RemoveRunFolder);
}

}  // namespace

}  // namespace tarvo_test

int main(int argc, char** argv) {
  if (const char* name = std::getenv(tarvo_test::kChildEntryEnv)) {
    tarvo_test::ChildEntry entry = tarvo_test::FindChildEntry(name);
    if (!entry) {
      std::fprintf(stderr, "no child entry named \"%s\" in this executable\n", name);
      return 2;
    }
    return entry();
  }
  ::testing::InitGoogleTest(&argc, argv);
  tarvo_test::UseRunFolder();
  return RUN_ALL_TESTS();
}
