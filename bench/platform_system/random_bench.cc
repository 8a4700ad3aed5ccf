// Cost of the agent's random source per id, side by side in one run:
//   RandomBytes/24       the 24 bytes of a trace and span id pair from
//                        plat::RandomBytes (the per-thread buffer),
//   OpenSslBuffered/24   the same bytes from a buffer of 4096 bytes filled by
//                        OpenSSL's generator (a peer: how trace ids were
//                        drawn before),
//   Getrandom/24         one getrandom(2) call per id (the floor of asking
//                        the kernel without a buffer),
// and what the id makers cost a host per id: a trace and span id pair
// (VynIdGenerator::newIdTexts) and a hyphenated UUID (TVKUUID::uuid, the
// session, view and device ids).
//   random_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cstdint>
#include <cstring>

#include "Platform/system/random.h"
#include "core/event/VynIdGenerator.h"
#include "core/utils/TVKUUID.h"

namespace {

constexpr int kIdBytes = 24;

void BM_RandomBytes(benchmark::State& state) {
  uint8_t bytes[kIdBytes];
  for (auto _ : state) {
    plat::RandomBytes(bytes, sizeof bytes);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RandomBytes)->Name("RandomBytes/24");

void BM_OpenSslBuffered(benchmark::State& state) {
  uint8_t buffer[4096];
  size_t used = sizeof buffer;
  uint8_t bytes[kIdBytes];
  for (auto _ : state) {
    if (used + kIdBytes > sizeof buffer) {
      if (RAND_bytes(buffer, sizeof buffer) != 1) state.SkipWithError("RAND_bytes failed");
      used = 0;
    }
    std::memcpy(bytes, buffer + used, kIdBytes);
    std::memset(buffer + used, 0, kIdBytes);
    used += kIdBytes;
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_OpenSslBuffered)->Name("OpenSslBuffered/24");

void BM_Getrandom(benchmark::State& state) {
  uint8_t bytes[kIdBytes];
  for (auto _ : state) {
    if (getrandom(bytes, sizeof bytes, 0) != kIdBytes) state.SkipWithError("getrandom failed");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Getrandom)->Name("Getrandom/24");

void BM_TraceAndSpanIds(benchmark::State& state) {
  VynText trace, span;
  for (auto _ : state) {
    VynIdGenerator::newIdTexts(trace, span);
    benchmark::DoNotOptimize(trace);
    benchmark::DoNotOptimize(span);
  }
}
BENCHMARK(BM_TraceAndSpanIds);

void BM_UUID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TVKUUID::uuid());
}
BENCHMARK(BM_UUID);

}  // namespace
