#include "Platform/system/process_info.h"

#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::plat {
namespace {

TEST(ProcessInfoTest, GetEnvDistinguishesUnsetFromEmpty) {
  setenv("PLAT_TEST_VAR", "", 1);
  EXPECT_EQ(GetEnv("PLAT_TEST_VAR"), std::optional<std::string>(""));
  setenv("PLAT_TEST_VAR", "1", 1);
  EXPECT_EQ(GetEnv("PLAT_TEST_VAR"), std::optional<std::string>("1"));
  unsetenv("PLAT_TEST_VAR");
  EXPECT_FALSE(GetEnv("PLAT_TEST_VAR").has_value());
}

TEST(ProcessInfoTest, ProcessNameAndId) {
  EXPECT_EQ(ProcessId(), static_cast<int64_t>(getpid()));
  EXPECT_EQ(ProcessName(), "platform_system_test");
}

TEST(ProcessInfoTest, KernelIdentityIsWhatUnameReports) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::optional<KernelIdentity> kernel = GetKernelIdentity();
  ASSERT_TRUE(kernel.has_value());
  EXPECT_EQ(kernel->name, "Linux");
  EXPECT_EQ(kernel->release, u.release);
  EXPECT_EQ(kernel->machine, u.machine);
  EXPECT_FALSE(kernel->machine.empty());
}

TEST(ProcessInfoTest, ProcessorCountAndMemorySizes) {
  EXPECT_GE(ProcessorCount(), 1);
  EXPECT_GE(ProcessorCount(), static_cast<long>(std::thread::hardware_concurrency()));

  const long page = PageSize();
  EXPECT_EQ(page, getpagesize());
  ASSERT_GT(page, 0);
  EXPECT_EQ(page & (page - 1), 0) << "a page size is a power of two";

  // The kernel's MemTotal leaves out memory it reserved, so the physical
  // size is at least that, and whole pages.
  long long mem_total_kb = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  while (meminfo >> key) {
    if (key == "MemTotal:") {
      meminfo >> mem_total_kb;
      break;
    }
    meminfo.ignore(1 << 10, '\n');
  }
  ASSERT_GT(mem_total_kb, 0);
  const long long physical = PhysicalMemoryBytes();
  EXPECT_GE(physical, mem_total_kb * 1024);
  EXPECT_EQ(physical % page, 0);
}

TEST(ProcessInfoTest, ParseOperatingSystemVersionTable) {
  struct Case {
    const char* release;
    OperatingSystemVersion want;
  } cases[] = {
      {"6.1.0-13-amd64", {6, 1, 0}},
      {"5.15.133.1-microsoft-standard-WSL2", {5, 15, 133}},
      {"4.19", {4, 19, 0}},
      {"17", {17, 0, 0}},
      {"", {0, 0, 0}},
      {"abc", {0, 0, 0}},
      {"3.x.7", {3, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(ParseOperatingSystemVersion(c.release), c.want);
  }
}

TEST(ProcessInfoTest, OperatingSystemVersionDefaultsToUnameAndIsSettable) {
  ResetOperatingSystemVersionForTesting();
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(GetOperatingSystemVersion(), ParseOperatingSystemVersion(u.release));

  SetOperatingSystemVersion({17, 2, 0});
  EXPECT_EQ(OperatingSystemVersionString(), "17.2");
  EXPECT_TRUE(IsOperatingSystemAtLeast({17, 0, 0}));
  EXPECT_TRUE(IsOperatingSystemAtLeast({17, 2, 0}));
  EXPECT_FALSE(IsOperatingSystemAtLeast({17, 2, 1}));
  EXPECT_FALSE(IsOperatingSystemAtLeast({18, 0, 0}));
  SetOperatingSystemVersion({14, 0, 3});
  EXPECT_EQ(OperatingSystemVersionString(), "14.0.3");
  EXPECT_TRUE(IsOperatingSystemAtLeast({13, 9, 9}));
  ResetOperatingSystemVersionForTesting();
}

// The version is read without a lock while a test sets it: every read is
// one whole version that was set (never parts of two), a value set again
// after others is answered again, and a read after a set (on any thread)
// answers that set.
TEST(ProcessInfoTest, OperatingSystemVersionReadWhileSetIsWhole) {
  const OperatingSystemVersion kVersions[] = {{17, 2, 0}, {14, 0, 3}, {6, 1, 99}};
  SetOperatingSystemVersion(kVersions[0]);
  std::atomic<int> set_last{0};  // the index of the newest set that returned
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const OperatingSystemVersion v = GetOperatingSystemVersion();
        bool known = false;
        for (const auto& k : kVersions) known = known || v == k;
        if (!known) bad.fetch_add(1);
      }
    });
  }
  for (int i = 1; i < 300; ++i) {
    SetOperatingSystemVersion(kVersions[i % 3]);
    set_last.store(i % 3);
    std::thread check([&] {
      if (!(GetOperatingSystemVersion() == kVersions[set_last.load()])) bad.fetch_add(1);
    });
    check.join();
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  ResetOperatingSystemVersionForTesting();
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(GetOperatingSystemVersion(), ParseOperatingSystemVersion(u.release));
}

// The platform version answers availability checks; it is the layer's own,
// not the kernel's release, and the operating system's version does not
// move it.
TEST(ProcessInfoTest, PlatformVersionIsTheLayersOwnAndIndependentOfTheOperatingSystem) {
  ResetPlatformVersionForTesting();
  SetOperatingSystemVersion({6, 1, 0});
  EXPECT_EQ(GetPlatformVersion(), kPlatformVersion);
  EXPECT_TRUE(IsPlatformVersionAtLeast({17, 0, 0}));
  EXPECT_FALSE(IsPlatformVersionAtLeast({17, 0, 1}));
  SetPlatformVersion({12, 4, 0});
  EXPECT_TRUE(IsPlatformVersionAtLeast({12, 4, 0}));
  EXPECT_FALSE(IsPlatformVersionAtLeast({13, 0, 0}));
  EXPECT_EQ(OperatingSystemVersionString(), "6.1") << "the operating system's version stays as set";
  ResetPlatformVersionForTesting();
  ResetOperatingSystemVersionForTesting();
  EXPECT_EQ(GetPlatformVersion(), kPlatformVersion);
}

TEST(ProcessInfoTest, ThermalStateChangesCallTheHandlerOncePerChange) {
  SetThermalState(ThermalState::kNominal);
  std::atomic<int> calls{0};
  std::atomic<int> last{-1};
  SetThermalStateChangeHandler([&](ThermalState s) {
    calls.fetch_add(1);
    last.store(static_cast<int>(s));
  });
  EXPECT_EQ(kThermalStateDidChangeNotification,
            std::string("NSProcessInfoThermalStateDidChangeNotification"));

  SetThermalState(ThermalState::kNominal);  // no change
  EXPECT_EQ(calls.load(), 0);
  SetThermalState(ThermalState::kSerious);
  EXPECT_EQ(GetThermalState(), ThermalState::kSerious);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(last.load(), static_cast<int>(ThermalState::kSerious));

  // Many threads setting the same new state: exactly one change.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { SetThermalState(ThermalState::kCritical); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(GetThermalState(), ThermalState::kCritical);

  SetThermalStateChangeHandler(nullptr);
  SetThermalState(ThermalState::kNominal);
  EXPECT_EQ(calls.load(), 2);
}

TEST(HardwareFactsTest, CpuFrequencyFromCpufreqElseCpuinfo) {
  struct Case {
    const char* name;
    const char* max_freq;
    const char* cpuinfo;
    int64_t hz;
  } cases[] = {
      {"cpufreq in kHz", "3600000\n", "cpu MHz\t\t: 1200.000\n", 3600000000},
      {"cpuinfo when cpufreq is missing", "", "processor\t: 0\ncpu MHz\t\t: 2899.998\nflags : x\n", 2899998000},
      {"cpuinfo's first processor", "garbage", "cpu MHz : 1000.5\ncpu MHz : 9999\n", 1000500000},
      {"neither tells", "", "processor : 0\n", 0},
      {"negative and absurd values", "-5", "cpu MHz : 1e300\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCpuFrequencyHz(c.max_freq, c.cpuinfo), c.hz) << c.name;
  }
}

// What the system tells, each fact in its own field and unit: a cache line
// is a power of two of a few dozen bytes, every cache holds whole lines and
// a level holds at least the one below it, the frequency is in hertz. A
// fact the system does not tell is 0.
TEST(HardwareFactsTest, CachesFrequencyAndFreeMemoryHoldTheirKnownRelations) {
  const HardwareFacts facts = GetHardwareFacts();
  const int64_t line = facts.cache_line_bytes;
  if (line != 0) {
    EXPECT_GE(line, 16);
    EXPECT_LE(line, 512);
    EXPECT_EQ(line & (line - 1), 0) << line;
  }
  const struct {
    const char* name;
    int64_t bytes;
  } caches[] = {{"L1 instruction", facts.l1_instruction_cache_bytes},
                {"L1 data", facts.l1_data_cache_bytes},
                {"L2", facts.l2_cache_bytes},
                {"L3", facts.l3_cache_bytes}};
  for (const auto& cache : caches) {
    SCOPED_TRACE(cache.name);
    if (cache.bytes != 0 && line != 0) {
      EXPECT_EQ(cache.bytes % line, 0) << cache.bytes;
    }
  }
  if (facts.l1_data_cache_bytes != 0 && facts.l2_cache_bytes != 0) {
    EXPECT_LE(facts.l1_data_cache_bytes, facts.l2_cache_bytes);
  }
  if (facts.l2_cache_bytes != 0 && facts.l3_cache_bytes != 0) {
    EXPECT_LE(facts.l2_cache_bytes, facts.l3_cache_bytes);
  }
  if (facts.cpu_frequency_hz != 0) {
    EXPECT_GE(facts.cpu_frequency_hz, 100'000'000) << "hertz, not kilo- or megahertz";
    EXPECT_LE(facts.cpu_frequency_hz, 10'000'000'000);
  }
  EXPECT_GT(facts.free_memory_bytes, 0);
  EXPECT_LE(facts.free_memory_bytes, PhysicalMemoryBytes());
}

}  // namespace
}  // namespace tarvo::plat
