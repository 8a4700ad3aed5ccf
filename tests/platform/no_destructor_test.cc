// plat::NoDestructor: the held object is built from the given arguments,
// aligned as its type asks, and never destroyed.
#include "Platform/foundation/no_destructor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Counts its destructor runs in a static, so the test can see whether the holder ever destroyed
// the object.
struct Counted {
  static inline int destroyed = 0;
  Counted(std::string a, int b) : text(std::move(a)), number(b) {}
  ~Counted() { ++destroyed; }
  std::string text;
  int number;
};

// The 64-byte alignment shows whether the holder's storage follows the type's alignment, not just
// its size.
struct alignas(64) OverAligned {
  char byte = 'x';
};

TEST(NoDestructorTest, BuildsFromArgumentsAndNeverDestroys) {
  {
    plat::NoDestructor<Counted> held("kept", 7);
    EXPECT_EQ(held->text, "kept");
    EXPECT_EQ((*held).number, 7);
    held->number = 8;
    EXPECT_EQ(held.get()->number, 8);
  }
  // The holder's scope has ended, so a count still at zero means no destructor ran.
  EXPECT_EQ(Counted::destroyed, 0) << "the holder ran the object's destructor";
}

TEST(NoDestructorTest, ConstHolderAndAlignment) {
  static const plat::NoDestructor<std::vector<int>> values(std::vector<int>{1, 2, 3});
  EXPECT_EQ(*values, (std::vector<int>{1, 2, 3}));
  plat::NoDestructor<OverAligned> aligned;
  // The address modulo 64 is zero only if the storage is aligned as OverAligned asks.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned.get()) % alignof(OverAligned), 0u);
  EXPECT_EQ(aligned->byte, 'x');
}

}  // namespace
