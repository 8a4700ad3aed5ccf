// The application's texts of the trace headers under concurrency: threads
// that read them while the main bundle changes. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <string>

#include "Platform/system/bundle.h"
#include "core/event/TVKTextMapPropagator.h"
#include "tests/support/published_reads.h"

namespace {

plat::BundleInfo Bundle(int release) {
  plat::BundleInfo bundle;
  bundle.identifier = "com.example.shop";
  bundle.short_version = "1.0." + std::to_string(release);
  bundle.build = "1";
  return bundle;
}

// The release a version text "1.0.<release> (1)" names; -1 for any other.
int ReleaseOf(const std::string& version) {
  const std::string prefix = "1.0.";
  const std::string suffix = " (1)";
  if (version.size() <= prefix.size() + suffix.size() || version.compare(0, prefix.size(), prefix) != 0 ||
      version.compare(version.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return -1;
  }
  return std::stoi(version.substr(prefix.size(), version.size() - prefix.size() - suffix.size()));
}

// Each read names the bundle that was set when it began, or a later one:
// never one a change replaced (a thread's own copy of the texts it read
// before included). Once the last change is made, every thread reads it.
TEST(TraceAppTextsTest, ReadersSeeEveryChangeOfTheBundle) {
  constexpr int kReaders = 4;
  constexpr int kReleases = 200;
  plat::SetMainBundleInfo(Bundle(0));
  const auto seen = tarvo_test::ReadsFollowPublishes(
      kReaders, kReleases, [](int release) { plat::SetMainBundleInfo(Bundle(release)); },
      [] { return ReleaseOf(TVKCurrentTraceAppTexts()->version); });
  EXPECT_EQ(seen.stale, 0);
  EXPECT_EQ(seen.last_missed, 0);
  plat::ResetMainBundleInfoForTesting();
}

}  // namespace
