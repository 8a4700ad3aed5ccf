// A program that installs the crash reporter and then faults in main()
// itself:  crash_in_main STORE_FOLDER
#include <cstdlib>

#include "Platform/crash/crash_reporter.h"

volatile int* volatile g_target = nullptr;

__attribute__((no_sanitize("null"))) int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto& reporter = plat::crash::CrashReporter::Shared();
  reporter.SetStoreFolder(argv[1]);
  reporter.SetBundleName("crashtest");
  if (!reporter.Install()) return 3;
  volatile int* target = g_target;
  *target = 1;
  return 0;
}
