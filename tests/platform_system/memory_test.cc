// Prefaulting memory that is about to be written.
#include "Platform/system/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

long MinorFaultsOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Every page the range touches is resident afterwards and takes no fault
// when written; pages outside it are left alone.
TEST(PrefaultTest, PagesOfTheRangeAreBackedAndWritableWithoutFaults) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = 64;
  void *map = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char *base = static_cast<char *>(map);
  // From 100 bytes into page 2 to 100 bytes into page 61: pages 2 to 61.
  ASSERT_TRUE(plat::PrefaultForWriting(base + 2 * page + 100, 59 * page));
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(mincore(map, pages * page, resident.data()), 0);
  for (size_t i = 0; i < pages; ++i) {
    EXPECT_EQ(resident[i] & 1, (i >= 2 && i <= 61) ? 1 : 0) << "page " << i;
  }

  const long before = MinorFaultsOfThisThread();
  for (size_t i = 2; i <= 61; ++i) base[i * page + page / 2] = static_cast<char>(i);
  const long faults = MinorFaultsOfThisThread() - before;
  EXPECT_LE(faults, 1) << "writes into prefaulted pages took faults";
  munmap(map, pages * page);
}

TEST(PrefaultTest, ContentsStayAndEmptyRangesAreRefused) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<char> data(8 * page);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::vector<char> copy = data;
  EXPECT_TRUE(plat::PrefaultForWriting(data.data(), data.size()));
  EXPECT_EQ(data, copy);

  EXPECT_TRUE(plat::PrefaultForWriting(data.data() + 1, 10));  // within one page
  EXPECT_EQ(data, copy);
  EXPECT_FALSE(plat::PrefaultForWriting(nullptr, page * 4));
  EXPECT_FALSE(plat::PrefaultForWriting(data.data(), 0));
}

}  // namespace
