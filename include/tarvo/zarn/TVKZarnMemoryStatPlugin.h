// TVKZarnMemoryStatPlugin ("MemoryStat") is the host's face of the
// allocation logger. start() opens this launch's record (a folder of
// allocation databases) and switches the logger on; stop() switches it off
// and deletes the record again. A record therefore survives only a run that
// ended without stop(). When the previous run was killed in the foreground
// without a blocked main thread (reboot type 9), the plugin turns that
// run's record into a summary report and hands it to the plugin listener
// as an issue (tag "MemoryStat", identifier the record's launch time), two
// seconds after it was made, unless the configuration's reportStrategy is 1.
//
// Only the two newest records of the running application build are kept;
// records of another build are dropped when the plugin is made.
//
// The logger runs once per process: start() after a stop() fails. On Linux
// it needs the allocator hook library preloaded (libtarvo_alloc_hook.so);
// without it start() fails with the logger's error code, which also reaches
// the delegate.
//
// Thread safety: set up, start and stop on the main thread; the record
// calls may be made from any thread. The automatic report reads on the
// plugin's queue "vexil.memorystat" and reports on the main queue; a live
// report's callback runs on the logger's thread "Memory Dumping".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/export.h"
#include "tarvo/value.h"
#include "tarvo/zarn/TVKZarnMemoryRecordInfo.h"
#include "tarvo/zarn/TVKZarnMemoryStatConfig.h"
#include "tarvo/zarn/TVKZarnMemoryStatPluginDelegate.h"
#include "tarvo/zarn/TVKZarnPlugin.h"

class TARVO_EXPORT TVKZarnMemoryStatPlugin : public TVKZarnPlugin {
 public:
  using Record = std::shared_ptr<TVKZarnMemoryRecordInfo>;
  using ReportCallback = std::function<void(const std::vector<uint8_t>& report)>;

  // Loads and prunes the record list, finds the previous run's record and
  // schedules its automatic report (which needs the plugin to be owned by a
  // std::shared_ptr when it runs).
  TVKZarnMemoryStatPlugin();
  ~TVKZarnMemoryStatPlugin() override;

  static std::string tag();  // "MemoryStat"

  bool start() override;
  void stop() override;
  std::optional<std::string> getTag() const override;
  // Logs the outcome; deletes nothing.
  void reportIssueCompleteWithIssue(const std::shared_ptr<TVKZarnIssue>& issue, bool success) override;

  std::shared_ptr<TVKZarnMemoryStatPluginDelegate> delegate() const;
  void setDelegate(const std::weak_ptr<TVKZarnMemoryStatPluginDelegate>& delegate);

  // Asks the running logger for a report of the live allocations; the
  // callback receives it once, on the logger's dumping thread. Nothing (a
  // log line) while the logger is not running or a dump is pending.
  void memoryDumpAndGenerateReportData(const std::string& scene, const tarvo::plat::Value& customInfo,
                                       ReportCallback callback);
  // Reports `record` now, on the calling thread; the issue reported, or
  // null when there is no record or its folder cannot be read.
  std::shared_ptr<TVKZarnIssue> uploadReport(const Record& record, const tarvo::plat::Value& customInfo);

  // Earlier runs' records, newest first (never this run's).
  std::vector<Record> recordList() const;
  // The previous run's record, when it left one.
  Record recordOfLastRun() const;
  Record recordByLaunchTime(uint64_t launchTime) const;
  void deleteRecord(const Record& record);
  void deleteAllRecords();

  // Bytes in use in the logger's private allocator.
  size_t pluginMemoryUsed() const;
  // Drops this run's record (list and folder); the logger keeps running.
  void setCurrentRecordInvalid();
  // Hands a logger error to the delegate.
  void reportError(int code);

  struct TARVO_HIDDEN State;

 private:
  std::shared_ptr<State> state_;
};
