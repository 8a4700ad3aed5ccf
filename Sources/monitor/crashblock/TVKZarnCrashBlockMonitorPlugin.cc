/*
 * Runs the crash-block plugin. start() builds one crash-block monitor from the plugin config, has
 * the crash reporter keep its originals for the plugin, and schedules a delayed crash report and a
 * delayed cache cleanup. Crash reports and lag dumps become issues posted on the main queue; the
 * steps that choose and track them run on a serial report queue. One State object, guarded by a
 * single mutex, holds the monitor, the report delegate, the IDs out for upload and the kind of lag
 * batch in progress. An ID stays marked as uploading from the moment its issue is made until
 * CompleteNow() receives the result, which keeps a report from being sent twice. A lag batch in
 * progress blocks any new lag batch until its last ID comes back.
 */
#include "tarvo/zarn/TVKZarnCrashBlockMonitorPlugin.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/crash/crash_reporter.h"
#include "Platform/foundation/mutex.h"
#include "Platform/system/file.h"
#include "monitor/crashblock/TVKZarnCrashBlockMonitor.h"
#include "monitor/shared/TVKZarnAdapter.h"
#include "monitor/shared/TVKZarnDumpInterface.h"
#include "monitor/shared/TVKZarnDumpReportDataProvider.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"

namespace {

constexpr uint64_t kStrategyAutomatic = TVKZarnCrashBlockMonitorConfig::kReportStrategyAutomatic;
constexpr uint64_t kStrategyReportAll = TVKZarnCrashBlockMonitorConfig::kReportStrategyReportAll;
// Batch kinds kept in dump_upload_type. After a successful completion, only all-types and one-type
// batches start the next batch of the same kind.
constexpr uint64_t kBatchNone = 0;
constexpr uint64_t kBatchAllTypes = 1;
constexpr uint64_t kBatchOneType = 2;
constexpr uint64_t kBatchTodayOneType = 3;
// Serves as current_upload_type until a one-type batch sets it, and as the delete folder for
// unknown dump types.
constexpr uint64_t kDefaultUploadType = 2000;
// Per-task cap on IDs in a full batch: a task with 25 IDs is cut to its first 20.
constexpr size_t kMaxIDsPerTaskAndBatch = 20;
// IDs grouped into one issue in a full batch: 20 IDs make at most 7 issues, six of 3 and one of 2.
constexpr size_t kIDsPerIssue = 3;
constexpr double kCrashReportDelaySeconds = 2;
constexpr double kForegroundLagDelaySeconds = 3;
constexpr double kAutoCleanDelaySeconds = 10;
constexpr double kAutoCleanTimeoutSeconds = 864000;  // 10 days
// Exclusion lists handed as text to the data provider; the limited list adds 2002.
const char kDefaultExclusion[] = "2005,2014";
const char kLimitExclusion[] = "2002,2005,2014";
// A today batch keeps at most 3 IDs.
constexpr uint64_t kTodayLimitCount = 3;

// The dump types a confirmation deletes under their own folder; any other
// number is deleted as 2000.
bool IsKnownDumpType(int64_t type) {
  switch (type) {
    case 2001: case 2002: case 2003: case 2005: case 2007: case 2009: case 2010: case 2011: case 2013: case 2014:
    case 10000:
      return true;
    default:
      return false;
  }
}

// Copies the characters byte for byte, with no change of encoding.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string TasksText(const std::vector<TVKZarnDumpReportTaskData>& tasks) {
  std::string text = "(";
  // Two tasks give "(", each description on its own indented line separated by a comma, then ")";
  // no tasks give "(\n)".
  for (size_t i = 0; i < tasks.size(); ++i) text += (i == 0 ? "\n    " : ",\n    ") + tasks[i].description();
  return text + "\n)";
}

std::string IDsText(const std::vector<std::string>& ids) {
  std::string text = "(";
  // For example, {"a", "b"} gives "(a, b)" and an empty list gives "()".
  for (size_t i = 0; i < ids.size(); ++i) text += (i == 0 ? "" : ", ") + ids[i];
  return text + ")";
}

void RemoveAll(std::vector<std::string>& list, const std::string& id) {
  // Erases every copy of id, not only the first.
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

bool Contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// One heap object per plugin; everything except the queue is read and written under mu.
struct TVKZarnCrashBlockMonitorPlugin::State {
  // Constant after construction.
  std::shared_ptr<plat::DispatchQueue> report_queue;

  mutable plat::Mutex mu;
  std::shared_ptr<TVKZarnCrashBlockMonitor> cb_monitor GUARDED_BY(mu);
  std::weak_ptr<TVKZarnReportStrategyDelegate> report_delegate GUARDED_BY(mu);
  // IDs whose issues are out and not yet completed. An ID is added when its issue is made and
  // removed when its completion arrives or its dump proves unreadable.
  std::vector<std::string> uploading_lag GUARDED_BY(mu);
  std::vector<std::string> uploading_crash GUARDED_BY(mu);
  // kBatchNone lets a new lag batch start; any other value makes both batch builders return at
  // once.
  uint64_t dump_upload_type GUARDED_BY(mu) = kBatchNone;
  // Type and date of the last batch, reused to start the next batch after a successful completion.
  uint64_t current_upload_type GUARDED_BY(mu) = kDefaultUploadType;
  std::string current_upload_date GUARDED_BY(mu);
};

TVKZarnCrashBlockMonitorPlugin::TVKZarnCrashBlockMonitorPlugin() : state_(std::make_unique<State>()) {
  // A serial queue, so report steps never run at the same time as each other.
  state_->report_queue = plat::CreateSerialQueue("vexil.crashblock");
}

TVKZarnCrashBlockMonitorPlugin::~TVKZarnCrashBlockMonitorPlugin() = default;

TVKZarnCrashBlockMonitorConfig::TVKZarnCrashBlockMonitorConfig()
    : blockMonitorConfiguration(TVKZarnBlockMonitorConfiguration::defaultConfig()) {}

TVKZarnCrashBlockMonitorConfig::~TVKZarnCrashBlockMonitorConfig() = default;

std::shared_ptr<TVKZarnCrashBlockMonitorConfig> TVKZarnCrashBlockMonitorConfig::defaultConfiguration() {
  return std::make_shared<TVKZarnCrashBlockMonitorConfig>();
}

std::optional<std::string> TVKZarnCrashBlockMonitorPlugin::getTag() const { return std::string(kTag); }

std::shared_ptr<TVKZarnCrashBlockMonitorConfig> TVKZarnCrashBlockMonitorPlugin::crashBlockConfig() const {
  // nullptr when no config is set or the config is of another type; start() then installs the
  // default.
  return std::dynamic_pointer_cast<TVKZarnCrashBlockMonitorConfig>(pluginConfig());
}

std::shared_ptr<TVKZarnReportStrategyDelegate> TVKZarnCrashBlockMonitorPlugin::reportDelegate() const {
  plat::MutexLock lock(state_->mu);
  return state_->report_delegate.lock();
}

void TVKZarnCrashBlockMonitorPlugin::setReportDelegate(const std::weak_ptr<TVKZarnReportStrategyDelegate>& delegate) {
  plat::MutexLock lock(state_->mu);
  state_->report_delegate = delegate;
}

std::shared_ptr<TVKZarnCrashBlockMonitor> TVKZarnCrashBlockMonitorPlugin::cbMonitor() const {
  plat::MutexLock lock(state_->mu);
  return state_->cb_monitor;
}

// ---------------------------------------------------------------------------
// Start.

bool TVKZarnCrashBlockMonitorPlugin::start() {
  std::shared_ptr<TVKZarnCrashBlockMonitorConfig> config = crashBlockConfig();
  std::shared_ptr<TVKZarnCrashBlockMonitor> monitor;
  {
    plat::MutexLock lock(state_->mu);
    // Checked and set under the same lock, so two concurrent start() calls make only one monitor.
    if (state_->cb_monitor) return false;
    if (!config) {
      config = TVKZarnCrashBlockMonitorConfig::defaultConfiguration();
      // The default is stored as the plugin config, so later crashBlockConfig() calls see the same
      // object.
      setPluginConfig(config);
    }
    monitor = std::make_shared<TVKZarnCrashBlockMonitor>();
    state_->cb_monitor = monitor;  // a second start() answers false from here on
  }
  monitor->appVersion = config->appVersion;
  monitor->appShortVersion = config->appShortVersion;
  // Set before the lag monitor is enabled, so the delegate hears its first notice.
  monitor->setDelegate(config->blockMonitorDelegate);
  monitor->onHandleSignalCallBack = config->onHandleSignalCallBack;
  // The plugin reads the crash reporter's store and the lag monitor's dump
  // folders: their originals stay when the agent takes its own names.
  auto& reporter = plat::crash::CrashReporter::Shared();
  reporter.KeepOriginalsIn(reporter.store_folder());
  reporter.KeepOriginalsIn(TVKZarnCrashBlockFileHandler::diretoryOfUserDump());
  monitor->onAppendAdditionalInfoCallBack = config->onAppendAdditionalInfoCallBack;
  monitor->bmConfiguration = config->blockMonitorConfiguration;
  (void)monitor->installCrashReporter(config->enableCrash);  // the monitor logs a failed installation
  // If the block monitor is not enabled, the monitor's manager is never set and its lag control
  // methods stay no-ops.
  if (config->enableBlockMonitor) monitor->enableBlockMonitor();
  (void)TVKZarnPlugin::start();  // the base answers true
  // Both run after a delay on their queues, so start() returns before any report or cleanup work.
  delayReportCrash();
  autoClean();
  return true;
}

// ---------------------------------------------------------------------------
// Forwarding.

void TVKZarnCrashBlockMonitorPlugin::resetAppFullVersion(const std::string& version, const std::string& shortVersion) {
  // Each forwarder does nothing, or answers false or nullopt, until start() has made the monitor.
  if (auto m = cbMonitor()) m->resetAppFullVersion(version, shortVersion);
}
void TVKZarnCrashBlockMonitorPlugin::handleBackgroundLaunch() {
  if (auto m = cbMonitor()) m->handleBackgroundLaunch();
}
void TVKZarnCrashBlockMonitorPlugin::handleSuspend() {
  if (auto m = cbMonitor()) m->handleSuspend();
}
void TVKZarnCrashBlockMonitorPlugin::startBlockMonitor() {
  if (auto m = cbMonitor()) m->startBlockMonitor();
}
void TVKZarnCrashBlockMonitorPlugin::stopBlockMonitor() {
  if (auto m = cbMonitor()) m->stopBlockMonitor();
}
void TVKZarnCrashBlockMonitorPlugin::startTrackCPU() {
  if (auto m = cbMonitor()) m->startTrackCPU();
}
void TVKZarnCrashBlockMonitorPlugin::stopTrackCPU() {
  if (auto m = cbMonitor()) m->stopTrackCPU();
}
bool TVKZarnCrashBlockMonitorPlugin::isBackgroundCPUTooSmall() {
  auto m = cbMonitor();
  return m && m->isBackgroundCPUTooSmall();
}
bool TVKZarnCrashBlockMonitorPlugin::setRunloopThreshold(uint32_t threshold) {
  auto m = cbMonitor();
  return m && m->setRunloopThreshold(threshold);
}
bool TVKZarnCrashBlockMonitorPlugin::lowerRunloopThreshold() {
  auto m = cbMonitor();
  return m && m->lowerRunloopThreshold();
}
bool TVKZarnCrashBlockMonitorPlugin::recoverRunloopThreshold() {
  auto m = cbMonitor();
  return m && m->recoverRunloopThreshold();
}
void TVKZarnCrashBlockMonitorPlugin::setShouldSuspendAllThreads(bool suspend) {
  if (auto m = cbMonitor()) m->setShouldSuspendAllThreads(suspend);
}
std::optional<std::string> TVKZarnCrashBlockMonitorPlugin::generateLiveReportWithDumpType(uint64_t dumpType,
                                                                                        const std::string& reason,
                                                                                        bool selfDefinedPath) {
  auto m = cbMonitor();
  // Dump types beyond 32 bits are refused rather than truncated; 4294967296 would otherwise become
  // 0.
  if (!m || dumpType > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return m->generateLiveReportWithDumpType(static_cast<uint32_t>(dumpType), reason, selfDefinedPath);
}

bool TVKZarnCrashBlockMonitorPlugin::hasCrashReport() { return TVKZarnCrashBlockFileHandler::hasCrashReport(); }
bool TVKZarnCrashBlockMonitorPlugin::haveLagFiles() { return TVKZarnCrashBlockFileHandler::haveLagFiles(); }
bool TVKZarnCrashBlockMonitorPlugin::haveLagFilesOnDate(const std::string& date) {
  return TVKZarnCrashBlockFileHandler::haveLagFilesOnDate(date);
}
bool TVKZarnCrashBlockMonitorPlugin::haveLagFilesOnType(uint64_t dumpType) {
  // The same refusal: a type beyond uint32 answers false without asking the file handler.
  return dumpType <= std::numeric_limits<uint32_t>::max() &&
         TVKZarnCrashBlockFileHandler::haveLagFilesOnType(static_cast<uint32_t>(dumpType));
}
bool TVKZarnCrashBlockMonitorPlugin::haveLagFilesOnDate(const std::string& date, uint64_t dumpType) {
  return dumpType <= std::numeric_limits<uint32_t>::max() &&
         TVKZarnCrashBlockFileHandler::haveLagFilesOnDate(date, static_cast<uint32_t>(dumpType));
}

// ---------------------------------------------------------------------------
// Scheduling.

void TVKZarnCrashBlockMonitorPlugin::OnReportQueue(std::function<void(TVKZarnCrashBlockMonitorPlugin&)> step) {
  // Only a weak reference is captured, so a queued step does not keep the plugin alive; a plugin
  // destroyed before the step runs skips it.
  std::weak_ptr<TVKZarnPlugin> weak = weak_from_this();
  state_->report_queue->Async([weak, step = std::move(step)] {
    // static_pointer_cast is sound here because the weak pointer came from this plugin's own
    // weak_from_this().
    if (auto self = std::static_pointer_cast<TVKZarnCrashBlockMonitorPlugin>(weak.lock())) step(*self);
  });
}

void TVKZarnCrashBlockMonitorPlugin::PostIssues(const std::vector<std::shared_ptr<TVKZarnIssue>>& issues) {
  // Nothing is scheduled for an empty list.
  if (issues.empty()) return;
  std::weak_ptr<TVKZarnPlugin> weak = weak_from_this();
  // Issues are reported from the main queue, one reportIssue call each, in list order.
  plat::MainQueue()->Async([weak, issues] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& issue : issues) self->reportIssue(issue);
  });
}

uint64_t TVKZarnCrashBlockMonitorPlugin::ReportStrategy() const {
  auto config = crashBlockConfig();
  // Without a config, the strategy is that of a default-constructed config.
  return config ? config->reportStrategy : TVKZarnCrashBlockMonitorConfig().reportStrategy;
}

void TVKZarnCrashBlockMonitorPlugin::notifyAppEnterForeground() {
  std::weak_ptr<TVKZarnPlugin> weak = weak_from_this();
  // Lag reporting waits 3 seconds after entering the foreground; strategies other than automatic
  // and report-all do nothing.
  plat::MainQueue()->After(kForegroundLagDelaySeconds, [weak] {
    auto self = std::static_pointer_cast<TVKZarnCrashBlockMonitorPlugin>(weak.lock());
    if (!self) return;
    const uint64_t strategy = self->ReportStrategy();
    if (strategy == kStrategyAutomatic) {
      self->autoReportLag();
    } else if (strategy == kStrategyReportAll) {
      self->reportAllLagFile();
    }
  });
}

void TVKZarnCrashBlockMonitorPlugin::delayReportCrash() {
  std::weak_ptr<TVKZarnPlugin> weak = weak_from_this();
  // Runs 2 seconds after start(), and again after each successful crash upload that leaves no
  // crash report out.
  plat::MainQueue()->After(kCrashReportDelaySeconds, [weak] {
    auto self = std::static_pointer_cast<TVKZarnCrashBlockMonitorPlugin>(weak.lock());
    if (!self) return;
    const uint64_t strategy = self->ReportStrategy();
    if (strategy == kStrategyAutomatic) {
      self->autoReportCrash();
    } else if (strategy == kStrategyReportAll) {
      self->reportCrash();
    }
  });
}

void TVKZarnCrashBlockMonitorPlugin::autoClean() {
  std::weak_ptr<TVKZarnPlugin> weak = weak_from_this();
  // Runs on the report queue 10 seconds after start and passes the plugin cache folder to
  // autoCleanDiretory with the 10-day timeout; without a cache path nothing is cleaned.
  state_->report_queue->After(kAutoCleanDelaySeconds, [weak] {
    if (!weak.lock()) return;  // a plugin that is gone cleans nothing
    if (const std::optional<std::string> folder = TVKZarnPathUtil::crashBlockPluginCachePath()) {
      TVKZarnPathUtil::autoCleanDiretory(*folder, kAutoCleanTimeoutSeconds);
    }
  });
}

void TVKZarnCrashBlockMonitorPlugin::autoReportCrash() {
  OnReportQueue([](TVKZarnCrashBlockMonitorPlugin& p) { p.AutoReportCrashNow(); });
}
void TVKZarnCrashBlockMonitorPlugin::reportCrash() {
  OnReportQueue([](TVKZarnCrashBlockMonitorPlugin& p) { p.ReportCrashNow(); });
}
void TVKZarnCrashBlockMonitorPlugin::autoReportLag() {
  OnReportQueue([](TVKZarnCrashBlockMonitorPlugin& p) { p.AutoReportLagNow(); });
}
// The empty date is passed to the data provider unchanged.
void TVKZarnCrashBlockMonitorPlugin::reportAllLagFile() { reportAllLagFileOnDate(""); }
void TVKZarnCrashBlockMonitorPlugin::reportAllLagFileOnDate(const std::string& date) {
  OnReportQueue([date](TVKZarnCrashBlockMonitorPlugin& p) { p.ReportLagBatchNow(true, 0, date); });
}
void TVKZarnCrashBlockMonitorPlugin::reportOneTypeLag(uint64_t dumpType, const std::string& date) {
  OnReportQueue([dumpType, date](TVKZarnCrashBlockMonitorPlugin& p) { p.ReportLagBatchNow(false, dumpType, date); });
}
void TVKZarnCrashBlockMonitorPlugin::reportTodayOneTypeLag() {
  // Defaults: the default exclusion list, at most 3 IDs, and no given IDs.
  reportTodayOneTypeLagWithlimitUploadConfig(std::string(kDefaultExclusion), kTodayLimitCount, {});
}
void TVKZarnCrashBlockMonitorPlugin::reportTodayOneTypeLagLimit(const std::vector<std::string>& reportIDs) {
  reportTodayOneTypeLagWithlimitUploadConfig(std::string(kLimitExclusion), kTodayLimitCount, reportIDs);
}
void TVKZarnCrashBlockMonitorPlugin::reportTodayOneTypeLagWithlimitUploadConfig(
    const std::optional<std::string>& limitType, uint64_t limitCount, const std::vector<std::string>& limitReportIDs) {
  OnReportQueue([limitType, limitCount, limitReportIDs](TVKZarnCrashBlockMonitorPlugin& p) {
    p.ReportTodayOneTypeNow(limitType, limitCount, limitReportIDs);
  });
}

void TVKZarnCrashBlockMonitorPlugin::reportIssueCompleteWithIssue(const std::shared_ptr<TVKZarnIssue>& issue,
                                                                  bool success) {
  // Completion handling is queued like the report steps, so it never interleaves with building a
  // batch.
  OnReportQueue([issue, success](TVKZarnCrashBlockMonitorPlugin& p) { p.CompleteNow(issue, success); });
}

// ---------------------------------------------------------------------------
// Crash reports.

void TVKZarnCrashBlockMonitorPlugin::AutoReportCrashNow() {
  // The file check comes before the delegate's limit; without a delegate there is no limit.
  if (!hasCrashReport()) return;
  auto delegate = reportDelegate();
  if (delegate && delegate->isReportCrashLimit(*this)) {
    ZARN_INFO("report crash limit");
    return;
  }
  ReportCrashNow();
}

void TVKZarnCrashBlockMonitorPlugin::ReportCrashNow() {
  if (!hasCrashReport()) return;
  std::optional<TVKZarnCrashBlockFileHandler::PendingCrashReport> pending =
      TVKZarnCrashBlockFileHandler::getPendingCrashReportInfo();
  if (!pending) {
    ZARN_INFO("get crash data nil");
    return;
  }
  {
    plat::MutexLock lock(state_->mu);
    // A report already out is not posted again; each run posts at most the one pending report.
    if (Contains(state_->uploading_crash, pending->reportID)) {
      ZARN_INFO("report id uploading: %s", pending->reportID.c_str());
      return;
    }
  }
  // Marked before posting; CompleteNow removes the mark whatever the outcome.
  addCrashToUploadingArray(pending->reportID);
  auto issue = std::make_shared<TVKZarnIssue>();
  issue->issueTag = kTag;
  issue->issueID = pending->reportID;
  issue->reportType = TVKZarnIssue::kReportTypeCrash;
  issue->dataType = TVKZarnIssue::kDataTypeBytes;
  // The crash text becomes the issue's byte payload.
  issue->issueData = Bytes(pending->crashData);
  ZARN_INFO("report crash : %s", issue->description().c_str());
  PostIssues({issue});
}

// ---------------------------------------------------------------------------
// Lag dumps.

void TVKZarnCrashBlockMonitorPlugin::ReportLagBatchNow(bool all_types, uint64_t dump_type, const std::string& date) {
  // Only one lag batch at a time.
  if (dumpUploadType() != kBatchNone) {
    ZARN_INFO("uploading lag, return");
    return;
  }
  std::vector<TVKZarnDumpReportTaskData> tasks =
      all_types ? TVKZarnDumpReportDataProvider::getAllTypeReportDataWithDate(date)
                : TVKZarnDumpReportDataProvider::getReportDataWithType(dump_type, date);
  if (tasks.empty()) {
    ZARN_INFO("no lag can upload");
    return;
  }
  if (all_types) {
    ZARN_INFO("report lag on date: %s,  report data:\n %s", date.c_str(), TasksText(tasks).c_str());
  } else {
    ZARN_INFO("report lag one type %lu on date %s ", static_cast<unsigned long>(dump_type), date.c_str());
  }
  std::vector<std::shared_ptr<TVKZarnIssue>> issues;
  for (TVKZarnDumpReportTaskData& task : tasks) {
    // A task without IDs is skipped and does not affect the others.
    if (task.m_uploadFilesArray.empty()) continue;
    if (task.m_uploadFilesArray.size() >= kMaxIDsPerTaskAndBatch) task.m_uploadFilesArray.resize(kMaxIDsPerTaskAndBatch);
    std::vector<std::shared_ptr<TVKZarnIssue>> made =
        getVexilIssueFromReportTaskData(task, TVKZarnIssue::kReportTypeLag, false);
    issues.insert(issues.end(), made.begin(), made.end());
  }
  // A batch with nothing handed out would never be confirmed, and would
  // hold every later batch back.
  if (issues.empty()) {
    ZARN_INFO("no lag can upload");
    return;
  }
  {
    plat::MutexLock lock(state_->mu);
    // Recorded only once issues exist, so CompleteNow can chain the same kind of batch when the
    // last ID comes back. An all-types batch leaves current_upload_type as it was.
    state_->dump_upload_type = all_types ? kBatchAllTypes : kBatchOneType;
    if (!all_types) state_->current_upload_type = dump_type;
    state_->current_upload_date = date;
  }
  for (const auto& issue : issues) ZARN_INFO("report dump : %s", issue->description().c_str());
  PostIssues(issues);
}

void TVKZarnCrashBlockMonitorPlugin::ReportTodayOneTypeNow(const std::optional<std::string>& limit_type,
                                                           uint64_t limit_count,
                                                           const std::vector<std::string>& limit_ids) {
  if (dumpUploadType() != kBatchNone) {
    ZARN_INFO("uploading lag, return");
    return;
  }
  std::optional<TVKZarnDumpReportTaskData> task =
      TVKZarnDumpReportDataProvider::getTodayOneReportDataWithLimitType(limit_type, limit_ids);
  // With no task or no IDs, nothing is marked.
  if (!task || task->m_uploadFilesArray.empty()) {
    ZARN_INFO("no lag can upload");
    return;
  }
  const size_t found = task->m_uploadFilesArray.size();
  // For example, 5 IDs found with a limit of 3 keep the first 3; a limit of 0 keeps none, and the
  // empty check below returns.
  if (limit_count < found) task->m_uploadFilesArray.resize(static_cast<size_t>(limit_count));
  ZARN_INFO("report today one type: %s,limit: %lu, limitFilesCount: %lu, filesCount: %lu",
            limit_type.value_or("").c_str(), static_cast<unsigned long>(limit_count),
            static_cast<unsigned long>(task->m_uploadFilesArray.size()), static_cast<unsigned long>(found));
  std::vector<std::shared_ptr<TVKZarnIssue>> issues =
      getVexilIssueFromReportTaskData(*task, TVKZarnIssue::kReportTypeLag, false);
  if (issues.empty()) {  // a count of 0, or every ID already out: no batch to wait for
    ZARN_INFO("no lag can upload");
    return;
  }
  // A today batch is not chained: CompleteNow ends it and starts nothing after it.
  setDumpUploadType(kBatchTodayOneType);
  for (const auto& issue : issues) ZARN_INFO("report dump : %s", issue->description().c_str());
  PostIssues(issues);
}

void TVKZarnCrashBlockMonitorPlugin::AutoReportLagNow() {
  // Automatic lag reporting needs a delegate; without one it logs and stops.
  auto delegate = reportDelegate();
  if (!delegate) {
    ZARN_ERROR("do not set report delegate");
    return;
  }
  // The default path is tried first. Custom strategies are checked only when that path was held
  // back by the limit, by auto-report permission or by the network.
  if (delegate->isReportLagLimit(*this)) {
    ZARN_INFO("report lag limit");
  } else if (!delegate->isCanAutoReportLag(*this)) {
    ZARN_INFO("can not auto report lag");
  } else if (delegate->isNetworkAllowAutoReportLag(*this)) {
    ZARN_INFO("normal auto report lag");
    ReportTodayOneTypeNow(std::string(kDefaultExclusion), kTodayLimitCount, {});
    return;
  } else {
    ZARN_INFO("report lag, network not allow");
  }
  if (!delegate->isReportSupportCustomLagStrategy()) return;
  auto config = crashBlockConfig();
  if (!config || !config->customStrategy) return;
  // Strategies are checked in config order; the first that passes both checks and yields IDs is
  // reported, and the rest are skipped.
  for (const plat::Value& strategy : *config->customStrategy) {
    const std::string text = strategy.ToJson();
    ZARN_INFO("check custom lag strategy, %s", text.c_str());
    if (delegate->isReportCustomLagLimit(*this, strategy)) {
      ZARN_INFO("report %s lag limit", text.c_str());
      continue;
    }
    if (!delegate->isCanCustomAutoReportLag(*this, strategy)) {
      ZARN_INFO("report %s cannot auto report", text.c_str());
      continue;
    }
    std::vector<std::string> ids = delegate->tryGetVexilReportCustomLagLimitReportIDs(strategy);
    if (ids.empty()) continue;
    ZARN_INFO("report custom strategy lag %s", IDsText(ids).c_str());
    // Custom IDs go through the limited exclusion list and the same cap of 3.
    ReportTodayOneTypeNow(std::string(kLimitExclusion), kTodayLimitCount, ids);
    return;
  }
}

std::vector<std::shared_ptr<TVKZarnIssue>> TVKZarnCrashBlockMonitorPlugin::getVexilIssueFromReportTaskData(
    const TVKZarnDumpReportTaskData& task, int32_t reportType, bool quickUpload) {
  std::vector<std::shared_ptr<TVKZarnIssue>> issues;
  // A type beyond 32 bits yields no issues and marks nothing.
  if (task.m_dumpType > std::numeric_limits<uint32_t>::max()) return issues;  // no folder holds such dumps
  const auto folder_type = static_cast<uint32_t>(task.m_dumpType);
  // Marks the ID unless it is marked already; answers whether it did.
  auto take = [this](const std::string& id) {
    // Empty IDs are never marked or sent.
    if (id.empty()) return false;
    {
      plat::MutexLock lock(state_->mu);
      // Marking happens under the lock, so an ID already out in another batch is skipped here.
      if (!Contains(state_->uploading_lag, id)) {
        state_->uploading_lag.push_back(id);
        ZARN_INFO("add file report id uploading: %s", id.c_str());
        return true;
      }
    }
    ZARN_INFO("report id uploading: %s", id.c_str());
    return false;
  };
  auto make_issue = [&](const std::vector<std::string>& ids, std::vector<uint8_t> data) {
    auto issue = std::make_shared<TVKZarnIssue>();
    issue->issueTag = kTag;
    // ids is never empty here, because both callers pass at least one ID.
    issue->issueID = ids.front();
    issue->reportType = reportType;
    issue->dataType = TVKZarnIssue::kDataTypeBytes;
    issue->issueData = std::move(data);
    plat::Value id_array = plat::Value::MakeArray();
    for (const std::string& id : ids) id_array.Push(id);
    issue->customInfo = plat::Value::MakeObject();
    // customInfo carries the dump type and every ID, and CompleteNow reads them back to delete and
    // unmark.
    issue->customInfo.Set("filecount", static_cast<uint64_t>(ids.size()));
    issue->customInfo.Set("dumptype", task.m_dumpType);
    issue->customInfo.Set("reportID", std::move(id_array));
    issues.push_back(std::move(issue));
  };
  // Quick upload makes one issue per readable dump.
  if (quickUpload) {
    for (const std::string& id : task.m_uploadFilesArray) {
      if (!take(id)) continue;
      std::optional<std::string> data = TVKZarnCrashBlockFileHandler::getLagDataWithReportID(id, folder_type);
      if (!data) {
        removeLagFromUploadingArray(id);  // unreadable: the reader has deleted it
        continue;
      }
      make_issue({id}, Bytes(*data));
    }
    return issues;
  }
  std::vector<std::string> group;
  // Reads the whole group as one payload, then keeps only the IDs whose files still exist.
  auto close_group = [&] {
    std::string data = TVKZarnCrashBlockFileHandler::getLagDataWithReportIDArray(group, folder_type);
    // The reader deleted the dumps it could not read: they are not the
    // issue's, and an issue of none is no issue.
    std::vector<std::string> read;
    for (const std::string& id : group) {
      if (plat::file::Exists(TVKZarnCrashBlockFileHandler::pathOfReportID(id, folder_type))) {
        read.push_back(id);
      } else {
        removeLagFromUploadingArray(id);
      }
    }
    if (read.empty()) {
      ZARN_INFO("no readable dump among %s", IDsText(group).c_str());
    } else {
      make_issue(read, Bytes(data));
    }
    group.clear();
  };
  for (const std::string& id : task.m_uploadFilesArray) {
    // A group closes at 3 before the next ID is taken: IDs a to g give [a,b,c], [d,e,f] and [g].
    // IDs skipped as already out do not count toward a group.
    if (group.size() == kIDsPerIssue) close_group();
    if (take(id)) group.push_back(id);
  }
  // Closes the last, partial group.
  if (!group.empty()) close_group();
  return issues;
}

// ---------------------------------------------------------------------------
// Upload results.

void TVKZarnCrashBlockMonitorPlugin::CompleteNow(const std::shared_ptr<TVKZarnIssue>& issue, bool success) {
  // A null issue leaves every mark in place.
  if (!issue) {
    ZARN_ERROR("report issue complete without an issue");
    return;
  }
  if (success) {
    ZARN_INFO("report issue success: %s", issue->description().c_str());
  } else {
    ZARN_INFO("report issue failed: %s", issue->description().c_str());
  }
  // Issues of other plugins are ignored, and no state is touched.
  if (issue->issueTag != kTag) {
    ZARN_ERROR("the issue is not my duty");
    return;
  }
  if (issue->reportType == TVKZarnIssue::kReportTypeCrash) {
    if (success) {
      ZARN_INFO("delete crash: reportID: %s", issue->issueID.c_str());
      // Deletes by the ID's number in the crash store only.
      TVKZarnCrashBlockFileHandler::deleteCrashDataWithReportID(issue->issueID);
    }
    // Unmarked even on failure, so a later crash report call can pick the same report again.
    removeCrashFromUploadingArray(issue->issueID);
    // After a success with no crash report left out, another delayed crash report is scheduled, so
    // pending reports go one at a time, subject to the strategy.
    if (success && uploadingCrashFileIDArray().empty()) delayReportCrash();
    return;
  }

  const plat::Value* dump_type = nullptr;
  const plat::Value* ids = nullptr;
  if (!issue->customInfo.is_object()) {
    ZARN_ERROR("no custom info, have error");
  } else {
    dump_type = issue->customInfo.Find("dumptype");
    ids = issue->customInfo.Find("reportID");
  }
  // A dump type that is present but not a number reads as 0 and is deleted under 2000. A missing
  // one skips both deletion and unmarking.
  const int64_t type = dump_type != nullptr && dump_type->is_number() ? dump_type->AsInt() : 0;
  if (dump_type != nullptr && ids != nullptr && ids->is_array() && !ids->empty()) {
    // For example, type 2007 deletes under 2007, while type 2004 deletes under 2000.
    const uint32_t delete_type = IsKnownDumpType(type) ? static_cast<uint32_t>(type) : kDefaultUploadType;
    for (const plat::Value& id : ids->array()) {
      // Non-string entries are skipped: neither deleted nor unmarked.
      if (!id.is_string()) continue;
      // The file handler refuses IDs that would leave the type folder.
      if (success) TVKZarnCrashBlockFileHandler::deleteLagDataWithReportID(id.str(), delete_type);
      removeLagFromUploadingArray(id.str());
    }
  }
  if (success) {
    ZARN_INFO("delete lag: dumpType: %d, reportIDS: %s", static_cast<int>(type),
              ids != nullptr ? ids->ToJson().c_str() : "(null)");
  }
  uint64_t batch = kBatchNone;
  uint64_t next_type = kDefaultUploadType;
  std::string next_date;
  {
    plat::MutexLock lock(state_->mu);
    // Any lag ID still out, from this batch or any other, postpones the end of the batch.
    if (!state_->uploading_lag.empty()) return;
    batch = state_->dump_upload_type;
    next_type = state_->current_upload_type;
    next_date = state_->current_upload_date;
    // The batch is over once no ID of it is still out, whatever the
    // outcome: a failed upload must not stop lag reporting for good.
    state_->dump_upload_type = kBatchNone;
  }
  if (!success) return;  // the dumps stay for a later batch
  // Starts the next batch of the same kind, with the saved type and date; today batches end here.
  if (batch == kBatchAllTypes) {
    ReportLagBatchNow(true, 0, next_date);
  } else if (batch == kBatchOneType) {
    ReportLagBatchNow(false, next_type, next_date);
  }
}

// ---------------------------------------------------------------------------
// Uploading marks and accessors.

bool TVKZarnCrashBlockMonitorPlugin::isLagUploading(const std::string& reportID) const {
  plat::MutexLock lock(state_->mu);
  return Contains(state_->uploading_lag, reportID);
}

bool TVKZarnCrashBlockMonitorPlugin::isCrashUploading(const std::string& reportID) const {
  plat::MutexLock lock(state_->mu);
  return Contains(state_->uploading_crash, reportID);
}

void TVKZarnCrashBlockMonitorPlugin::addLagToUploadingArray(const std::string& reportID) {
  // Empty IDs are ignored, and each ID is kept at most once.
  if (reportID.empty()) return;
  plat::MutexLock lock(state_->mu);
  if (Contains(state_->uploading_lag, reportID)) return;
  ZARN_INFO("add file report id uploading: %s", reportID.c_str());
  state_->uploading_lag.push_back(reportID);
}

void TVKZarnCrashBlockMonitorPlugin::addCrashToUploadingArray(const std::string& reportID) {
  if (reportID.empty()) return;
  plat::MutexLock lock(state_->mu);
  if (Contains(state_->uploading_crash, reportID)) return;
  ZARN_INFO("add file report id uploading: %s", reportID.c_str());
  state_->uploading_crash.push_back(reportID);
}

void TVKZarnCrashBlockMonitorPlugin::removeLagFromUploadingArray(const std::string& reportID) {
  // Removing an ID that is not present only logs.
  if (reportID.empty()) return;
  ZARN_INFO("remove file report id from uploading array: %s", reportID.c_str());
  plat::MutexLock lock(state_->mu);
  RemoveAll(state_->uploading_lag, reportID);
}

void TVKZarnCrashBlockMonitorPlugin::removeCrashFromUploadingArray(const std::string& reportID) {
  if (reportID.empty()) return;
  ZARN_INFO("remove file report id from uploading array: %s", reportID.c_str());
  plat::MutexLock lock(state_->mu);
  RemoveAll(state_->uploading_crash, reportID);
}

// Returns a copy, so callers can iterate it while marks change.
std::vector<std::string> TVKZarnCrashBlockMonitorPlugin::uploadingLagFileIDArray() const {
  plat::MutexLock lock(state_->mu);
  return state_->uploading_lag;
}

std::vector<std::string> TVKZarnCrashBlockMonitorPlugin::uploadingCrashFileIDArray() const {
  plat::MutexLock lock(state_->mu);
  return state_->uploading_crash;
}

const std::shared_ptr<plat::DispatchQueue>& TVKZarnCrashBlockMonitorPlugin::pluginReportQueue() const {
  return state_->report_queue;
}

uint64_t TVKZarnCrashBlockMonitorPlugin::dumpUploadType() const {
  plat::MutexLock lock(state_->mu);
  return state_->dump_upload_type;
}

// Sets the batch kind directly, without the checks the batch builders make.
void TVKZarnCrashBlockMonitorPlugin::setDumpUploadType(uint64_t type) {
  plat::MutexLock lock(state_->mu);
  state_->dump_upload_type = type;
}

uint64_t TVKZarnCrashBlockMonitorPlugin::currentUploadType() const {
  plat::MutexLock lock(state_->mu);
  return state_->current_upload_type;
}

void TVKZarnCrashBlockMonitorPlugin::setCurrentUploadType(uint64_t type) {
  plat::MutexLock lock(state_->mu);
  state_->current_upload_type = type;
}

std::string TVKZarnCrashBlockMonitorPlugin::currentUploadDate() const {
  plat::MutexLock lock(state_->mu);
  return state_->current_upload_date;
}

void TVKZarnCrashBlockMonitorPlugin::setCurrentUploadDate(const std::string& date) {
  plat::MutexLock lock(state_->mu);
  state_->current_upload_date = date;
}
