#include "monitor/crash/TVKCapturePerformanceService.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "Platform/crash/signal_safe_json.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "core/device/TVKNetworkHelper.h"
#include "core/event/TVKClock.h"
#include "core/event/TVKCrashContext.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/VynDeliveryWatch.h"
#include "core/options/TVKOptions.h"
#include "core/utils/NSDictionary+TVK.h"
#include "core/utils/NSString+TVK.h"
#include "core/utils/TVKDispatchQueue.h"
#include "core/utils/TVKFileSystem.h"
#include "core/utils/TVKLock.h"
#include "core/utils/TVKLogger.h"
#include "monitor/crash/TVKCapturePerformancePipeline.h"
#include "monitor/crash/TVKPerformanceReportInbox.h"
#include "monitor/crashblock/TVKZarnCrashBlockMonitor.h"
#include "monitor/shared/TVKZarnDumpInterface.h"

namespace {

// Made when the library is loaded, never released.
TVKLock& sHandleReportLock = *new TVKLock();

std::atomic<bool> g_monitor_created{false};

// The inbox files whose events are on their way to the collector: a later
// drain of this process leaves them alone.
struct InFlight {
  plat::Mutex mu;
  std::set<std::string> paths GUARDED_BY(mu);
};

InFlight& TheInFlight() {
  static plat::NoDestructor<InFlight> in_flight;
  return *in_flight;
}

bool IsInFlight(const std::string& path) {
  InFlight& f = TheInFlight();
  plat::MutexLock lock(f.mu);
  return f.paths.count(path) > 0;
}

void SetInFlight(const std::string& path, bool in_flight) {
  InFlight& f = TheInFlight();
  plat::MutexLock lock(f.mu);
  if (in_flight) {
    f.paths.insert(path);
  } else {
    f.paths.erase(path);
  }
}

// Deletes an inbox file; one that is gone already is no failure.
void RemoveFile(const std::string& path) {
  const plat::file::FileStatus removed = plat::file::Remove(path);
  if (!removed.ok() && removed.error_number() != ENOENT) {
    TVKLogger::warn("[TVKCapturePerformanceService] %s", removed.message().c_str());
  }
}

// Deletes what is neither a regular file nor a folder (links, FIFOs,
// sockets: no writer of reports makes them) from `folder`; answers how many.
size_t RemoveOddEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (!plat::file::ListFolder(folder, &names).ok()) return 0;
  size_t removed = 0;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    if (plat::file::IsRegularFile(path) || plat::file::IsFolder(path)) continue;
    if (plat::file::Remove(path).ok()) ++removed;
  }
  return removed;
}

uint64_t FileSize(const std::string& path) {
  plat::file::raw::Info info;
  return plat::file::raw::StatNoFollow(path.c_str(), &info) == 0 ? info.size : 0;
}


bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The network model is published to the stamp's copy by a listener of the
// network helper (registered once, when the crash service first installs).
void WatchNetworkModel() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& helper = TVKNetworkHelper::shared();
    TVKCrashContext::shared().set(TVKCrashContext::kNetModel, helper.networkState().type());
    helper.addNetworkStateChanged(
        [](const TVKNetworkState& state) { TVKCrashContext::shared().set(TVKCrashContext::kNetModel, state.type()); },
        "TVKCaptureCrashService.stamp");
  });
}

void AddEntry(const plat::crash::ReportWriter* writer, const char* key, const char* value) {
  if (!writer->in_crash_handler) TVKLogger::verbose("[TVKCaptureCrashService] <on_crash> %s: %s", key, value);
  writer->addStringElement(writer, key, value);
}

}  // namespace

extern "C" void tvk_crash_report_on_crash(const plat::crash::ReportWriter* writer) {
  if (writer == nullptr) return;
  // Inside a crash handler nothing here may allocate, lock or log: the
  // values come from the lock-free copy, on this (alternate) stack.
  const bool logging = !writer->in_crash_handler;
  if (logging) TVKLogger::verbose("[TVKCaptureCrashService] <on_crash> start");
  TVKCrashContext::Snapshot s;
  TVKCrashContext::shared().Read(&s);
  using F = TVKCrashContext;
  if (s.present[F::kSessionId]) AddEntry(writer, kTVKSessionId, s.text[F::kSessionId]);
  if (s.present[F::kScreenId]) AddEntry(writer, kTVKScreenId, s.text[F::kScreenId]);
  if (s.present[F::kScreenName]) AddEntry(writer, kTVKScreenName, s.text[F::kScreenName]);
  if (s.present[F::kNetIp] && s.text[F::kNetIp][0] != '\0') {
    AddEntry(writer, kTVKNetIp, s.text[F::kNetIp]);
  } else if (logging) {
    TVKLogger::verbose("[TVKCaptureCrashService] <on_crash> client ip is not valid");
  }
  if (s.present[F::kNetModel] && s.text[F::kNetModel][0] != '\0') AddEntry(writer, kTVKNetModel, s.text[F::kNetModel]);
  if (s.options_present) {
    const std::pair<const char*, int> options_rows[] = {
        {kTVKUserId, F::kUserId}, {kTVKUserName, F::kUserName}, {kTVKAppChannel, F::kChannel}, {kTVKEnv, F::kEnv}};
    for (const auto& [key, field] : options_rows)
      if (s.present[field] && s.text[field][0] != '\0') AddEntry(writer, key, s.text[field]);
  }
  char time_text[48];
  plat::crash::FormatSeconds(TVKClock::uptime(), time_text);
  AddEntry(writer, kTVKCrashUserCrashTime, time_text);
  if (s.present[F::kTraceId] && s.present[F::kSpanId]) {
    AddEntry(writer, kTVKCrashUserTraceId, s.text[F::kTraceId]);
    AddEntry(writer, kTVKCrashUserSpanId, s.text[F::kSpanId]);
  }
  if (logging) TVKLogger::verbose("[TVKCaptureCrashService] <on_crash> end");
}

TVKCapturePerformanceService::TVKCapturePerformanceService(std::shared_ptr<TVKOptions> options,
                                                           std::shared_ptr<TVKTelemetry> otel)
    : TVKCaptureBase(options, otel, TVKCapturePerformancePipeline::pipeline(options, otel)) {}

TVKLock& TVKCapturePerformanceService::handleReportLock() { return sHandleReportLock; }

// The lag monitor's own folders, so writer and reader never part ways (a
// moved cache root included).
std::string TVKCapturePerformanceService::crashBlockDirectory() {
  return TVKZarnCrashBlockFileHandler::diretoryOfUserDump();
}

std::string TVKCapturePerformanceService::directoryOfUserDumpWithType(uint64_t type) {
  return TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(static_cast<uint32_t>(type));
}

void TVKCapturePerformanceService::onInstall(const std::shared_ptr<const TVKModuleConfig>&) {
  // The agent's names for reports and dumps, before the reporter is
  // installed: a crash from here on is the agent's too.
  (void)TVKPerformanceReportInbox::ensure();  // without a folder there is nothing to mirror; the drain finds nothing
  bool expected = false;
  if (g_monitor_created.compare_exchange_strong(expected, true)) {
    // The monitor is not kept: the reporter and the lag monitor stay
    // installed for the life of the process. A lag monitor a host's plugin
    // already runs keeps the host's settings.
    auto monitor = std::make_shared<TVKZarnCrashBlockMonitor>();
    monitor->bmConfiguration = TVKZarnBlockMonitorConfiguration::defaultConfig();
    monitor->keepsRunningConfiguration = true;
    (void)monitor->installCrashReporter(true);  // a failure is logged; the lag monitor runs all the same
    monitor->enableBlockMonitor();
  }
  // The inbox as it is at install holds only earlier runs' reports.
  std::vector<std::string> crash_ids;
  if (const auto folder = TVKPerformanceReportInbox::reportsFolder())
    crash_ids = plat::crash::CrashReporter::Shared().ReportIdsInFolder(*folder);
  std::weak_ptr<TVKCaptureBase> weak = shared_from_this();
  options()->dispatchQueue()->dispatchAsyncWithBlock([weak, crash_ids = std::move(crash_ids)] {
    auto self = std::static_pointer_cast<TVKCapturePerformanceService>(weak.lock());
    if (!self) return;
    sHandleReportLock.withLock([&] { self->handleCrashReporterReports(crash_ids); });
  });
}

void TVKCapturePerformanceService::handleCrashReporterReports() { handleCrashReporterReports(std::nullopt); }

void TVKCapturePerformanceService::handleCrashReporterReports(const std::vector<std::string>& crashIds) {
  handleCrashReporterReports(std::optional<std::vector<std::string>>(crashIds));
}

void TVKCapturePerformanceService::handleCrashReporterReports(const std::optional<std::vector<std::string>>& crashIds) {
  auto& reporter = plat::crash::CrashReporter::Shared();
  // The agent's folders are named by its service id; without one (the agent
  // not started) there is no Capture folder.
  const TVKOptionalString service_id = options() ? options()->serviceId() : std::nullopt;
  const auto capture_folder = service_id ? TVKFileSystem::captureDirectoryURL(*service_id) : std::nullopt;
  TVKLogger::verbose("[TVKCapturePerformanceService] capture directory: %s", capture_folder.value_or("").c_str());
  if (!TVKPerformanceReportInbox::ensure()) {
    TVKLogger::error("[TVKCapturePerformanceService] no folder for reports: nothing drained");
    return;
  }

  // Dump types nobody drains would pile up: old files go, whatever type.
  const size_t cleaned = plat::crash::CrashReporter::DeleteFilesOlderThan(crashBlockDirectory(), kTVKCrashBlockMaxFileAge);
  if (cleaned > 0) TVKLogger::info("[TVKCapturePerformanceService] deleted %zu old dump files", cleaned);
  // Links, FIFOs and the like are no reports: no writer makes them.
  std::vector<std::string> folders = {reporter.store_folder(), *TVKPerformanceReportInbox::reportsFolder()};
  for (uint64_t type : TVKPerformanceReportInbox::kDumpTypes) {
    folders.push_back(*TVKPerformanceReportInbox::dumpFolder(type));
    folders.push_back(directoryOfUserDumpWithType(type));
  }
  size_t odd = 0;
  for (const std::string& folder : folders) odd += RemoveOddEntries(folder);
  if (odd > 0) TVKLogger::warn("[TVKCapturePerformanceService] deleted %zu entries that are no files", odd);

  // Crash reports first: a flood of stall dumps never holds them up.
  const std::string reports = *TVKPerformanceReportInbox::reportsFolder();
  std::vector<std::string> ids;
  for (const std::string& id : reporter.ReportIdsInFolder(reports)) {
    if (crashIds && std::find(crashIds->begin(), crashIds->end(), id) == crashIds->end()) continue;
    if (!IsInFlight(reporter.ReportPathInFolder(reports, id))) ids.push_back(id);
  }
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    uint64_t x = 0, y = 0;
    const bool hx = plat::crash::ParseReportId(a, &x), hy = plat::crash::ParseReportId(b, &y);
    return hx && hy ? x < y : hx && !hy;
  });
  if (ids.size() > kTVKDrainMaxCrashReports) {
    const size_t beyond = ids.size() - kTVKDrainMaxCrashReports;
    for (size_t i = 0; i < beyond; ++i) RemoveFile(reporter.ReportPathInFolder(reports, ids[i]));
    ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(beyond));
    TVKLogger::warn("[TVKCapturePerformanceService] deleted the %zu oldest crash reports beyond the %zu of a start",
                    beyond, kTVKDrainMaxCrashReports);
  }
  for (const std::string& id : ids) {
    const std::string path = reporter.ReportPathInFolder(reports, id);
    std::optional<plat::Value> report = plat::crash::CrashReporter::ReadReportAt(path);
    if (!report) {
      TVKLogger::warn("[TVKCapturePerformanceService] crash report %s cannot be read, deleted", id.c_str());
      RemoveFile(path);
      continue;
    }
    Deliver(*report, kTVKEventTypeException, path);
  }

  // Stall dumps: the newest within the count and byte bounds of a start,
  // one at a time; older ones beyond them go.
  struct Dump {
    std::string path;
    uint64_t bytes;
  };
  std::vector<Dump> dumps;
  for (uint64_t type : TVKPerformanceReportInbox::kDumpTypes) {
    const std::string suffix = "-" + std::to_string(type);
    const std::string folder = *TVKPerformanceReportInbox::dumpFolder(type);
    for (const auto& id : reporter.ReportIdsInFolder(folder)) {
      if (!EndsWith(id, suffix)) continue;
      const std::string path = reporter.ReportPathInFolder(folder, id);
      if (!IsInFlight(path)) dumps.push_back({path, FileSize(path)});
    }
  }
  // Oldest first within each type; the bounds keep the newest of all.
  size_t kept_count = 0;
  uint64_t kept_bytes = 0;
  std::vector<bool> keep(dumps.size(), false);
  for (size_t i = dumps.size(); i-- > 0;) {
    if (kept_count < kTVKDrainMaxDumps && kept_bytes + dumps[i].bytes <= kTVKDrainMaxDumpBytes) {
      keep[i] = true;
      ++kept_count;
      kept_bytes += dumps[i].bytes;
    }
  }
  if (kept_count < dumps.size()) {
    for (size_t i = 0; i < dumps.size(); ++i)
      if (!keep[i]) RemoveFile(dumps[i].path);
    TVKLogger::warn("[TVKCapturePerformanceService] deleted %zu stall dumps beyond the %zu (%llu bytes) of a start",
                    dumps.size() - kept_count, kTVKDrainMaxDumps,
                    static_cast<unsigned long long>(kTVKDrainMaxDumpBytes));
  }
  for (size_t i = 0; i < dumps.size(); ++i) {
    if (!keep[i]) continue;
    std::optional<plat::Value> dump = plat::crash::CrashReporter::ReadReportAt(dumps[i].path);
    if (!dump) {
      TVKLogger::warn("[TVKCapturePerformanceService] stall dump %s cannot be read, deleted", dumps[i].path.c_str());
      RemoveFile(dumps[i].path);
      continue;
    }
    Deliver(*dump, kTVKEventTypeLongTask, dumps[i].path);
  }
}

void TVKCapturePerformanceService::Deliver(const plat::Value& report, const std::string& type, const std::string& path) {
  auto* pipeline = static_cast<TVKCapturePerformancePipeline*>(this->pipeline().get());
  VynDeliveryWatch& watch = VynDeliveryWatch::shared();
  SetInFlight(path, true);
  std::string event_id;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const bool recorded = pipeline->recordReport(report, type, [&](const std::string& id) {
    event_id = id;
    // The file stays until the collector has the event.
    watch.watch(id, [path, answered](VynDeliveryWatch::Outcome outcome) {
      answered->store(true);
      if (outcome == VynDeliveryWatch::Outcome::kAccepted) {
        RemoveFile(path);
      } else {
        TVKLogger::warn("[TVKCapturePerformanceService] the event of %s was not delivered; kept for the next start",
                        path.c_str());
      }
      SetInFlight(path, false);
    });
  });
  // On its way, or refused already (kept, and said so).
  if (recorded && !event_id.empty() && (watch.handedOver(event_id) || answered->load())) return;
  // No event (dropped with a line), or one that is not uploaded (not
  // sampled, the agent stopped): nothing will ever take it.
  if (!event_id.empty()) watch.forget(event_id);
  RemoveFile(path);
  SetInFlight(path, false);
}

std::shared_ptr<TVKCaptureBase> TVKCaptureCrashService::captureService(std::shared_ptr<TVKOptions> options,
                                                                       std::shared_ptr<TVKTelemetry> otel) {
  return std::make_shared<TVKCaptureCrashService>(std::move(options), std::move(otel));
}

void TVKCaptureCrashService::onInstall(const std::shared_ptr<const TVKModuleConfig>& module) {
  TVKCapturePerformanceService::onInstall(module);
  WatchNetworkModel();
  plat::crash::CrashReporter::Shared().SetReportCallback(&tvk_crash_report_on_crash);
}

void TVKCaptureCrashService::reportCustomException(const TVKOptionalString& name, const TVKOptionalString& cause,
                                                   const TVKOptionalString& error_dump,
                                                   const TVKOptionalString& language) {
  if (!error_dump || error_dump->empty()) return;
  (void)TVKPerformanceReportInbox::ensure();  // the report is the agent's own; without a folder it stays in the store
  plat::Value dictionary = plat::Value::MakeObject({{kTVKCustomErrorDumpKey, plat::Value(*error_dump)}});
  const TVKOptionalString json = NSDictionaryTVK::toJSONString(dictionary);
  if (!json) {
    TVKLogger::error("[TVKCaptureCrashService] <reportCustomException> errorDump to json string error");
    return;
  }
  if (!plat::crash::CrashReporter::Shared().ReportUserException(name.value_or(""), cause.value_or(""), *json,
                                                                 language)) {
    TVKLogger::error("[TVKCaptureCrashService] <reportCustomException> the report could not be written");
  }
}

std::shared_ptr<TVKCaptureBase> TVKCaptureLongTaskService::captureService(std::shared_ptr<TVKOptions> options,
                                                                          std::shared_ptr<TVKTelemetry> otel) {
  return std::make_shared<TVKCaptureLongTaskService>(std::move(options), std::move(otel));
}
