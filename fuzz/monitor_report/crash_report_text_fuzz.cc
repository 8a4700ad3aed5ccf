// Feeds arbitrary bytes, as the text of a crash report a host hands in,
// through the interpreter's report and text-stack forms. A report comes
// back line for line: one line feed more than it had, never fewer or more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "monitor/report/TVKZarnCrashReportInterpreter.h"

namespace {

size_t LineFeeds(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> report = TVKZarnCrashReportInterpreter::interpretReport(input);
  if (report && LineFeeds(*report) != LineFeeds(input) + 1) __builtin_trap();
  (void)TVKZarnCrashReportInterpreter::interpretText(input);
  return 0;
}
