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
// Files: lag dumps live in one folder per dump type below the "CrashBlock"
// folder; each drain also deletes files there older than
// kTVKCrashBlockMaxFileAge seconds, so dump types that nobody drains cannot
// pile up.
//
// Thread safety: install and uninstall run on any thread (the capture
// framework's rules); drains run on the work queue under the drain lock;
// the report callback runs on whatever thread writes a report, a crash
// handler included, and reads only TVKCrashContext's lock-free copy there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "capture/base/TVKCaptureBase.h"
#include "core/utils/TVKTypes.h"

inline constexpr const char kTVKCaptureCrashName[] = "crash";
inline constexpr const char kTVKCaptureLongTaskName[] = "CaptureLongTask";
inline constexpr double kTVKCrashBlockMaxFileAge = 864000;

class TVKLock;

class TVKCapturePerformanceService : public TVKCaptureBase {
 public:
  void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) override;
  void onUninstall(const std::shared_ptr<const TVKModuleConfig>&) override {}

  // The drain: lag dumps of types 2001 and 2014 into "longTask" events,
  // then the crash reporter's store into "exception" events; everything
  // handed to the pipeline is deleted afterwards. The first form drains the
  // store as it is now; the second only the store reports `storeIds` (the
  // installation's drain runs later on the work queue and passes the
  // reports of earlier runs it listed at install, so a report this run
  // writes meanwhile, a crash's included, is left for the next run).
  void handleCrashReporterReports();
  void handleCrashReporterReports(const std::vector<std::string>& storeIds);

  // The lag dumps' folders.
  static std::string crashBlockDirectory();
  static std::string directoryOfUserDumpWithType(uint64_t type);
  // The drain lock (sHandleReportLock).
  static TVKLock& handleReportLock();

 protected:
  TVKCapturePerformanceService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);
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
