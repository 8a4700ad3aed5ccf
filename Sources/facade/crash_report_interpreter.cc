// tarvo::TVKZarnCrashReportInterpreter: the host's entry to the monitor's
// crash-report interpreter.
#include "tarvo/crash_report_interpreter.h"

#include "monitor/report/TVKZarnCrashReportInterpreter.h"

namespace tarvo {

// Forwards to the global-namespace interpreter of the same name and returns its optional result
// unchanged.
std::optional<std::string> TVKZarnCrashReportInterpreter::interpretReport(const std::string& report) {
  return ::TVKZarnCrashReportInterpreter::interpretReport(report);
}

// Forwards the text to the global interpreter as it is.
std::string TVKZarnCrashReportInterpreter::interpretText(const std::string& text) {
  return ::TVKZarnCrashReportInterpreter::interpretText(text);
}

// Returns the global interpreter's start address for the named image.
uint64_t TVKZarnCrashReportInterpreter::getImageStartAddr(const std::string& imageName) {
  return ::TVKZarnCrashReportInterpreter::getImageStartAddr(imageName);
}

// Returns the global interpreter's UUID text for the named image.
std::string TVKZarnCrashReportInterpreter::getImageUUID(const std::string& imageName) {
  return ::TVKZarnCrashReportInterpreter::getImageUUID(imageName);
}

}  // namespace tarvo
