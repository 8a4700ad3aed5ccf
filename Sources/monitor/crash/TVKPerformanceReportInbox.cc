/*
 * Gives the agent its own folders for crash reports and stall dumps under the capture folder named
 * by its service id, and ties them to the crash reporter's store and the lag monitor's dump
 * folders through the reporter's mirrors. reportsFolder and dumpFolder only compute paths; ensure
 * sets up the mirrors, and the drain checks ensure before it reads those paths. InboxState
 * remembers the folders the mirrors were last set up for, so repeated calls do nothing until one
 * of them changes.
 */
#include "monitor/crash/TVKPerformanceReportInbox.h"

#include <string>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/file.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKFileSystem.h"
#include "core/utils/TVKLogger.h"
#include "monitor/crash/TVKCapturePerformanceService.h"
#include "monitor/shared/TVKZarnDumpInterface.h"

namespace {

struct InboxState {
  plat::Mutex mu;
  std::string set_up_for GUARDED_BY(mu);  // the capture folder the mirrors point into
};

InboxState& State() {
  static plat::NoDestructor<InboxState> state;
  return *state;
}

// The agent's folders are named by its service id: no inbox before the
// agent has one.
std::optional<std::string> Base() {
  const TVKOptionalString service_id = TVKOptions::shared()->serviceId();
  // An empty service id counts as none, so no folder is ever named after an empty string.
  if (!service_id || service_id->empty()) return std::nullopt;
  const auto capture = TVKFileSystem::captureDirectoryURL(*service_id);
  if (!capture) return std::nullopt;
  return *capture + "/" + kTVKCaptureCrashName;
}

// Type 2001 gives the mirror name "agent-2001".
std::string MirrorName(uint64_t type) { return "agent-" + std::to_string(type); }

}  // namespace

std::optional<std::string> TVKPerformanceReportInbox::reportsFolder() {
  const auto base = Base();
  if (!base) return std::nullopt;
  return *base + "/reports";
}

std::optional<std::string> TVKPerformanceReportInbox::dumpFolder(uint64_t type) {
  const auto base = Base();
  if (!base) return std::nullopt;
  return *base + "/" + std::to_string(type);
}

bool TVKPerformanceReportInbox::ensure() {
  const auto base = Base();
  if (!base) return false;
  auto& reporter = plat::crash::CrashReporter::Shared();
  InboxState& state = State();
  plat::MutexLock lock(state.mu);
  const std::string store = reporter.store_folder();
  // The key joins the three folders with newlines, so a new service id, store or dump root sets
  // the mirrors up again.
  const std::string key = *base + "\n" + store + "\n" + TVKZarnCrashBlockFileHandler::diretoryOfUserDump();
  if (state.set_up_for == key) return true;
  const std::string reports = *base + "/reports";
  // This is checked before the mirrors are set up, so the one-time publishing below depends only
  // on whether the folder existed on entry.
  const bool first_time = !plat::file::Exists(reports);
  bool ok = reporter.SetMirror("agent-reports", store, reports);
  for (uint64_t type : kDumpTypes) {
    // The call comes before `&& ok`, so every type's mirror is still tried after an earlier
    // failure.
    ok = reporter.SetMirror(MirrorName(type),
                            TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(static_cast<uint32_t>(type)),
                            *base + "/" + std::to_string(type)) &&
         ok;
  }
  if (!ok) return false;  // logged by the reporter; tried again next time
  state.set_up_for = key;
  if (!first_time) return true;
  // The first run with this agent: what the originals hold is the agent's
  // too.
  size_t taken = 0;
  for (const std::string& id : reporter.ReportIds()) {
    reporter.PublishReport(reporter.ReportPathInFolder(store, id));
    ++taken;
  }
  for (uint64_t type : kDumpTypes) {
    const std::string folder = TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(static_cast<uint32_t>(type));
    const std::string suffix = "-" + std::to_string(type);
    // For type 2014 the suffix is "-2014", so an id ending in "-2001" in that folder is skipped.
    for (const std::string& id : reporter.ReportIdsInFolder(folder)) {
      // Only dumps of the folder's type (an ID of another type stays).
      if (id.size() < suffix.size() || id.compare(id.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      reporter.PublishReport(reporter.ReportPathInFolder(folder, id));
      ++taken;
    }
  }
  if (taken > 0) TVKLogger::info("[TVKCapturePerformanceService] took %zu stored reports and dumps", taken);
  return true;
}
