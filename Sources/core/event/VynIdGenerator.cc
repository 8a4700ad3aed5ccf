#include "core/event/VynIdGenerator.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "Platform/threads/fork_child.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKUUID.h"

namespace {

// Bumped in every child after fork(); a buffer filled under another
// generation is thrown away.
std::atomic<uint64_t> g_fork_generation{0};

void OnForkChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

void InstallForkHandler() {
  static const bool installed = [] {
    return plat::threads::RunInChildAfterFork(OnForkChild);
  }();
  (void)installed;
}

struct RandomBuffer {
  // Each call into the library has a fixed cost well above that of the
  // bytes it makes: a block of 512 ids keeps it small per event.
  static constexpr size_t kSize = 4096;
  uint8_t bytes[kSize];
  size_t used = kSize;  // empty
  uint64_t generation = 0;
};

static_assert(RandomBuffer::kSize % 8 == 0, "ids take whole 8-byte steps of the buffer");
thread_local RandomBuffer t_buffer;

// Last resort when the kernel refuses random bytes (it does not once its
// pool is initialised): a generator seeded from time and thread, logged once.
void FallbackBytes(uint8_t* out, size_t n) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    TVKLogger::error("[Event] <VynIdGenerator> secure random source failed, using fallback");
  }
  thread_local std::mt19937_64 gen(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>()(std::this_thread::get_id()));
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(gen());
}

// The next `n` (4 or 8) unused bytes of this thread's buffer.
template <size_t n>
void NextBytes(uint8_t* out) {
  InstallForkHandler();
  RandomBuffer& b = t_buffer;
  uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
  if (b.generation != gen) {
    b.used = RandomBuffer::kSize;
    b.generation = gen;
  }
  if (b.used + n > RandomBuffer::kSize) {
    // The library's per-thread generator (seeded from the kernel, reseeded
    // after fork) costs far less per byte than the kernel call; the kernel
    // is asked directly when it fails.
    if (RAND_bytes(b.bytes, static_cast<int>(sizeof b.bytes)) != 1 &&
        !TVKSecureRandomBytes(b.bytes, sizeof b.bytes)) {
      FallbackBytes(b.bytes, sizeof b.bytes);
    }
    b.used = 0;
  }
  std::memcpy(out, b.bytes + b.used, n);
  // Never hand the same bytes out twice.
  std::memset(b.bytes + b.used, 0, n);
  b.used += n;
}

// The 8 digits of a 32-bit value, most significant first, as the bytes of
// a little-endian word: each nibble is spread into a byte of its own, the
// bytes are put in writing order, then 0-9 and 10-15 are mapped to their
// characters without a branch or a table.
uint64_t Hex8Word(uint32_t v) {
  uint64_t x = v;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;  // byte i: nibble i (least significant first)
  x = __builtin_bswap64(x);                     // byte 0: the most significant nibble
  const uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;  // nibble >= 10
  return x + 0x3030303030303030ull + letters * static_cast<uint64_t>('a' - '0' - 10);
}

// Writes the 16 digits of v, most significant first.
void WriteHex16(char* out, uint64_t v) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "Hex8Word gives the bytes of a little-endian word");
  const uint64_t high = Hex8Word(static_cast<uint32_t>(v >> 32));
  const uint64_t low = Hex8Word(static_cast<uint32_t>(v));
  std::memcpy(out, &high, 8);
  std::memcpy(out + 8, &low, 8);
}

void AppendHex16(std::string& out, uint64_t v) {
  char buf[16];
  WriteHex16(buf, v);
  out.append(buf, 16);
}

}  // namespace

uint64_t VynIdGenerator::randomUint64() {
  // Two 32-bit draws, high then low, taken as one 8-byte step of the buffer
  // (its size is a multiple of 8).
  uint32_t high = 0, low = 0;
  do {
    uint8_t bytes[8];
    NextBytes<8>(bytes);
    std::memcpy(&high, bytes, 4);
    std::memcpy(&low, bytes + 4, 4);
  } while (high == 0 && low == 0);
  return (static_cast<uint64_t>(high) << 32) | low;
}

std::string VynIdGenerator::traceId() {
  std::string s;
  s.reserve(32);
  AppendHex16(s, randomUint64());
  AppendHex16(s, randomUint64());
  return s;
}

std::string VynIdGenerator::spanId() {
  std::string s;
  s.reserve(16);
  AppendHex16(s, randomUint64());
  return s;
}

VynText VynIdGenerator::traceIdText() {
  char buf[32];
  WriteHex16(buf, randomUint64());
  WriteHex16(buf + 16, randomUint64());
  return VynText(std::string_view(buf, sizeof buf));
}

VynText VynIdGenerator::spanIdText() {
  char buf[16];
  WriteHex16(buf, randomUint64());
  return VynText(std::string_view(buf, sizeof buf));
}

void VynIdGenerator::newIdTexts(VynText& trace_id, VynText& span_id) {
  // One 24-byte step of the buffer: the trace id's high and low values,
  // then the span id's, each two 32-bit draws (high, then low) as in
  // randomUint64(); a value that comes out zero is drawn again.
  uint8_t bytes[24];
  NextBytes<24>(bytes);
  uint64_t v[3];
  for (size_t i = 0; i < 3; ++i) {
    uint32_t high = 0, low = 0;
    std::memcpy(&high, bytes + 8 * i, 4);
    std::memcpy(&low, bytes + 8 * i + 4, 4);
    v[i] = (static_cast<uint64_t>(high) << 32) | low;
    if (v[i] == 0) v[i] = randomUint64();
  }
  // The digits are written where the texts keep them.
  trace_id.fill(32, [&](char* out) {
    WriteHex16(out, v[0]);
    WriteHex16(out + 16, v[1]);
  });
  span_id.fill(16, [&](char* out) { WriteHex16(out, v[2]); });
}
