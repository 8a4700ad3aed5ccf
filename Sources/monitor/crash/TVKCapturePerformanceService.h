// The capture services through which the agent reaches crash and stall
// monitoring:
//  * TVKCaptureCrashService ("crash"): drains stored crash reports and lag
//    dumps into "exception" and "longTask" events, stamps every report the
//    crash reporter writes with the context of the moment, and reports
//    custom exceptions;
//  * TVKCaptureLongTaskService ("CaptureLongTask", type "lagstuck"): the
//    same drain, without the stamp.
// Installing either one for the first time in the process installs the
// crash reporter and starts the lag monitor (TVKZarnCrashBlockMonitor).
// Every installation drains once, on the agent's work queue, under one
// process-wide drain lock.
//
// Files: the drain works on the agent's own names for crash reports and
// stall dumps (TVKPerformanceReportInbox, which also says who owns what).
// It takes crash reports first, then the stall dumps of types 2001 and
// 2014, each read in bounded memory and turned into its event one at a
// time. A start takes at most kTVKDrainMaxCrashReports crash reports and
// kTVKDrainMaxDumps dumps of kTVKDrainMaxDumpBytes bytes together (the
// newest); older ones beyond those bounds are deleted with a log line. A
// report or dump stays on disk until the collector has accepted its event;
// one that makes no event, or one whose event is not uploaded (not sampled,
// the agent stopped), is deleted at once, an unreadable one with a log
// line. Each drain also deletes files of the lag monitor's "CrashBlock"
// folder older than kTVKCrashBlockMaxFileAge seconds, so dump types that
// nobody drains cannot pile up, and entries that are no files (links,
// FIFOs) in the folders of reports.
//
// Thread safety: install and uninstall run on any thread (the capture
// framework's rules); drains run on the work queue under the drain lock;
// the report callback runs on whatever thread writes a report, a crash
// handler included, and reads only TVKCrashContext's lock-free copy there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "capture/base/TVKCaptureBase.h"
#include "core/utils/TVKTypes.h"

inline constexpr const char kTVKCaptureCrashName[] = "crash";
inline constexpr const char kTVKCaptureLongTaskName[] = "CaptureLongTask";
inline constexpr double kTVKCrashBlockMaxFileAge = 864000;
inline constexpr size_t kTVKDrainMaxCrashReports = 16;
inline constexpr size_t kTVKDrainMaxDumps = 32;
inline constexpr uint64_t kTVKDrainMaxDumpBytes = 8u << 20;

class TVKLock;

class TVKCapturePerformanceService : public TVKCaptureBase {
 public:
  void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) override;
  void onUninstall(const std::shared_ptr<const TVKModuleConfig>&) override {}

  // The drain (see Files above). The first form drains the crash reports
  // as they are now; the second only the crash reports `crashIds` (the
  // installation's drain runs later on the work queue and passes the
  // reports of earlier runs it listed at install, so a report this run
  // writes meanwhile, a crash's included, is left for the next run).
  void handleCrashReporterReports();
  void handleCrashReporterReports(const std::vector<std::string>& crashIds);

  // The lag dumps' folders.
  static std::string crashBlockDirectory();
  static std::string directoryOfUserDumpWithType(uint64_t type);
  // The drain lock (sHandleReportLock).
  static TVKLock& handleReportLock();

 protected:
  TVKCapturePerformanceService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);

 private:
  void handleCrashReporterReports(const std::optional<std::vector<std::string>>& crashIds);
  // Records the event of the report at `path`; the file goes once the
  // collector has the event, or at once when there is none to wait for.
  void Deliver(const plat::Value& report, const std::string& type, const std::string& path);
};

class TVKCaptureCrashService : public TVKCapturePerformanceService {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  TVKCaptureCrashService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel)
      : TVKCapturePerformanceService(std::move(options), std::move(otel)) {}

  std::string captureName() const override { return kTVKCaptureCrashName; }
  TVKOptionalString captureType() const override { return "crash"; }
  void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) override;

  // Writes a user-reported exception at once (recorded at the next drain).
  // Nothing happens unless `error_dump` is a non-empty string.
  static void reportCustomException(const TVKOptionalString& name, const TVKOptionalString& cause,
                                    const TVKOptionalString& error_dump, const TVKOptionalString& language);
};

class TVKCaptureLongTaskService : public TVKCapturePerformanceService {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  TVKCaptureLongTaskService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel)
      : TVKCapturePerformanceService(std::move(options), std::move(otel)) {}

  std::string captureName() const override { return kTVKCaptureLongTaskName; }
  TVKOptionalString captureType() const override { return "lagstuck"; }
};

// The report callback: adds the stamp's string entries to the "user"
// object of every report the crash reporter writes.
extern "C" void tvk_crash_report_on_crash(const plat::crash::ReportWriter* writer);
