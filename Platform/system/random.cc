#include "Platform/system/random.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "Platform/foundation/log_sink.h"
#include "Platform/threads/fork_child.h"
#include "Platform/threads/thread_id.h"

namespace tarvo::plat {

namespace {

// Bumped in the child after each fork(): a buffer filled under another
// generation is thrown away there.
std::atomic<uint64_t> g_fork_generation{0};
std::atomic<bool> g_refuse_kernel{false};

void OnForkChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct Buffer {
  // One kernel call per block: its fixed cost is well above that of the
  // bytes, and a block is 170 trace and span id pairs.
  static constexpr size_t kSize = 4096;
  uint8_t bytes[kSize];
  size_t used = kSize;  // empty
  uint64_t generation = 0;
  uint64_t fallback_state = 0;  // 0: not seeded in this generation
};
thread_local Buffer t_buffer;

int64_t ClockNanos(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t SplitMix64(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void FillFromFallback(Buffer& b) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    Log(LogLevel::kError, "random", "the kernel's random source refused; ids come from a clock-seeded generator");
  }
  if (b.fallback_state == 0) {
    uint64_t seed = static_cast<uint64_t>(ClockNanos(CLOCK_REALTIME));
    seed ^= SplitMix64(&seed) ^ static_cast<uint64_t>(ClockNanos(CLOCK_MONOTONIC));
    seed ^= static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(threads::CurrentThreadId());
    seed ^= reinterpret_cast<uintptr_t>(&b);
    b.fallback_state = seed | 1;
  }
  for (size_t at = 0; at < Buffer::kSize; at += 8) {
    const uint64_t v = SplitMix64(&b.fallback_state);
    std::memcpy(b.bytes + at, &v, 8);
  }
}

void Refill(Buffer& b) {
  // Registered before the first bytes exist, so no buffer outlives a fork
  // unnoticed.
  static const bool fork_handler = threads::RunInChildAfterFork(OnForkChild);
  (void)fork_handler;
  if (g_refuse_kernel.load(std::memory_order_relaxed) || !SecureRandomBytes(b.bytes, Buffer::kSize)) {
    FillFromFallback(b);
  }
  b.used = 0;
}

}  // namespace

void RandomBytes(void* out, size_t size) {
  Buffer& b = t_buffer;
  const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (b.generation != generation) {
    b.used = Buffer::kSize;
    b.fallback_state = 0;
    b.generation = generation;
  }
  auto* to = static_cast<uint8_t*>(out);
  while (size > 0) {
    if (b.used == Buffer::kSize) Refill(b);
    const size_t take = std::min(size, Buffer::kSize - b.used);
    std::memcpy(to, b.bytes + b.used, take);
    std::memset(b.bytes + b.used, 0, take);  // never handed out twice
    b.used += take;
    to += take;
    size -= take;
  }
}

uint64_t Random64() {
  uint64_t value;
  RandomBytes(&value, sizeof value);
  return value;
}

bool SecureRandomBytes(void* out, size_t size) {
  auto* p = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void RefuseKernelRandomForTesting(bool refuse) {
  g_refuse_kernel.store(refuse, std::memory_order_relaxed);
  // Every thread's buffer is thrown away, as after a fork.
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tarvo::plat
