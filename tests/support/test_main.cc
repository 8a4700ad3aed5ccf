// The main of every tarvo_test executable: GoogleTest's, unless the
// environment names a child entry (child_entry.h), which then runs alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "Platform/foundation/no_destructor.h"
#include "tests/support/child_entry.h"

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
  return RUN_ALL_TESTS();
}
