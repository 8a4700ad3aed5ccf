#include "monitor/crash/TVKCapturePerformanceService.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "Platform/crash/signal_safe_json.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "core/device/TVKNetworkHelper.h"
#include "core/event/TVKClock.h"
#include "core/event/TVKCrashContext.h"
#include "core/event/TVKEventKeys.h"
#include "core/options/TVKOptions.h"
#include "core/utils/NSDictionary+TVK.h"
#include "core/utils/NSString+TVK.h"
#include "core/utils/TVKDispatchQueue.h"
#include "core/utils/TVKFileSystem.h"
#include "core/utils/TVKLock.h"
#include "core/utils/TVKLogger.h"
#include "monitor/crash/TVKCapturePerformancePipeline.h"
#include "monitor/crashblock/TVKZarnCrashBlockMonitor.h"
#include "monitor/shared/TVKZarnDumpInterface.h"

namespace {

constexpr uint64_t kLagDumpTypes[] = {2001, 2014};

// Made when the library is loaded, never released.
TVKLock& sHandleReportLock = *new TVKLock();

std::atomic<bool> g_monitor_created{false};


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
  bool expected = false;
  if (g_monitor_created.compare_exchange_strong(expected, true)) {
    // The monitor is not kept: the reporter and the lag monitor stay
    // installed for the life of the process.
    auto monitor = std::make_shared<TVKZarnCrashBlockMonitor>();
    monitor->bmConfiguration = TVKZarnBlockMonitorConfiguration::defaultConfig();
    (void)monitor->installCrashReporter(true);  // a failure is logged; the lag monitor runs all the same
    monitor->enableBlockMonitor();
  }
  // The store as it is at install holds only earlier runs' reports.
  std::vector<std::string> store_ids = plat::crash::CrashReporter::Shared().ReportIds();
  std::weak_ptr<TVKCaptureBase> weak = shared_from_this();
  options()->dispatchQueue()->dispatchAsyncWithBlock([weak, store_ids = std::move(store_ids)] {
    auto self = std::static_pointer_cast<TVKCapturePerformanceService>(weak.lock());
    if (!self) return;
    sHandleReportLock.withLock([&] { self->handleCrashReporterReports(store_ids); });
  });
}

void TVKCapturePerformanceService::handleCrashReporterReports() {
  handleCrashReporterReports(plat::crash::CrashReporter::Shared().ReportIds());
}

void TVKCapturePerformanceService::handleCrashReporterReports(const std::vector<std::string>& storeIds) {
  auto* pipeline = static_cast<TVKCapturePerformancePipeline*>(this->pipeline().get());
  auto& reporter = plat::crash::CrashReporter::Shared();
  // The agent's folders are named by its service id; without one (the agent
  // not started) there is no Capture folder.
  const TVKOptionalString service_id = options() ? options()->serviceId() : std::nullopt;
  const auto capture_folder = service_id ? TVKFileSystem::captureDirectoryURL(*service_id) : std::nullopt;
  TVKLogger::verbose("[TVKCapturePerformanceService] capture directory: %s", capture_folder.value_or("").c_str());

  // Dump types nobody drains would pile up: old files go, whatever type.
  const size_t cleaned = plat::crash::CrashReporter::DeleteFilesOlderThan(crashBlockDirectory(), kTVKCrashBlockMaxFileAge);
  if (cleaned > 0) TVKLogger::info("[TVKCapturePerformanceService] deleted %zu old dump files", cleaned);

  // Lag dumps.
  struct Taken {
    std::string reportId;
    uint64_t type;
  };
  std::vector<Taken> taken;
  std::vector<plat::Value> lag_reports;
  for (uint64_t type : kLagDumpTypes) {
    const std::string suffix = "-" + std::to_string(type);
    const std::string folder = directoryOfUserDumpWithType(type);
    for (const auto& id : reporter.ReportIdsInFolder(folder)) {
      if (id.empty()) {
        TVKLogger::warn("[TVKCapturePerformanceService] report id is nil, skip");
        continue;
      }
      if (!EndsWith(id, suffix)) continue;
      taken.push_back({id, type});  // deleted even when it cannot be read
      // The lag monitor's own reader (its size cap; an unreadable dump is
      // logged and deleted there).
      const std::optional<std::string> data =
          TVKZarnCrashBlockFileHandler::getLagDataWithReportID(id, static_cast<uint32_t>(type));
      if (!data) continue;
      plat::Value dict = NSStringTVK::toDictionary(*data);
      if (dict.is_object() && !dict.empty()) lag_reports.push_back(std::move(dict));
    }
  }
  pipeline->handleReports(lag_reports, kTVKEventTypeLongTask,
                          [&](const std::vector<plat::Value>&, bool completed, const TVKOptionalString& error) {
                            for (const auto& t : taken)
                              (void)reporter.DeleteReportInFolder(directoryOfUserDumpWithType(t.type), t.reportId);
                            TVKLogger::verbose("[TVKCapturePerformanceService] long task reports handled: %d, error: %s",
                                               completed ? 1 : 0, error.value_or("(null)").c_str());
                          });

  // Crash reports of the store.
  // Only those still there: another drain may have taken some already.
  std::vector<std::string> ids;
  for (const auto& id : reporter.ReportIds())
    if (std::find(storeIds.begin(), storeIds.end(), id) != storeIds.end()) ids.push_back(id);
  if (ids.empty()) return;
  std::vector<plat::Value> reports;
  for (const auto& id : ids) {
    uint64_t number = 0;
    if (!plat::crash::ParseReportId(id, &number)) continue;  // neither read nor deleted
    if (auto report = reporter.ReadReport(number)) reports.push_back(std::move(*report));
  }
  pipeline->handleReports(reports, kTVKEventTypeException,
                          [&](const std::vector<plat::Value>&, bool completed, const TVKOptionalString& error) {
                            for (const auto& id : ids) {
                              uint64_t number = 0;
                              if (plat::crash::ParseReportId(id, &number)) (void)reporter.DeleteReport(number);
                            }
                            TVKLogger::verbose("[TVKCapturePerformanceService] crash reports handled: %d, error: %s",
                                               completed ? 1 : 0, error.value_or("(null)").c_str());
                          });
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
