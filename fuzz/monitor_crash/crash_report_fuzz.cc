// Feeds arbitrary bytes, as a crash report file read back at the next run,
// through the reporter's decoding and diagnosis and the report pipeline.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "core/event/TVKEventKeys.h"
#include "core/utils/TVKLogger.h"
#include "monitor/crash/TVKCapturePerformancePipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    TVKLogger::setLevel(0);
    return true;
  }();
  (void)quiet;
  auto report = plat::crash::CrashReporter::DecodeJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!report || !report->is_object()) return 0;
  if (plat::Value* crash = report->Find("crash"); crash && crash->is_object()) {
    if (auto diagnosis = plat::crash::CrashReporter::Diagnose(*crash)) crash->Set("diagnosis", plat::Value(*diagnosis));
  }
  // No hub: every rule runs, nothing is recorded. The report is handed in
  // as the drain hands its list (one list for both kinds, not a copy each).
  TVKCapturePerformancePipeline pipeline(nullptr, nullptr);
  std::vector<plat::Value> reports;
  reports.push_back(std::move(*report));
  for (const char* type : {kTVKEventTypeException, kTVKEventTypeLongTask}) {
    pipeline.handleReports(reports, type, nullptr);
  }
  const plat::Value& decoded = reports.front();
  std::string crashed;
  std::vector<std::string> images;
  (void)pipeline.threadListStringFromReport(decoded, crashed, images);
  (void)pipeline.binaryImagesStringFromReport(decoded, images.empty() ? nullptr : &images);
  (void)pipeline.isZombieNSException(decoded);
  return 0;
}
