#include "Platform/crash/thread_stacks.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "Platform/foundation/no_destructor.h"
#include "Platform/loader/loader.h"
#include "Platform/system/file.h"
#include "Platform/system/thread_sampler.h"

namespace tarvo::plat::crash {

// A thread held by the sampler must not be taken for one answering the
// reporter, nor the other way round.
static_assert(kCaptureSignalOffset != plat::kThreadSamplerSignalOffset,
              "the crash reporter and the thread sampler need distinct real-time signals");

namespace {

enum Mode : int { kModeCapture = 0, kModeAltStack = 1 };

std::atomic<int> g_signal{0};
std::atomic<int> g_mode{kModeCapture};
std::atomic<ThreadCapture*> g_capture{nullptr};
std::atomic<bool> g_busy{false};
// Alternate stacks handed out to existing threads.
std::atomic<char*> g_alt_pool{nullptr};
std::atomic<size_t> g_alt_size{0};
std::atomic<int> g_alt_next{0};
std::atomic<int> g_alt_count{0};
std::atomic<int> g_alt_answers{0};

// Sleeps `nanos` (nanosleep(2) is async-signal-safe).
void Nap(long nanos) {
  timespec ts{0, nanos};
  nanosleep(&ts, nullptr);
}

int64_t MonotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void ReadThreadName(long tid, char* out, size_t out_len) {
  // "/proc/self/task/<tid>/comm"
  char path[64] = "/proc/self/task/";
  size_t n = std::strlen(path);
  char digits[24];
  long v = tid;
  size_t d = 0;
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (d > 0) path[n++] = digits[--d];
  std::memcpy(path + n, "/comm", 6);
  out[0] = '\0';
  int fd = plat::file::raw::Open(path, O_RDONLY);
  if (fd < 0) return;
  ssize_t got = plat::file::raw::Read(fd, out, out_len - 1);
  plat::file::raw::Close(fd);
  if (got <= 0) {
    out[0] = '\0';
    return;
  }
  out[got] = '\0';
  if (got > 0 && out[got - 1] == '\n') out[got - 1] = '\0';
}

void TakeAlternateStack() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  const int index = g_alt_next.fetch_add(1);
  if (index >= g_alt_count.load()) return;
  stack_t ss{};
  ss.ss_sp = g_alt_pool.load() + static_cast<size_t>(index) * g_alt_size.load();
  ss.ss_size = g_alt_size.load();
  ss.ss_flags = 0;
  sigaltstack(&ss, nullptr);
}

void CaptureHandler(int, siginfo_t*, void*) {
  const int saved_errno = errno;
  if (g_mode.load() == kModeAltStack) {
    TakeAlternateStack();
    g_alt_answers.fetch_add(1);
    errno = saved_errno;
    return;
  }
  ThreadCapture* capture = g_capture.load();
  if (capture != nullptr) {
    const long self = CurrentThreadId();
    ThreadSlot* slot = nullptr;
    for (int i = 0; i < capture->count; ++i) {
      if (capture->slots[i].tid == self) {
        slot = &capture->slots[i];
        break;
      }
    }
    if (slot != nullptr && slot->state.load() == 0) {
      slot->frame_count = UnwindCurrentThread(slot->frames, kMaxFrames, true);
      slot->state.store(1);
      // Hold still until released, so the stack read stays true.
      const int64_t deadline = MonotonicNow() + kMaxHoldNanos;
      while (!capture->release.load() && MonotonicNow() < deadline) Nap(20'000);
    }
  }
  errno = saved_errno;
}

// Lists the threads of the process into the capture's slots (no
// allocation: a static buffer for the folder entries).
int ListThreads(ThreadCapture* capture, long skip_tid, long only_tid) {
  static char buffer[8192];
  plat::file::raw::FolderReader reader;
  if (plat::file::raw::OpenFolder("/proc/self/task", buffer, sizeof(buffer), &reader) != 0) return 0;
  int count = 0;
  while (const char* name = plat::file::raw::NextEntry(&reader)) {
    long tid = 0;
    for (const char* p = name; *p; ++p) {
      if (*p < '0' || *p > '9') {
        tid = -1;
        break;
      }
      tid = tid * 10 + (*p - '0');
    }
    if (tid <= 0 || tid == skip_tid) continue;
    if (only_tid != 0 && tid != only_tid) continue;
    if (count >= kMaxThreads) break;
    ThreadSlot& slot = capture->slots[count++];
    slot.tid = tid;
    slot.state.store(0);
    slot.frame_count = 0;
    ReadThreadName(tid, slot.name, sizeof(slot.name));
  }
  plat::file::raw::CloseFolder(&reader);
  return count;
}

}  // namespace

long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

int CaptureSignal() { return g_signal.load(); }

void InstallCaptureHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int sig = SIGRTMIN + kCaptureSignalOffset;
    struct sigaction sa {};
    sa.sa_sigaction = &CaptureHandler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    // libunwind's shared cache takes a lock; a crash handler must not.
    unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_NONE);
    g_signal.store(sig);
  });
}

int UnwindCurrentThread(uintptr_t* frames, int max_frames, bool from_signal, int skip) {
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0) return 0;
  if (unw_init_local(&cursor, &context) != 0) return 0;
  // Frames seen before the signal trampoline, kept in case none is found.
  uintptr_t early[kMaxFrames];
  int early_count = 0;
  bool after_signal = !from_signal;
  int count = 0;
  int skipped = 0;
  while (count < max_frames) {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    if (!after_signal) {
      if (early_count < kMaxFrames) early[early_count++] = ip;
      if (unw_is_signal_frame(&cursor) > 0) after_signal = true;
    } else if (skipped < skip) {
      ++skipped;
    } else {
      frames[count++] = ip;
    }
    if (unw_step(&cursor) <= 0) break;
  }
  if (!after_signal) {
    // No trampoline found: answer the whole stack rather than nothing.
    count = early_count < max_frames ? early_count : max_frames;
    std::memcpy(frames, early, static_cast<size_t>(count) * sizeof(uintptr_t));
  }
  return count;
}

int CaptureOtherThreads(ThreadCapture* capture, int64_t wait_nanos, long only_tid) {
  InstallCaptureHandler();
  const int sig = g_signal.load();
  // One capture at a time; a stuck one is overtaken after the hold time.
  const int64_t busy_deadline = MonotonicNow() + kMaxHoldNanos;
  bool expected = false;
  while (!g_busy.compare_exchange_strong(expected, true)) {
    expected = false;
    if (MonotonicNow() > busy_deadline) break;
    Nap(50'000);
  }
  const long self = CurrentThreadId();
  capture->release.store(false);
  capture->count = ListThreads(capture, self, only_tid);
  g_mode.store(kModeCapture);
  g_capture.store(capture);
  const pid_t pid = getpid();
  for (int i = 0; i < capture->count; ++i) {
    if (syscall(SYS_tgkill, pid, capture->slots[i].tid, sig) != 0) capture->slots[i].state.store(2);
  }
  const int64_t deadline = MonotonicNow() + wait_nanos;
  int answered = 0;
  while (true) {
    answered = 0;
    int pending = 0;
    for (int i = 0; i < capture->count; ++i) {
      const int state = capture->slots[i].state.load();
      if (state == 1) ++answered;
      if (state == 0) ++pending;
    }
    if (pending == 0 || MonotonicNow() >= deadline) break;
    Nap(10'000);
  }
  return answered;
}

void ReleaseThreads(ThreadCapture* capture) {
  capture->release.store(true);
  ThreadCapture* expected = capture;
  g_capture.compare_exchange_strong(expected, nullptr);
  g_busy.store(false);
}

int GiveThreadsAlternateStacks(size_t stack_size, int64_t wait_nanos) {
  InstallCaptureHandler();
  static plat::NoDestructor<ThreadCapture> list;
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) return 0;
  const long self = CurrentThreadId();
  list->count = ListThreads(list.get(), self, 0);
  const int threads = list->count;
  int taken = 0;
  if (threads > 0) {
    void* pool = mmap(nullptr, stack_size * static_cast<size_t>(threads), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pool != MAP_FAILED) {
      g_alt_pool.store(static_cast<char*>(pool));
      g_alt_size.store(stack_size);
      g_alt_next.store(0);
      g_alt_count.store(threads);
      g_alt_answers.store(0);
      g_mode.store(kModeAltStack);
      const pid_t pid = getpid();
      int sent = 0;
      for (int i = 0; i < threads; ++i)
        if (syscall(SYS_tgkill, pid, list->slots[i].tid, g_signal.load()) == 0) ++sent;
      const int64_t deadline = MonotonicNow() + wait_nanos;
      while (g_alt_answers.load() < sent && MonotonicNow() < deadline) Nap(20'000);
      taken = g_alt_next.load() < threads ? g_alt_next.load() : threads;
      g_mode.store(kModeCapture);
      // The pool stays mapped: threads that answered use it until they end.
    }
  }
  g_busy.store(false);
  return taken;
}

namespace {
ThreadCapture& SuspendSet() {
  static plat::NoDestructor<ThreadCapture> set;
  return *set;
}
std::atomic<bool> g_suspended{false};
}  // namespace

bool SuspendOtherThreads() {
  bool expected = false;
  if (!g_suspended.compare_exchange_strong(expected, true)) return false;
  CaptureOtherThreads(&SuspendSet(), 200'000'000);
  return true;
}

void ResumeOtherThreads() {
  if (!g_suspended.load()) return;
  ReleaseThreads(&SuspendSet());
  g_suspended.store(false);
}

std::vector<uintptr_t> ReturnAddresses(long tid) {
  if (tid == CurrentThreadId()) {
    uintptr_t frames[kMaxFrames];
    const int n = UnwindCurrentThread(frames, kMaxFrames, false, 1);
    return std::vector<uintptr_t>(frames, frames + n);
  }
  // Static, like every capture: a thread that answers late must never
  // write into freed memory.
  static plat::NoDestructor<std::mutex> mu;
  static plat::NoDestructor<ThreadCapture> capture;
  std::lock_guard<std::mutex> lock(*mu);
  CaptureOtherThreads(capture.get(), 200'000'000, tid);
  std::vector<uintptr_t> out;
  if (capture->count == 1 && capture->slots[0].state.load() == 1)
    out.assign(capture->slots[0].frames, capture->slots[0].frames + capture->slots[0].frame_count);
  ReleaseThreads(capture.get());
  return out;
}

std::string ThreadName(long tid) {
  char name[32];
  ReadThreadName(tid, name, sizeof(name));
  return name;
}

bool StackCursor::Next(Frame* out) {
  if (position_ >= addresses_.size()) return false;
  const uintptr_t address = addresses_[position_++];
  *out = Frame{};
  out->address = address;
  plat::loader::SymbolInfo info;
  // Return addresses point after the call; look up the call itself.
  const uintptr_t probe = address > 0 ? address - 1 : address;
  if (plat::loader::LookupSymbol(reinterpret_cast<const void*>(probe), &info)) {
    if (info.image_path) out->image_path = info.image_path;
    out->image_base = reinterpret_cast<uintptr_t>(info.image_base);
    if (info.symbol_name) out->symbol_name = std::string(info.symbol_name);
    out->symbol_address = reinterpret_cast<uintptr_t>(info.symbol_address);
  }
  return true;
}

}  // namespace tarvo::plat::crash
