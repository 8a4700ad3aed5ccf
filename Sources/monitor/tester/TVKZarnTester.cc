/*
 * Drives deliberate failures and loads that exercise the lag and crash monitors: crashes by
 * signal, fault, exception or stack exhaustion; busy or flooded main-queue blocks; run-loop timers
 * that sleep; CPU-spinning workers; and large file writes and reads. The process-wide State holds
 * the atomic flags and counters that background work updates and test hooks read. It also holds
 * the mutex-guarded sleep function and mass-data sizes that tests can override. Each mass-data
 * block holds a shared MassDataLoop, so waitForMassDataForTesting returns once every such block
 * has been destroyed.
 */
#include "monitor/tester/TVKZarnTester.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/foundation/clock.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "Platform/system/random.h"
#include "monitor/shared/TVKZarnAdapter.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kWriteBytes = 262144000;       // 250 MiB
constexpr size_t kReadFileBytes = 1048576000;   // 1000 MiB
constexpr size_t kReadBufferBytes = 524288000;  // 500 MiB
// A new write or read round starts while no more than 5 s have passed since the block began, so
// the last round may end later.
constexpr double kMassDataWindowSeconds = 5.0;
constexpr double kMainThreadLagSeconds = 5.0;
constexpr double kTimerSeconds = 2.0;
// This is the stack taken by each recursion level's local copy of the text.
constexpr size_t kOverflowTextBytes = 4413;
constexpr unsigned kMassDataMode = 0700;

// Process-wide state of the operations.
struct State {
  // costCPUALot toggles this flag, and the spinning loops exit once it reads false.
  std::atomic<bool> cost_cpu{false};  // the costCPUALot flag
  // This counts spinning loops that are between their increment and decrement.
  std::atomic<int> cpu_loops{0};
  // This is true only while the main-queue busy block of generateMainThreadLagLog runs.
  std::atomic<bool> lag_running{false};

  plat::Mutex mu;
  // An empty function means a real thread sleep.
  TVKZarnTester::SleepFunction sleep GUARDED_BY(mu);
  // A zero passed to setMassDataSizesForTesting restores these defaults.
  size_t write_bytes GUARDED_BY(mu) = kWriteBytes;
  size_t read_file_bytes GUARDED_BY(mu) = kReadFileBytes;
  size_t read_buffer_bytes GUARDED_BY(mu) = kReadBufferBytes;

  // Running mass-data loops (waitForMassDataForTesting).
  plat::Mutex loops_mu;
  std::condition_variable loops_cv;
  // This counts live MassDataLoop objects. It is changed and awaited only under loops_mu.
  int loops GUARDED_BY(loops_mu) = 0;
};

State& GetState() {
  static plat::NoDestructor<State> state;
  return *state;
}

void Sleep(double seconds) {
  // The function is copied under the lock and called outside it, so a long sleep never blocks the
  // test setters.
  TVKZarnTester::SleepFunction sleep;
  {
    State& state = GetState();
    plat::MutexLock lock(state.mu);
    sleep = state.sleep;
  }
  if (sleep) {
    sleep(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

struct MassDataSizes {
  size_t write_bytes, read_file_bytes, read_buffer_bytes;
};

MassDataSizes Sizes() {
  State& state = GetState();
  plat::MutexLock lock(state.mu);
  return {state.write_bytes, state.read_file_bytes, state.read_buffer_bytes};
}

// The monotonic clock keeps the 5 s windows unaffected by wall-clock changes.
double MonotonicSeconds() { return static_cast<double>(plat::GetClock().MonotonicNanos()) / 1e9; }

// Counts a mass-data loop for as long as it runs.
class MassDataLoop {
 public:
  MassDataLoop() {
    State& state = GetState();
    plat::MutexLock lock(state.loops_mu);
    ++state.loops;
  }
  ~MassDataLoop() {
    State& state = GetState();
    plat::MutexLock lock(state.loops_mu);
    --state.loops;
    // Every decrement wakes the waiters, and each waiter rechecks whether the count reached 0.
    state.loops_cv.notify_all();
  }
  MassDataLoop(const MassDataLoop&) = delete;
  MassDataLoop& operator=(const MassDataLoop&) = delete;
};

// Zero-filled memory from calloc: untouched pages cost nothing until read.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;
// Asking for one byte when bytes is 0 means a null result signals only a failed allocation.
Buffer ZeroBuffer(size_t bytes) { return Buffer(static_cast<char*>(std::calloc(bytes == 0 ? 1 : bytes, 1))); }

std::optional<std::string> MassDataPath(int index) {
  std::optional<std::string> folder = TVKZarnTester::massDataFolder();
  if (!folder) return std::nullopt;
  // Index 0 is the file writeMassData rewrites, and index 1 is the file readMassData reads.
  return *folder + "/bigdata_" + std::to_string(index);
}

// Writes `bytes` zero bytes to `path` (created or truncated, mode 0700) in
// pieces of `buffer`; logs a failure.
bool WriteZeros(const std::string& path, const char* buffer, size_t buffer_bytes, size_t bytes) {
  const int fd = plat::file::raw::OpenStateFile(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kMassDataMode);
  if (fd < 0) {
    // The raw calls answer a negative errno, which is negated for strerror.
    ZARN_ERROR("open %s: %s", path.c_str(), std::strerror(-fd));
    return false;
  }
  int rc = 0;
  // For example, 2.5 MiB with a 1 MiB buffer is written as 1, 1 and 0.5 MiB. The loop stops at the
  // first failed write.
  for (size_t done = 0; done < bytes && rc == 0; done += buffer_bytes) {
    rc = plat::file::raw::WriteAll(fd, buffer, std::min(buffer_bytes, bytes - done));
  }
  (void)plat::file::raw::Close(fd);  // nothing to recover: the data is a load, not state
  if (rc != 0) ZARN_ERROR("write %s: %s", path.c_str(), std::strerror(-rc));
  return rc == 0;
}

uint64_t RandomBelow(uint64_t bound) {
  // A bound of 0 or 1 answers 0, so a single slot always reads from offset 0.
  if (bound <= 1) return 0;
  return plat::Random64() % bound;
}

// The integer handed to the object placeholder. Read from a volatile, so
// the compiler cannot see the bad address and fold the read away.
volatile uintptr_t g_format_argument = 1;

// Reads the machine word at the argument as an object header would be
// read: the fault of formatting a plain integer as an object.
__attribute__((noinline, no_sanitize("address", "undefined"))) uintptr_t ReadObjectHeaderOfArgument() {
  const uintptr_t address = g_format_argument;
  return *reinterpret_cast<volatile const uintptr_t*>(address);
}

[[noreturn]] __attribute__((noinline)) void ExecuteIllegalInstruction() {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("ud2");
#elif defined(__aarch64__)
  __asm__ volatile(".inst 0x00000000");  // permanently undefined
#else
  // This is the fallback where no undefined-instruction encoding is written out.
  std::raise(SIGILL);
#endif
  __builtin_unreachable();
}

// A system colour: the value the spinning loops keep fetching.
struct SystemColor {
  double red, green, blue, alpha;
};
__attribute__((noinline)) SystemColor FetchSystemColor(bool blue) {
  // Two fixed colours are used. The function is noinline, so each spin iteration makes a real
  // call.
  return blue ? SystemColor{0.0, 0.478, 1.0, 1.0} : SystemColor{1.0, 0.231, 0.188, 1.0};
}

void SpinWhileCostingCPU(bool blue) {
  State& state = GetState();
  ++state.cpu_loops;
  volatile double sink = 0;
  // The loop spins, yielding, until costCPUALot clears the flag.
  while (state.cost_cpu.load()) {
    sink = sink + FetchSystemColor(blue).alpha;
    std::this_thread::yield();  // the zero-length sleep: gives the processor away
  }
  --state.cpu_loops;
}

}  // namespace

// Registers the two timer methods under their selector names, so plat::Send can reach them by
// name.
PLAT_DEFINE_CLASS(TVKZarnTester, plat::Object) {
  builder.Method("runloop1Selector", [](TVKZarnTester* self) { self->runloop1Selector(); });
  builder.Method("runloop2Selector", [](TVKZarnTester* self) { self->runloop2Selector(); });
}

void TVKZarnTester::notFoundSelectorCrash() {
  static const plat::Selector selector("forceToCloseXxxx");
  // The message is sent only if the object answers the selector. The registration above names only
  // the two timer selectors, so for this class the throw below follows.
  if (plat::RespondsToSelector(this, selector)) plat::Send<void>(this, selector);
  // The runtime only logs an unrecognised selector; the platform raises.
  throw TVKZarnTesterException("unrecognized selector",
                               "-[" + GetClass()->name() + " " + selector.str() + "]: unrecognized selector sent to instance");
}

void TVKZarnTester::wrongFormatCrash() {
  // A format whose object argument is the plain integer 1: reading the
  // header of that "object" at address 1 faults.
  const uintptr_t header = ReadObjectHeaderOfArgument();
  // Logging the value keeps the read from being discarded.
  ZARN_INFO("%lu", static_cast<unsigned long>(header));
  std::abort();  // not reached: the read faults
}

void TVKZarnTester::deadSignalCrash() {
  // With a default SIGBUS disposition, the process ends here.
  std::raise(SIGBUS);
  std::abort();  // not reached unless SIGBUS is ignored or handled and returned
}

void TVKZarnTester::nsexceptionCrash() { throw TVKZarnTesterException("testcrash", ""); }

void TVKZarnTester::cppexceptionCrash() { throw MyException(); }

void TVKZarnTester::cppToNsExceptionCrash() {
  try {
    // A MyException that derives from std::exception is caught here and replaced by
    // nsexceptionCrash's exception.
    cppexceptionCrash();
  } catch (const std::exception&) {
    nsexceptionCrash();
  }
}

void TVKZarnTester::childNsexceptionCrash() { throw ForceCrashException("child nsexception", ""); }

void TVKZarnTester::overflowCrash() {
  foo();
  std::abort();  // not reached: the recursion never returns
}

__attribute__((noinline)) void TVKZarnTester::foo() {
  static constexpr char kPiece[] = "onTest stackoverflow";
  // Each level holds 4413 bytes, so the stack runs out after roughly stack size divided by the
  // frame size.
  char text[kOverflowTextBytes];
  // The 20-character piece repeats across the array, so index 20 starts it again.
  for (size_t i = 0; i < sizeof(text); ++i) text[i] = kPiece[i % (sizeof(kPiece) - 1)];
  text[sizeof(text) - 1] = '\0';
  fooo(text);
  // Used after the call, so the recursion cannot become a loop.
  volatile char keep = text[0];
  (void)keep;
}

__attribute__((noinline)) void TVKZarnTester::fooo(char* callerText) {
  // The write goes through volatile, so the caller's array counts as used and cannot be removed.
  reinterpret_cast<volatile char*>(callerText)[0] = '1';
  foo();
}

void TVKZarnTester::generateMainThreadLagLog() {
  // This returns at once. The posted block busy-waits on the main thread, so the lag monitor sees
  // a stall of about 5 s.
  plat::MainQueue()->Async([] {
    State& state = GetState();
    state.lag_running = true;
    const double start = plat::GetClock().Now();
    // The wall clock is used here, so a clock change during the wait changes how long it lasts.
    while (plat::GetClock().Now() - start <= kMainThreadLagSeconds) {
    }
    state.lag_running = false;
  });
}

void TVKZarnTester::generateMainThreadBlockToBeKilledLog() {
  plat::MainQueue()->Async([] {
    for (;;) {
      // The main thread never returns from this loop. Each posted block runs the undefined
      // instruction on a worker thread.
      plat::GlobalQueue(plat::QoS::kDefault)->Async([] { ExecuteIllegalInstruction(); });
      std::this_thread::yield();
    }
  });
}

void TVKZarnTester::testSpecialSceneOfLag() {
  // The timers reach the tester through the runtime, as a target and
  // selector would; they do not keep it alive.
  std::weak_ptr<plat::Object> weak = weak_from_this();
  // When no shared_ptr owns the tester, weak is empty and the raw pointer is used instead. The
  // tester must then outlive both timers.
  const bool shared = !weak.expired();
  TVKZarnTester* self = this;
  auto make = [&](const char* selector) {
    const plat::Selector sel(selector);
    // Each timer fires first after 2 s and then every 2 s.
    return plat::RunLoopTimer::Create(kTimerSeconds, kTimerSeconds, [weak, shared, self, sel](plat::RunLoopTimer&) {
      if (!shared) {
        plat::Send<void>(self, sel);
      } else if (std::shared_ptr<plat::Object> strong = weak.lock()) {
        plat::Send<void>(strong.get(), sel);
      }
    });
  };
  std::shared_ptr<plat::RunLoopTimer> first = make("runloop1Selector");
  std::shared_ptr<plat::RunLoopTimer> second = make("runloop2Selector");
  // The timers are added to the calling thread's run loop in default mode, so they fire only while
  // that loop runs in that mode.
  plat::RunLoop::Current().AddTimer(first, plat::kRunLoopDefaultMode);
  plat::RunLoop::Current().AddTimer(second, plat::kRunLoopDefaultMode);
  // The tester stores both timers under mu_, so they stay referenced after this call.
  setRunloopTimer(first);
  setRunloop2Timer(second);
}

void TVKZarnTester::runloop1Selector() {
  ZARN_INFO("I'm timer");
  // The timer posts a 1 s sleep onto the main queue, blocking the main thread for about 1 s in
  // every 2 s.
  plat::MainQueue()->Async([] {
    ZARN_INFO("I want to sleep");
    Sleep(1.0);
  });
}

void TVKZarnTester::runloop2Selector() {
  ZARN_INFO("I'm timer2, sleep1");
  // This sleeps on whichever thread's run loop fired the timer.
  Sleep(1.0);
}

void TVKZarnTester::costCPUALot() {
  State& state = GetState();
  // Toggle; of two racing callers one switches on and the other off.
  bool was_on = state.cost_cpu.load();
  // A weak compare-exchange may fail spuriously. On any failure, was_on is reloaded with the
  // current value and the loop retries.
  while (!state.cost_cpu.compare_exchange_weak(was_on, !was_on)) {
  }
  // The flag was on and is now off, so the running loops see false and exit. Nothing new is
  // started.
  if (was_on) return;
  // Two workers spin, one fetching each colour.
  plat::GlobalQueue(plat::QoS::kDefault)->Async([] { SpinWhileCostingCPU(true); });
  plat::GlobalQueue(plat::QoS::kDefault)->Async([] { SpinWhileCostingCPU(false); });
}

void TVKZarnTester::writeMassData() {
  const size_t bytes = Sizes().write_bytes;
  // shared_ptr lets the copied block own the buffer, which is freed when the last copy of the
  // block is destroyed.
  std::shared_ptr<char> buffer(ZeroBuffer(bytes).release(), FreeDeleter());
  if (!buffer) {
    ZARN_ERROR("writeMassData: no memory for %zu bytes", bytes);
    return;
  }
  // The counter lives as long as the block holds it, which keeps waitForMassDataForTesting waiting
  // until then.
  auto loop = std::make_shared<MassDataLoop>();
  plat::GlobalQueue(plat::QoS::kDefault)->Async([buffer, bytes, loop] {
    const double start = MonotonicSeconds();
    while (MonotonicSeconds() - start <= kMassDataWindowSeconds) {
      // Every round truncates and rewrites the same index-0 file with the whole buffer in one
      // piece.
      if (std::optional<std::string> path = MassDataPath(0)) (void)WriteZeros(*path, buffer.get(), bytes, bytes);
      Sleep(3.0);
    }
  });
}

void TVKZarnTester::readMassData() {
  const MassDataSizes sizes = Sizes();
  const std::optional<std::string> path = MassDataPath(1);
  if (!path) {
    ZARN_ERROR("readMassData: no folder for the file");
    return;
  }
  {
    // Written in 1 MiB pieces of zeros: the same file without holding it
    // all in memory.
    const size_t piece = std::min(sizes.read_file_bytes, kMiB);
    Buffer zeros = ZeroBuffer(piece);
    // A failed allocation or write ends the operation without starting the read loop. A failed
    // write is logged by WriteZeros.
    if (!zeros || !WriteZeros(*path, zeros.get(), piece, sizes.read_file_bytes)) return;
  }
  auto loop = std::make_shared<MassDataLoop>();
  const std::string file = *path;
  plat::GlobalQueue(plat::QoS::kDefault)->Async([file, sizes, loop] {
    const double start = MonotonicSeconds();
    while (MonotonicSeconds() - start <= kMassDataWindowSeconds) {
      // O_CREAT recreates the file, empty, if it was removed after the write above.
      const int fd = plat::file::raw::OpenStateFile(file.c_str(), O_RDWR | O_CREAT, kMassDataMode);
      if (fd < 0) {
        ZARN_ERROR("open %s: %s", file.c_str(), std::strerror(-fd));
      } else {
        Buffer buffer(static_cast<char*>(std::malloc(sizes.read_buffer_bytes == 0 ? 1 : sizes.read_buffer_bytes)));
        // With the defaults, 1000 MiB / 500 MiB gives 2 slots, so each read starts at 0 or at 500
        // MiB.
        const uint64_t slots = sizes.read_buffer_bytes == 0 ? 0 : sizes.read_file_bytes / sizes.read_buffer_bytes;
        const auto offset = static_cast<int64_t>(sizes.read_buffer_bytes * RandomBelow(slots));
        if (buffer && plat::file::raw::SeekTo(fd, offset) == 0) {
          const ssize_t n = plat::file::raw::ReadFull(fd, buffer.get(), sizes.read_buffer_bytes);
          // A read error is logged. A short read at end of file is not treated as an error here.
          if (n < 0) ZARN_ERROR("read %s: %s", file.c_str(), std::strerror(static_cast<int>(-n)));
        }
        (void)plat::file::raw::Close(fd);  // read only: nothing to lose
      }
      // After a 2 s sleep, a new round starts only while the 5 s window is still open.
      Sleep(2.0);
    }
  });
}

std::shared_ptr<plat::RunLoopTimer> TVKZarnTester::runloopTimer() const {
  // The mutex makes the timer fields safe to read while another thread replaces them.
  plat::MutexLock lock(mu_);
  return runloopTimer_;
}

void TVKZarnTester::setRunloopTimer(std::shared_ptr<plat::RunLoopTimer> timer) {
  plat::MutexLock lock(mu_);
  runloopTimer_ = std::move(timer);
}

std::shared_ptr<plat::RunLoopTimer> TVKZarnTester::runloop2Timer() const {
  plat::MutexLock lock(mu_);
  return runloop2Timer_;
}

void TVKZarnTester::setRunloop2Timer(std::shared_ptr<plat::RunLoopTimer> timer) {
  plat::MutexLock lock(mu_);
  runloop2Timer_ = std::move(timer);
}

std::optional<std::string> TVKZarnTester::massDataFolder() { return plat::ApplicationSupportDirectory(true); }

void TVKZarnTester::setSleepFunctionForTesting(SleepFunction sleep) {
  State& state = GetState();
  plat::MutexLock lock(state.mu);
  // An empty function restores real sleeping for later calls.
  state.sleep = std::move(sleep);
}

void TVKZarnTester::setMassDataSizesForTesting(size_t writeBytes, size_t readFileBytes, size_t readBufferBytes) {
  State& state = GetState();
  plat::MutexLock lock(state.mu);
  // Zero restores each default, so a test cannot set a size of zero.
  state.write_bytes = writeBytes != 0 ? writeBytes : kWriteBytes;
  state.read_file_bytes = readFileBytes != 0 ? readFileBytes : kReadFileBytes;
  state.read_buffer_bytes = readBufferBytes != 0 ? readBufferBytes : kReadBufferBytes;
}

void TVKZarnTester::waitForMassDataForTesting() {
  State& state = GetState();
  plat::MutexLock lock(state.loops_mu);
  // The predicate runs with the lock held, as AssertHeld states for the thread-safety analysis,
  // and ends the wait once no mass-data loop remains.
  state.loops_cv.wait(lock.native(), [&] {
    state.loops_mu.AssertHeld();
    return state.loops == 0;
  });
}

// This is the number of spinning loops still inside their loop, which reaches 0 once both have
// seen the flag cleared.
int TVKZarnTester::cpuLoopsRunningForTesting() { return GetState().cpu_loops.load(); }

bool TVKZarnTester::mainThreadLagRunningForTesting() { return GetState().lag_running.load(); }
