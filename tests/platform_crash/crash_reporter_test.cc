#include "Platform/crash/crash_reporter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/crash/signal_safe_json.h"
#include "Platform/foundation/clock.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "tests/support/allocator_lock_holder.h"
#include "tests/support/child_entry.h"
#include "tests/support/crash_child_env.h"
#include "tests/support/elf_symbols.h"
#include "tests/support/thread_sanitizer.h"

// Functions a child crashes or waits in, with plain names for the test to
// find among a report's frames.
extern "C" {
volatile int tarvo_crash_sink = 0;
__attribute__((noinline, no_sanitize("null"))) void tarvo_crash_leaf() {
  volatile int* target = tarvo_test::g_null_target;
  *target = 7;
}
__attribute__((noinline)) void tarvo_crash_caller() {
  tarvo_crash_leaf();
  tarvo_crash_sink = tarvo_crash_sink + 1;
}
__attribute__((noinline)) void tarvo_throw_leaf() { throw std::runtime_error("thrown in leaf"); }
__attribute__((noinline)) void tarvo_throw_caller() {
  tarvo_throw_leaf();
  tarvo_crash_sink = tarvo_crash_sink + 1;
}
// Waits on a futex word that never changes (the process crashes first).
__attribute__((noinline)) void tarvo_wait_in_futex(std::atomic<bool>* waiting) {
  static int word = 0;
  waiting->store(true);
  while (true) syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}
}

namespace tarvo::plat::crash {
namespace {

constexpr char kStoreEnv[] = "TARVO_CRASH_STORE";
constexpr char kKindEnv[] = "TARVO_CRASH_KIND";
constexpr char kMirrorEnv[] = "TARVO_CRASH_MIRROR";
constexpr char kBundle[] = "crashtest";

void Stamp(const ReportWriter* writer) { writer->addStringElement(writer, "stamp", "kept"); }

// Sets the reporter up in a child as a host would.
void InstallInChild() {
  auto& reporter = CrashReporter::Shared();
  reporter.SetStoreFolder(std::getenv(kStoreEnv));
  reporter.SetBundleName(kBundle);
  if (!reporter.Install()) std::_Exit(90);
  reporter.SetReportCallback(&Stamp);
}

// Recurses until the stack runs out (the flag is always true; the compiler
// cannot know that).
volatile bool g_deeper = true;
volatile int g_one = 1;
volatile int g_zero = 0;
volatile int g_sink = 0;
// A real division fault, also in builds that check division by zero.
__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) int Divide(int a, int b) { return a / b; }

__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (g_deeper) return Recurse(depth + 1) + pad[0];
  return pad[0];
}

__attribute__((noinline)) void CrashNow(const std::string& kind) {
  if (kind == "segv") {
    tarvo_test::WriteThroughNull(1);
  } else if (kind == "bus") {
    // Touching a mapping past the end of its (empty) file.
    char path[] = "/tmp/tarvo-crash-bus-XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    p[0] = 1;
  } else if (kind == "ill") {
    __builtin_trap();
  } else if (kind == "fpe") {
    g_sink = Divide(g_one, g_zero);
  } else if (kind == "abort") {
    std::abort();
  } else if (kind == "overflow") {
    Recurse(0);
  } else if (kind == "throw") {
    throw std::runtime_error("disk on fire");
  } else if (kind == "terminate") {
    std::terminate();
  } else if (kind == "thread-segv") {
    std::thread([] { tarvo_test::WriteThroughNull(2); }).join();
  } else if (kind == "thread-overflow") {
    std::thread([] { Recurse(0); }).join();
  } else if (kind == "leaf") {
    tarvo_crash_caller();
  } else if (kind == "thread-leaf") {
    std::thread([] { tarvo_crash_caller(); }).join();
  } else if (kind == "throw-leaf") {
    tarvo_throw_caller();
  }
}

TARVO_CHILD_ENTRY(CrashReporterCrash) {
  const std::string kind = std::getenv(kKindEnv);
  // A thread that runs before the reporter is installed overflows its
  // stack once it is.
  std::atomic<bool> installed{false};
  std::thread early;
  if (kind == "early-thread-overflow") {
    early = std::thread([&] {
      while (!installed.load()) usleep(1000);
      Recurse(0);
    });
  }
  InstallInChild();
  installed = true;
  if (early.joinable()) early.join();
  // One more thread, so the report lists others than the crashed one.
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::thread idle([&] {
    running = true;
    while (!stop.load()) usleep(1000);
  });
  // And one blocked in a futex wait, named so the parent finds it.
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    pthread_setname_np(pthread_self(), "futex-waiter");
    tarvo_wait_in_futex(&waiting);
  });
  waiter.detach();
  // They must be in their loops (not still starting, with signals blocked)
  // when the crash asks every thread for its stack.
  while (!running.load() || !waiting.load()) usleep(1000);
  usleep(2000);  // into the wait itself
  CrashNow(std::getenv(kKindEnv));
  stop = true;
  idle.join();
  return 0;
}

constexpr char kInnerMarkEnv[] = "TARVO_CRASH_INNER_MARK";
char g_inner_mark[1024];
char g_inner_store[1024];

// The inner signal callback under test: writes what it was given and how
// many finished reports the store holds at that moment ("<signal> <count>",
// signal 0 for null), with async-signal-safe calls only.
void RecordInnerCall(const void* signal_info) {
  int signal = signal_info ? static_cast<const siginfo_t*>(signal_info)->si_signo : 0;
  int reports = 0;
  char buffer[plat::file::raw::kFolderBufferMin * 2];
  plat::file::raw::FolderReader reader;
  if (plat::file::raw::OpenFolder(g_inner_store, buffer, sizeof(buffer), &reader) == 0) {
    while (const char* name = plat::file::raw::NextEntry(&reader)) {
      size_t len = strlen(name);
      if (len > 5 && strcmp(name + len - 5, ".json") == 0) ++reports;
    }
    plat::file::raw::CloseFolder(&reader);
  }
  char text[32];
  size_t n = 0;
  char digits[12];
  size_t d = 0;
  do {
    digits[d++] = static_cast<char>('0' + signal % 10);
    signal /= 10;
  } while (signal > 0);
  while (d > 0) text[n++] = digits[--d];
  text[n++] = ' ';
  text[n++] = static_cast<char>('0' + (reports > 9 ? 9 : reports));
  int fd = plat::file::raw::Open(g_inner_mark, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  (void)plat::file::raw::WriteAll(fd, text, n);  // the parent sees a missing or short line as a failure
  (void)plat::file::raw::WriteAll(fd, "\n", 1);
  (void)plat::file::raw::Close(fd);
}

TARVO_CHILD_ENTRY(CrashWithInnerCallback) {
  InstallInChild();
  snprintf(g_inner_mark, sizeof(g_inner_mark), "%s", std::getenv(kInnerMarkEnv));
  snprintf(g_inner_store, sizeof(g_inner_store), "%s", std::getenv(kStoreEnv));
  CrashReporter::Shared().SetInnerSignalCallback(&RecordInnerCall);
  CrashNow(std::getenv(kKindEnv));
  return 0;
}

constexpr char kTroubleEnv[] = "TARVO_CRASH_TROUBLE";

// A report callback that adds an entry and then faults.
void FaultingStamp(const ReportWriter* writer) {
  writer->addStringElement(writer, "partial", "entry");
  tarvo_test::WriteThroughNull(7);
}

// A crash that meets trouble while its report is written: a report
// callback that faults, or a file size limit the report does not fit.
TARVO_CHILD_ENTRY(CrashInTrouble) {
  InstallInChild();
  snprintf(g_inner_mark, sizeof(g_inner_mark), "%s", std::getenv(kInnerMarkEnv));
  snprintf(g_inner_store, sizeof(g_inner_store), "%s", std::getenv(kStoreEnv));
  CrashReporter::Shared().SetInnerSignalCallback(&RecordInnerCall);
  const std::string trouble = std::getenv(kTroubleEnv);
  if (trouble == "faulting-callback") CrashReporter::Shared().SetReportCallback(&FaultingStamp);
  if (trouble == "file-limit") {
    const rlimit limit{2048, 2048};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 92;
  }
  CrashNow(std::getenv(kKindEnv));
  return 0;
}

// Installs the reporter and exits: what Install() does with the store.
TARVO_CHILD_ENTRY(InstallAndExit) {
  InstallInChild();
  return 0;
}

// A crash while another thread holds the allocator's arena lock (and the
// stdio lock of stderr): malloc_stats() prints while it holds them, and its
// stderr is a full pipe, so it stays blocked there.
TARVO_CHILD_ENTRY(CrashWhileAllocatorLocked) {
  InstallInChild();
  if (!tarvo_test::HoldAllocatorLock()) return 91;
  tarvo_test::WriteThroughNull(3);
  return 0;
}

TARVO_CHILD_ENTRY(WriteCustomExceptionAndExit) {
  InstallInChild();
  return CrashReporter::Shared().ReportUserException("MyError", "it broke", R"({"__tvk_errordump_key__":"dump"})",
                                                     std::string("flutter"))
             ? 0
             : 1;
}

// Two reports written in the same second as reports already in the store:
// one before the install, one after it.
TARVO_CHILD_ENTRY(WriteBeforeAndAfterInstall) {
  auto& reporter = CrashReporter::Shared();
  reporter.SetStoreFolder(std::getenv(kStoreEnv));
  reporter.SetBundleName(kBundle);
  if (!reporter.ReportUserException("Before", "r", "{}", std::nullopt)) return 10;
  if (!reporter.Install()) return 11;
  if (!reporter.ReportUserException("After", "r", "{}", std::nullopt)) return 12;
  return 0;
}

// Installs the reporter with a mirror of its store (the folder in
// kMirrorEnv), as the agent does, then aborts.
TARVO_CHILD_ENTRY(AbortIntoMirror) {
  auto& reporter = CrashReporter::Shared();
  reporter.SetStoreFolder(std::getenv(kStoreEnv));
  reporter.SetBundleName(kBundle);
  if (!reporter.SetMirror("test-mirror", std::getenv(kStoreEnv), std::getenv(kMirrorEnv))) return 10;
  if (!reporter.Install()) return 11;
  std::abort();
}

// No folder of the application's own can be had (here: its base is a
// file): the reporter keeps no store, not a shared one below /tmp, and
// writes no report.
TARVO_CHILD_ENTRY(InstallWithoutAnApplicationFolder) {
  const std::string blocker = std::string(std::getenv(kStoreEnv)) + ".file";
  std::ofstream(blocker) << "x";
  plat::SetFolderRootsForTesting(blocker, blocker);
  auto& reporter = CrashReporter::Shared();
  if (!reporter.store_folder().empty()) return 10;
  if (reporter.Install()) return 11;
  if (reporter.ReportUserException("Nowhere", "r", "{}", std::nullopt)) return 12;
  return 0;
}

class CrashReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvo-crash-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    store_ = root_ + "/store";
    CrashReporter::Shared().SetStoreFolder(store_);
    CrashReporter::Shared().SetBundleName(kBundle);
  }
  void TearDown() override { (void)plat::file::RemoveAll(root_); }

  int RunChild(const std::string& entry, const std::string& kind = "") {
    std::vector<std::string> env = tarvo_test::CrashChildEnvironment();
    env.push_back(std::string(kStoreEnv) + "=" + store_);
    env.push_back(std::string(kKindEnv) + "=" + kind);
    env.push_back(std::string(kMirrorEnv) + "=" + mirror());
    return tarvo_test::RunChildEntry(entry, env, root_ + "/child.log");
  }

  std::string mirror() const { return root_ + "/mirror"; }

  std::string root_;
  std::string store_;
};

uint64_t ParseId(const std::string& id) { return std::stoull(id, nullptr, 16); }
std::string Hex(uint64_t id) {
  char text[20];
  FormatHex16(id, text);
  return text;
}

// The inner signal callback (the crash mark's) runs once per crash, before
// the report is written, with the signal's information (none for
// std::terminate): whatever becomes of the report, the crash is known.
TEST_F(CrashReporterTest, InnerSignalCallbackRunsOnceBeforeTheReportIsWritten) {
  struct Case {
    const char* kind;
    int signal;
    const char* line;
  };
  const Case cases[] = {
      {"segv", SIGSEGV, "11 0\n"},
      {"fpe", SIGFPE, "8 0\n"},
      {"abort", SIGABRT, "6 0\n"},
      {"throw", SIGABRT, "0 0\n"},
      {"terminate", SIGABRT, "0 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string mark = root_ + "/inner-" + c.kind;
    std::vector<std::string> env = tarvo_test::CrashChildEnvironment();
    env.push_back(std::string(kStoreEnv) + "=" + store_);
    env.push_back(std::string(kKindEnv) + "=" + c.kind);
    env.push_back(std::string(kInnerMarkEnv) + "=" + mark);
    const int status = tarvo_test::RunChildEntry("CrashWithInnerCallback", env, root_ + "/child.log");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    std::string text;
    ASSERT_TRUE(plat::file::ReadFile(mark, 1024, &text).ok());
    EXPECT_EQ(text, c.line);
    EXPECT_EQ(CrashReporter::Shared().ReportIds().size(), 1u);  // and the report came after
    (void)plat::file::RemoveAll(store_);  // each case counts its own report
  }
}

// Trouble while the report is written never changes how the process ends
// and never loses the crash: a report callback that faults costs only its
// entries; a report beyond the file size limit is not written (the write
// fails instead of SIGXFSZ ending the process) and leaves no temporary
// file; the inner callback has run either way.
TEST_F(CrashReporterTest, TroubleWhileWritingKeepsTheCrashAndItsSignal) {
  struct Case {
    const char* trouble;
    const char* kind;
    int signal;
    bool report;  // a report is written, without the callback's entries
  };
  const Case cases[] = {
      {"faulting-callback", "segv", SIGSEGV, true},
      {"faulting-callback", "abort", SIGABRT, true},
      {"faulting-callback", "throw", SIGABRT, true},
      {"file-limit", "segv", SIGSEGV, false},
      {"file-limit", "throw", SIGABRT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trouble) + " " + c.kind);
    const std::string mark = root_ + "/inner-" + c.trouble + "-" + c.kind;
    std::vector<std::string> env = tarvo_test::CrashChildEnvironment();
    env.push_back(std::string(kStoreEnv) + "=" + store_);
    env.push_back(std::string(kKindEnv) + "=" + c.kind);
    env.push_back(std::string(kInnerMarkEnv) + "=" + mark);
    env.push_back(std::string(kTroubleEnv) + "=" + c.trouble);
    const int status = tarvo_test::RunChildEntry("CrashInTrouble", env, root_ + "/child.log");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    std::string text;
    EXPECT_TRUE(plat::file::ReadFile(mark, 1024, &text).ok());
    EXPECT_EQ(text, std::to_string(std::string(c.kind) == "throw" ? 0 : c.signal) + " 0\n");
    const auto ids = CrashReporter::Shared().ReportIds();
    ASSERT_EQ(ids.size(), c.report ? 1u : 0u);
    if (c.report) {
      const auto report = CrashReporter::Shared().ReadReport(ParseId(ids[0]));
      ASSERT_TRUE(report);
      EXPECT_TRUE((*report)["user"].is_object());
      EXPECT_TRUE((*report)["user"].empty());
      EXPECT_TRUE((*report)["crash"]["threads"].At(0)["crashed"].AsBool());
      EXPECT_GT((*report)["crash"]["threads"].At(0)["backtrace"]["contents"].size(), 0u);
    }
    std::vector<std::string> names;
    ASSERT_TRUE(plat::file::ListFolder(store_, &names).ok());
    for (const auto& name : names) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    (void)plat::file::RemoveAll(store_);
  }
}

// Install() deletes the temporary files of reports that dead processes
// left behind, and nothing else.
TEST_F(CrashReporterTest, InstallDeletesTemporariesOfDeadProcessesOnly) {
  ASSERT_TRUE(plat::file::CreateFolders(store_, 0700).ok());
  const std::string live = std::string(kBundle) + "-report-0000000000000002.json.tmp-" + std::to_string(getpid()) + "-0";
  const std::string kept[] = {live, std::string(kBundle) + "-report-0000000000000003.json",
                              "other-report-0000000000000004.json.tmp"};
  const std::string stale[] = {std::string(kBundle) + "-report-0000000000000001.json.tmp",
                               std::string(kBundle) + "-report-0000000000000005.json.tmp-2147483000-0"};
  for (const auto& name : kept) std::ofstream(store_ + "/" + name) << "{}";
  for (const auto& name : stale) std::ofstream(store_ + "/" + name) << "{\"cut";
  ASSERT_EQ(RunChild("InstallAndExit"), 0);
  for (const auto& name : kept) EXPECT_TRUE(plat::file::Exists(store_ + "/" + name)) << name;
  for (const auto& name : stale) EXPECT_FALSE(plat::file::Exists(store_ + "/" + name)) << name;
}

struct CrashCase {
  const char* kind;
  int signal;
  const char* error_type;
  const char* name;      // signal name or exception type
  const char* reason;    // what() for exceptions, nullptr otherwise
};

TEST_F(CrashReporterTest, ChildCrashesLeaveOneReadableReportAndDieBySameSignal) {
  const CrashCase cases[] = {
      {"segv", SIGSEGV, "signal", "SIGSEGV", nullptr},
      {"bus", SIGBUS, "signal", "SIGBUS", nullptr},
      {"ill", SIGILL, "signal", "SIGILL", nullptr},
      {"fpe", SIGFPE, "signal", "SIGFPE", nullptr},
      {"abort", SIGABRT, "signal", "SIGABRT", nullptr},
      {"overflow", SIGSEGV, "signal", "SIGSEGV", nullptr},
      {"throw", SIGABRT, "cpp_exception", "std::runtime_error", "disk on fire"},
      {"terminate", SIGABRT, "cpp_exception", "std::terminate", "terminate called without an active exception"},
      {"thread-segv", SIGSEGV, "signal", "SIGSEGV", nullptr},
      {"early-thread-overflow", SIGSEGV, "signal", "SIGSEGV", nullptr},
#if !defined(TARVO_SANITIZER_BUILD)
      // Sanitizer builds have no pthread_create wrapper: a thread made
      // after install has no alternate stack there.
      {"thread-overflow", SIGSEGV, "signal", "SIGSEGV", nullptr},
#endif
  };
  auto& reporter = CrashReporter::Shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const int status = RunChild("CrashReporterCrash", c.kind);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const auto ids = reporter.ReportIds();
    ASSERT_EQ(ids.size(), 1u);
    const auto report = reporter.ReadReport(ParseId(ids[0]));
    ASSERT_TRUE(report);
    const plat::Value& crash = (*report)["crash"];
    const plat::Value& error = crash["error"];
    EXPECT_EQ(error["type"].AsString(), c.error_type);
    if (std::string(c.error_type) == "signal") {
      EXPECT_EQ(error["signal"]["name"].AsString(), c.name);
      EXPECT_EQ(error["signal"]["signal"].AsInt(), c.signal);
    } else {
      EXPECT_EQ(error["cpp_exception"]["name"].AsString(), c.name);
      EXPECT_EQ(error["reason"].AsString(), c.reason);
    }
    EXPECT_FALSE(crash["diagnosis"].AsString().empty());
    if (std::string(c.kind).find("overflow") != std::string::npos) {
      EXPECT_EQ(crash["diagnosis"].AsString(), "Stack overflow");
    }
    EXPECT_EQ((*report)["user"]["stamp"].AsString(), "kept");

    // The crashed thread comes with its frames, and the other threads too.
    const plat::Value& threads = crash["threads"];
    ASSERT_GE(threads.size(), 2u);
    const plat::Value& crashed = threads.At(0);
    EXPECT_TRUE(crashed["crashed"].AsBool());
    EXPECT_GE(crashed["backtrace"]["contents"].size(), 2u);
    EXPECT_FALSE(crashed["backtrace"]["contents"].At(0)["object_name"].AsString().empty());
    size_t others_with_frames = 0;
    for (size_t i = 1; i < threads.size(); ++i)
      if (threads.At(i)["backtrace"]["contents"].size() > 0) ++others_with_frames;
    EXPECT_GE(others_with_frames, 1u);
    EXPECT_GT((*report)["binary_images"].size(), 0u);

    // Private data: 0600 files in 0700 folders.
    struct stat st;
    ASSERT_EQ(stat(reporter.ReportPath(ParseId(ids[0])).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(store_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_TRUE(reporter.DeleteReport(ParseId(ids[0])));
    EXPECT_TRUE(reporter.ReportIds().empty());
  }
}

TEST_F(CrashReporterTest, CrashWhileAnotherThreadHoldsTheAllocatorLockStillWritesTheReport) {
  const int status = RunChild("CrashWhileAllocatorLocked");
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const auto ids = CrashReporter::Shared().ReportIds();
  ASSERT_EQ(ids.size(), 1u);
  const auto report = CrashReporter::Shared().ReadReport(ParseId(ids[0]));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["user"]["stamp"].AsString(), "kept");
#if !defined(TARVO_SANITIZER_BUILD)
  // The holder answered from inside malloc_stats. (Sanitizer runtimes hold
  // a signal back while its thread sits in an intercepted write, and their
  // allocator is not the one malloc_stats locks, so only the report itself
  // is checked there.)
  bool holder_seen = false;
  const plat::Value& threads = (*report)["crash"]["threads"];
  for (size_t i = 1; i < threads.size(); ++i)
    if (threads.At(i)["backtrace"]["contents"].size() > 0) holder_seen = true;
  EXPECT_TRUE(holder_seen);
#endif
}

TEST_F(CrashReporterTest, WithoutAFolderOfItsOwnItKeepsNoStoreAndWritesNothing) {
  const int status = RunChild("InstallWithoutAnApplicationFolder");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CrashReporterTest, UserExceptionIsWrittenAtOnceWithoutEndingTheProcess) {
  ASSERT_EQ(RunChild("WriteCustomExceptionAndExit"), 0);
  auto& reporter = CrashReporter::Shared();
  const auto ids = reporter.ReportIds();
  ASSERT_EQ(ids.size(), 1u);
  const auto report = reporter.ReadReport(ParseId(ids[0]));
  ASSERT_TRUE(report);
  const plat::Value& error = (*report)["crash"]["error"];
  EXPECT_EQ(error["type"].AsString(), "user");
  EXPECT_EQ(error["reason"].AsString(), "it broke");
  EXPECT_EQ(error["user_reported"]["name"].AsString(), "MyError");
  EXPECT_EQ(error["user_reported"]["language"].AsString(), "flutter");
  EXPECT_EQ(error["user_reported"]["backtrace"]["__tvk_errordump_key__"].AsString(), "dump");
  EXPECT_EQ((*report)["user"]["stamp"].AsString(), "kept");
  EXPECT_EQ((*report)["crash"]["threads"].size(), 1u);  // no other threads for a user exception
}

// A relaunch within the same second, or a report written before the
// install, must not reuse an ID: the earlier report would be overwritten.
TEST_F(CrashReporterTest, NewReportsNeverReuseTheIdOfAStoredReport) {
  ASSERT_TRUE(plat::file::CreateFolders(store_, 0700).ok());
  // A report of an earlier run whose ID lies ahead of this second's IDs.
  const uint64_t ahead = (static_cast<uint64_t>(plat::GetClock().Now()) + 100) << 20;
  auto& reporter = CrashReporter::Shared();
  ASSERT_TRUE(plat::file::WriteFileAtomically(reporter.ReportPath(ahead), R"({"crash":{"error":{"reason":"earlier"}}})", 0600).ok());
  ASSERT_EQ(RunChild("WriteBeforeAndAfterInstall"), 0);
  ASSERT_EQ(RunChild("WriteBeforeAndAfterInstall"), 0);  // the relaunch
  const auto ids = reporter.ReportIds();
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ParseId(ids[0]), ahead);
  EXPECT_EQ((*reporter.ReadReport(ahead))["crash"]["error"]["reason"].AsString(), "earlier");
  const char* names[] = {"Before", "After", "Before", "After"};
  for (size_t i = 1; i < ids.size(); ++i) {
    const auto report = reporter.ReadReport(ParseId(ids[i]));
    ASSERT_TRUE(report) << ids[i];
    EXPECT_EQ((*report)["crash"]["error"]["user_reported"]["name"].AsString(), names[i - 1]) << i;
  }
}

// Reports a mirror took have left the store, but their IDs are taken all
// the same: a relaunch within the same second must not write a crash under
// the name of one of them, where the mirror already has another report.
TEST_F(CrashReporterTest, NewReportsNeverReuseTheIdOfAReportAMirrorTook) {
  auto& reporter = CrashReporter::Shared();
  ASSERT_TRUE(plat::file::CreateFolders(store_, 0700).ok());
  ASSERT_TRUE(plat::file::CreateFolders(mirror(), 0700).ok());
  // An earlier run's report still in the store, and the next one, which
  // the mirror took.
  const uint64_t in_store = (static_cast<uint64_t>(plat::GetClock().Now()) + 100) << 20;
  const uint64_t moved = in_store + 1;
  ASSERT_TRUE(plat::file::WriteFileAtomically(reporter.ReportPath(in_store), R"({"crash":{"error":{"reason":"kept"}}})", 0600).ok());
  ASSERT_TRUE(plat::file::WriteFileAtomically(reporter.ReportPathInFolder(mirror(), Hex(moved)),
                                              R"({"crash":{"error":{"reason":"moved"}}})", 0600)
                  .ok());

  const int status = RunChild("AbortIntoMirror");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;

  const auto ids = reporter.ReportIdsInFolder(mirror());
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ParseId(ids[0]), moved);
  EXPECT_EQ((*reporter.ReadReportInFolder(mirror(), ids[0]))["crash"]["error"]["reason"].AsString(), "moved");
  EXPECT_GT(ParseId(ids[1]), moved);
  const auto crash = reporter.ReadReportInFolder(mirror(), ids[1]);
  ASSERT_TRUE(crash) << ids[1];
  EXPECT_EQ((*crash)["crash"]["error"]["signal"]["name"].AsString(), "SIGABRT");
  // The store keeps the report it had, and only that one.
  EXPECT_EQ(reporter.ReportIds(), std::vector<std::string>{Hex(in_store)});
}

// Publishing gives a report to a mirror only under a name of its own: a
// report already there under that name (published before) counts as
// taken, another report of that name leaves the new one its original.
TEST_F(CrashReporterTest, PublishingNeverLosesAReportToAnotherOfTheSameName) {
  struct Case {
    const char* what;
    bool already_linked;
  };
  const Case cases[] = {{"the same report, published before", true}, {"another report of that name", false}};
  auto& reporter = CrashReporter::Shared();
  ASSERT_TRUE(plat::file::CreateFolders(store_, 0700).ok());
  ASSERT_TRUE(reporter.SetMirror("test-mirror", store_, mirror()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = Hex(c.already_linked ? 1 : 2);
    const std::string original = reporter.ReportPathInFolder(store_, id);
    const std::string named = reporter.ReportPathInFolder(mirror(), id);
    ASSERT_TRUE(plat::file::WriteFileAtomically(original, R"({"crash":{"error":{"reason":"new"}}})", 0600).ok());
    if (c.already_linked) {
      ASSERT_EQ(::link(original.c_str(), named.c_str()), 0);
    } else {
      ASSERT_TRUE(plat::file::WriteFileAtomically(named, R"({"crash":{"error":{"reason":"other"}}})", 0600).ok());
    }
    reporter.PublishReport(original);
    const auto in_mirror = reporter.ReadReportAt(named);
    ASSERT_TRUE(in_mirror);
    EXPECT_EQ((*in_mirror)["crash"]["error"]["reason"].AsString(), c.already_linked ? "new" : "other");
    const auto kept = reporter.ReadReportAt(original);
    EXPECT_EQ(kept.has_value(), !c.already_linked);
    if (kept) {
      EXPECT_EQ((*kept)["crash"]["error"]["reason"].AsString(), "new");
    }
  }
}

TEST_F(CrashReporterTest, ListingSkipsTemporaryAndForeignFilesAndOrdersByAge) {
  auto& reporter = CrashReporter::Shared();
  const std::string folder = root_ + "/dumps";
  ASSERT_TRUE(plat::file::CreateFolders(folder, 0700).ok());
  const std::vector<std::string> written = {"B-2026-03-02-2001", "A-2026-03-02-2001", "C-2026-03-02-2014"};
  for (size_t i = 0; i < written.size(); ++i) {
    UserDump dump;
    dump.name = "2001";
    dump.path = reporter.ReportPathInFolder(folder, written[i]);
    dump.log_all_threads = true;
    ASSERT_TRUE(reporter.WriteUserDump(dump));
    // Distinct modification times, oldest first as written.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1000 + i), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dump.path->c_str(), times, 0), 0);
  }
  // A report being written, a temporary of the atomic writer, another file.
  for (const char* name : {"/crashtest-report-D.json.tmp", "/crashtest-report-E.json.tmp-1-0", "/notes.txt",
                           "/other-report-F.json"}) {
    std::ofstream(folder + name) << "{}";
  }
  EXPECT_EQ(reporter.ReportIdsInFolder(folder), written);
  EXPECT_TRUE(reporter.DeleteReportInFolder(folder, "A-2026-03-02-2001"));
  EXPECT_FALSE(reporter.DeleteReportInFolder(folder, "A-2026-03-02-2001"));
  EXPECT_EQ(reporter.ReportIdsInFolder(folder).size(), 2u);
}

TEST_F(CrashReporterTest, UserDumpThatCannotBeWrittenAnswersFailure) {
  auto& reporter = CrashReporter::Shared();
  // A regular file stands where the dump's folder should be.
  const std::string blocker = root_ + "/blocker";
  std::ofstream(blocker) << "x";
  UserDump dump;
  dump.name = "2001";
  dump.path = blocker + "/2001/crashtest-report-X-2001.json";
  EXPECT_FALSE(reporter.WriteUserDump(dump));
  EXPECT_FALSE(plat::file::Exists(*dump.path));
  // With the user-report monitor off nothing is written either.
  const uint32_t monitors = reporter.monitors();
  reporter.SetMonitors(monitors & ~kMonitorUserReported);
  dump.path = root_ + "/ok/crashtest-report-Y-2001.json";
  EXPECT_FALSE(reporter.WriteUserDump(dump));
  EXPECT_FALSE(reporter.ReportUserException("n", "r", "{}", std::nullopt));
  EXPECT_FALSE(plat::file::Exists(*dump.path));
  reporter.SetMonitors(monitors);
  EXPECT_TRUE(reporter.WriteUserDump(dump));
  EXPECT_TRUE(plat::file::Exists(*dump.path));
}

TEST_F(CrashReporterTest, PruneKeepsTheFiveNewest) {
  auto& reporter = CrashReporter::Shared();
  ASSERT_TRUE(plat::file::CreateFolders(store_, 0700).ok());
  for (uint64_t id = 1; id <= 8; ++id) std::ofstream(reporter.ReportPath(id)) << "{}";
  EXPECT_EQ(reporter.PruneReports(CrashReporter::kKeptReports), 3u);
  const auto ids = reporter.ReportIds();
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ParseId(ids.front()), 4u);
  EXPECT_EQ(ParseId(ids.back()), 8u);
}

TEST_F(CrashReporterTest, ReadingDamagedOrMissingReportsAnswersNothing) {
  auto& reporter = CrashReporter::Shared();
  ASSERT_TRUE(plat::file::CreateFolders(store_, 0700).ok());
  std::ofstream(reporter.ReportPath(1)) << "{\"crash\":";  // cut short
  std::ofstream(reporter.ReportPath(2)) << "[1,2]";         // no object
  EXPECT_FALSE(reporter.ReadReport(1));
  EXPECT_FALSE(reporter.ReadReport(2));
  EXPECT_FALSE(reporter.ReadReport(3));
}

using tarvo_test::kThreadSanitizer;

// A frame of a report, named from its image file's symbol table.
struct NamedFrame {
  std::string image;     // the image's file name
  std::string function;  // "" when the table names none
};

NamedFrame NameFrame(const plat::Value& frame, bool return_address) {
  NamedFrame named;
  const std::string path = frame["object_name"].AsString();
  named.image = path.substr(path.rfind('/') + 1);
  // A return address points after its call: name the call.
  const int64_t offset = frame["instruction_addr"].AsInt() - frame["object_addr"].AsInt() - (return_address ? 1 : 0);
  if (!path.empty() && offset >= 0) named.function = tarvo_test::FunctionAt(path, static_cast<uint64_t>(offset));
  return named;
}

std::vector<NamedFrame> NameFrames(const plat::Value& thread) {
  std::vector<NamedFrame> frames;
  const plat::Value& contents = thread["backtrace"]["contents"];
  for (size_t i = 0; i < contents.size(); ++i) frames.push_back(NameFrame(contents.At(i), i > 0));
  return frames;
}

std::string Describe(const std::vector<NamedFrame>& frames) {
  std::string text;
  for (const auto& f : frames) text += "  " + f.image + " " + (f.function.empty() ? "?" : f.function) + "\n";
  return text;
}

const plat::Value* ThreadNamed(const plat::Value& report, const std::string& name) {
  const plat::Value& threads = report["crash"]["threads"];
  for (size_t i = 0; i < threads.size(); ++i)
    if (threads.At(i)["name"].AsString() == name) return &threads.At(i);
  return nullptr;
}

// The crashed thread's stack begins with the function that failed, then its
// caller: a fault's own instruction, or for an uncaught exception the
// runtime's throw path down to the function that threw.
TEST_F(CrashReporterTest, CrashedStackBeginsWithTheFailingFunctionThenItsCaller) {
  struct Case {
    const char* kind;
    const char* function;
    const char* caller;        // a function name, or with caller_image the image of an unnamed caller
    const char* caller_image;  // nullptr: the test executable
    const char* top_image;     // nullptr: the function is the first frame; else the frames above it lie here
  };
  const Case cases[] = {
      {"leaf", "tarvo_crash_leaf", "tarvo_crash_caller", nullptr, nullptr},
      {"thread-leaf", "tarvo_crash_leaf", "tarvo_crash_caller", nullptr, nullptr},
      {"throw-leaf", "tarvo_throw_leaf", "tarvo_throw_caller", nullptr, "libstdc++.so.6"},
      // A program that faults in main() itself: main's caller is the C library's start.
      {"main", "main", nullptr, "libc.so.6", nullptr},
  };
  auto& reporter = CrashReporter::Shared();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    int status = -1;
    if (std::string(c.kind) == "main") {
      std::string command;
      for (const std::string& setting : tarvo_test::CrashChildEnvironment()) command += "'" + setting + "' ";
      command = "env " + command + TARVO_CRASH_IN_MAIN_PATH + " " + store_ + " >" + root_ + "/main.log 2>&1";
      status = std::system(command.c_str());
      ASSERT_TRUE(WIFEXITED(status)) << status;  // the shell reports the signal as 128 + its number
      EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV);
    } else {
      status = RunChild("CrashReporterCrash", c.kind);
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    }
    const auto ids = reporter.ReportIds();
    ASSERT_EQ(ids.size(), 1u);
    const auto report = reporter.ReadReport(ParseId(ids[0]));
    ASSERT_TRUE(report);
    const plat::Value& crashed = (*report)["crash"]["threads"].At(0);
    ASSERT_TRUE(crashed["crashed"].AsBool());
    const std::vector<NamedFrame> frames = NameFrames(crashed);
    size_t at = 0;
    if (c.top_image != nullptr) {
      while (at < frames.size() && frames[at].function != c.function) ++at;
      ASSERT_GT(at, 0u) << Describe(frames);
      for (size_t i = 0; i < at; ++i) EXPECT_EQ(frames[i].image, c.top_image) << i << "\n" << Describe(frames);
    }
    ASSERT_LT(at + 1, frames.size()) << Describe(frames);
    EXPECT_EQ(frames[at].function, c.function) << Describe(frames);
    if (c.caller != nullptr) {
      EXPECT_EQ(frames[at + 1].function, c.caller) << Describe(frames);
    }
    if (c.caller_image != nullptr) {
      EXPECT_EQ(frames[at + 1].image, c.caller_image) << Describe(frames);
    }

    // Another thread's stack begins where that thread was: in the C
    // library's system call, called from the function that waits.
    // (ThreadSanitizer holds the capture signal back while the thread is
    // blocked in a system call it does not intercept: no stack there.)
    if (std::string(c.kind) == "leaf" && !kThreadSanitizer) {
      const plat::Value* waiter = ThreadNamed(*report, "futex-waiter");
      ASSERT_NE(waiter, nullptr);
      const std::vector<NamedFrame> waiting = NameFrames(*waiter);
      ASSERT_GE(waiting.size(), 2u) << Describe(waiting);
      EXPECT_EQ(waiting[0].image, "libc.so.6") << Describe(waiting);
      EXPECT_EQ(waiting[0].function, "syscall") << Describe(waiting);
      EXPECT_EQ(waiting[1].function, "tarvo_wait_in_futex") << Describe(waiting);
    }
    EXPECT_TRUE(reporter.DeleteReport(ParseId(ids[0])));
  }
}

TEST(CrashReporterDiagnosisTest, OneLinePerKindOfFailure) {
  struct Case {
    const char* crash_json;
    const char* diagnosis;  // nullptr: none
  } cases[] = {
      {R"({"error":{"type":"signal","address":0,"signal":{"signal":11}}})",
       "Attempted to dereference a null pointer (address 0x0)"},
      {R"({"error":{"type":"signal","address":4096,"signal":{"signal":11}}})", "Invalid memory access at 0x1000"},
      {R"({"error":{"type":"signal","stack_overflow":true,"signal":{"signal":11}}})", "Stack overflow"},
      {R"({"error":{"type":"signal","signal":{"signal":8,"code_name":"FPE_INTDIV"}}})", "Integer division by zero"},
      {R"({"error":{"type":"signal","signal":{"signal":6}}})", "The process called abort()"},
      {R"({"error":{"type":"cpp_exception","cpp_exception":{"name":"std::runtime_error"}}})",
       "Uncaught C++ exception std::runtime_error"},
      {R"({"error":{"type":"user"}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crash_json);
    const auto d = CrashReporter::Diagnose(*plat::Value::ParseJson(c.crash_json));
    if (c.diagnosis) {
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, c.diagnosis);
    } else {
      EXPECT_FALSE(d);
    }
  }
}

}  // namespace
}  // namespace tarvo::plat::crash
