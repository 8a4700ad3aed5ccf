// TVKZarnCrashBlockMonitorPlugin runs the crash-block monitor for a host:
// start() creates and configures the monitor (crash reporter and
// main-thread lag monitor) and the plugin turns what they leave on disk into
// issues for the host to upload: the pending crash report as one issue, and
// the stored lag dumps as issues of up to three dumps each. It keeps which
// report IDs are being uploaded, deletes the stored data of every report
// whose upload the host confirms, and chains the next report or batch after
// each confirmed one. Its tag is "VexilCrashBlock".
//
// Report strategies (the configuration's reportStrategy): 0 automatic (the
// report delegate decides), 1 report everything, anything else: the host
// calls the report operations itself.
//
// Every reporting step, every change of the uploading marks and of the
// batch state and every upload confirmation runs on the plugin's serial
// queue "vexil.crashblock"; the 2 s and 3 s delays and every reportIssue()
// run on the main queue, so the listener receives issues on the main thread.
// The report delegate is asked on the report queue.
//
// Report IDs that come back in an upload result are used for deletion only
// when they name a file inside the plugin's own dump folders (no "/", no
// ".."); crash reports are deleted by their number in the crash store.
//
// Thread safety: the configuration is set before start(); every other
// method may be called from any thread: the marks, the batch state, the
// monitor and the delegate are kept under a lock of the plugin's own. The
// object must be owned by a std::shared_ptr (queued work holds it weakly and
// is dropped once the plugin is gone).
//
// The configuration is a TVKZarnCrashBlockMonitorConfig
// (TVKZarnCrashBlockMonitorConfig.h) set through setPluginConfig() before
// start(); without one, start() uses the default configuration (crashes
// caught, lag monitor on with its default settings, report everything).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/dispatch_queue.h"
#include "tarvo/export.h"
#include "tarvo/zarn/TVKZarnCrashBlockMonitor.h"
#include "tarvo/zarn/TVKZarnCrashBlockMonitorConfig.h"
#include "tarvo/zarn/TVKZarnDumpReportTaskData.h"
#include "tarvo/zarn/TVKZarnIssue.h"
#include "tarvo/zarn/TVKZarnPlugin.h"
#include "tarvo/zarn/TVKZarnReportStrategyDelegate.h"


class TARVO_EXPORT TVKZarnCrashBlockMonitorPlugin : public TVKZarnPlugin {
 public:
  static constexpr const char* kTag = "VexilCrashBlock";

  // Empty uploading lists, the queue "vexil.crashblock", batch state 0,
  // current upload type 2000, current upload date "".
  TVKZarnCrashBlockMonitorPlugin();
  ~TVKZarnCrashBlockMonitorPlugin() override;

  // The first call creates the monitor from the configuration (the default
  // one when none is set), installs the crash reporter, enables the lag
  // monitor when configured, tells the listener, then schedules the crash
  // report (2 s) and the clean-up of old files (10 s). Later calls answer
  // false and do nothing.
  bool start() override;
  // The host's upload result; handled on the report queue.
  void reportIssueCompleteWithIssue(const std::shared_ptr<TVKZarnIssue>& issue, bool success) override;
  std::optional<std::string> getTag() const override;

  // The configuration when it is a crash-block one, else null.
  std::shared_ptr<TVKZarnCrashBlockMonitorConfig> crashBlockConfig() const;
  std::shared_ptr<TVKZarnReportStrategyDelegate> reportDelegate() const;
  void setReportDelegate(const std::weak_ptr<TVKZarnReportStrategyDelegate>& delegate);
  // Null until the first start().
  std::shared_ptr<TVKZarnCrashBlockMonitor> cbMonitor() const;

  // Forwarded to the monitor; before the first start() they do nothing and
  // answer false / nullopt.
  void resetAppFullVersion(const std::string& version, const std::string& shortVersion);
  void handleBackgroundLaunch();
  void handleSuspend();
  void startBlockMonitor();  // main thread
  void stopBlockMonitor();   // main thread
  void startTrackCPU();
  void stopTrackCPU();
  bool isBackgroundCPUTooSmall();
  bool setRunloopThreshold(uint32_t threshold);
  bool lowerRunloopThreshold();
  bool recoverRunloopThreshold();
  void setShouldSuspendAllThreads(bool suspend);
  std::optional<std::string> generateLiveReportWithDumpType(uint64_t dumpType, const std::string& reason,
                                                            bool selfDefinedPath);

  // The dump store's answers.
  static bool hasCrashReport();
  static bool haveLagFiles();
  static bool haveLagFilesOnDate(const std::string& date);
  static bool haveLagFilesOnType(uint64_t dumpType);
  static bool haveLagFilesOnDate(const std::string& date, uint64_t dumpType);

  // 3 s later (main queue): strategy 0 autoReportLag(), 1 reportAllLagFile().
  void notifyAppEnterForeground();
  // 2 s later (main queue): strategy 0 autoReportCrash(), 1 reportCrash().
  void delayReportCrash();
  // 10 s later (report queue): deletes files below the crash-block folder
  // untouched for 864000 s.
  void autoClean();
  void autoReportCrash();
  void reportCrash();
  void autoReportLag();
  void reportAllLagFile();
  void reportAllLagFileOnDate(const std::string& date);
  void reportOneTypeLag(uint64_t dumpType, const std::string& date);
  void reportTodayOneTypeLag();
  void reportTodayOneTypeLagLimit(const std::vector<std::string>& reportIDs);
  void reportTodayOneTypeLagWithlimitUploadConfig(const std::optional<std::string>& limitType, uint64_t limitCount,
                                                  const std::vector<std::string>& limitReportIDs);

  // The issues of a task, marking every ID it hands out: one per ID with
  // quick upload, else groups of up to three. IDs already marked are left
  // out. Runs on the caller's thread.
  std::vector<std::shared_ptr<TVKZarnIssue>> getVexilIssueFromReportTaskData(const TVKZarnDumpReportTaskData& task,
                                                                            int32_t reportType, bool quickUpload);

  bool isLagUploading(const std::string& reportID) const;
  bool isCrashUploading(const std::string& reportID) const;
  void addLagToUploadingArray(const std::string& reportID);
  void addCrashToUploadingArray(const std::string& reportID);
  void removeLagFromUploadingArray(const std::string& reportID);
  void removeCrashFromUploadingArray(const std::string& reportID);

  std::vector<std::string> uploadingLagFileIDArray() const;
  std::vector<std::string> uploadingCrashFileIDArray() const;
  const std::shared_ptr<tarvo::plat::DispatchQueue>& pluginReportQueue() const;
  // Batch state: 0 none, 1 all types of a date, 2 one type of a date, 3
  // today's most important type.
  uint64_t dumpUploadType() const;
  void setDumpUploadType(uint64_t type);
  uint64_t currentUploadType() const;
  void setCurrentUploadType(uint64_t type);
  std::string currentUploadDate() const;
  void setCurrentUploadDate(const std::string& date);

 private:
  struct TARVO_HIDDEN State;

  // The steps themselves, run on the report queue.
  void AutoReportCrashNow();
  void ReportCrashNow();
  void AutoReportLagNow();
  void ReportLagBatchNow(bool all_types, uint64_t dump_type, const std::string& date);
  void ReportTodayOneTypeNow(const std::optional<std::string>& limit_type, uint64_t limit_count,
                             const std::vector<std::string>& limit_ids);
  void CompleteNow(const std::shared_ptr<TVKZarnIssue>& issue, bool success);
  // Runs `step` on the report queue while this plugin lives.
  void OnReportQueue(std::function<void(TVKZarnCrashBlockMonitorPlugin&)> step);
  void PostIssues(const std::vector<std::shared_ptr<TVKZarnIssue>>& issues);
  uint64_t ReportStrategy() const;

  const std::unique_ptr<State> state_;
};
