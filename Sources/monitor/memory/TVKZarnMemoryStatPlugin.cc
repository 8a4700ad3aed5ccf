/*
 * Runs the memory-statistics plugin. start makes this launch's record and data folder, enables the
 * allocation logger and lists the record. stop disables the logger, waits for its writer and
 * deletes the record. The plugin's data lives in a shared State guarded by its mutex, so queued
 * blocks and the logger's callbacks hold only weak references and reach the plugin through
 * State::Owner, which is null once the plugin is destroyed. Shortly after construction the
 * previous run's record becomes a report on a serial queue, and reportIssue receives it on the
 * main queue. Live dumps pass through one global pending block that the dump callback takes at
 * most once.
 */
#include "tarvo/zarn/TVKZarnMemoryStatPlugin.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/foundation/clock.h"
#include "Platform/foundation/mutex.h"
#include "Platform/system/file.h"
#include "Platform/system/process_info.h"
#include "monitor/memory/TVKZarnMemoryRecordManager.h"
#include "monitor/memory/dyld_image_info_db.h"
#include "monitor/memory/summary_report.h"
#include "monitor/memory/tvk_zarn_logger_internal.h"
#include "monitor/memory/tvk_zarn_memory_logging.h"
#include "monitor/reboot/TVKZarnAppRebootAnalyzer.h"
#include "monitor/shared/TVKZarnAdapter.h"
#include "monitor/shared/TVKZarnDeviceInfo.h"
#include "tarvo/zarn/TVKZarn.h"
#include "tarvo/zarn/TVKZarnIssue.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"

namespace {

constexpr char kTag[] = "MemoryStat";
// The previous run is reported automatically only when its reboot type equals this value.
constexpr uint64_t kRebootTypeForegroundKill = 9;
// Delay, in seconds, between construction and the automatic report on the main queue.
constexpr double kAutoReportDelaySeconds = 2.0;
// stop waits at most this many 1 ms sleeps for the logger to finish tearing down.
constexpr int kTearDownWaitMs = 2000;

// Bumped on every exit path of the automatic report, early returns included.
std::atomic<uint64_t> g_auto_reports_finished{0};

void AutoReportFinished() { g_auto_reports_finished.fetch_add(1, std::memory_order_acq_rel); }

std::shared_ptr<TVKZarnIssue> MakeIssue(const TVKZarnMemoryRecordInfo& record, std::vector<uint8_t> data) {
  auto issue = std::make_shared<TVKZarnIssue>();
  issue->issueTag = kTag;
  // The issue ID is the record's launch-second text.
  issue->issueID = record.recordID();
  issue->dataType = TVKZarnIssue::kDataTypeBytes;
  issue->issueData = std::move(data);
  return issue;
}

// The host's block of the one pending live report. It is put in place
// before the logger is asked, so the dumping thread always finds it.
plat::Mutex g_dump_mu;
TVKZarnMemoryStatPlugin::ReportCallback g_dump_block GUARDED_BY(g_dump_mu);

// The swap empties the slot under the lock, so each block runs at most once and outside the lock.
// A dump with no block pending is dropped.
void MemoryDumpCallback(const char* report, size_t length) {
  TVKZarnMemoryStatPlugin::ReportCallback block;
  {
    plat::MutexLock lock(g_dump_mu);
    block.swap(g_dump_block);
  }
  if (block) block(std::vector<uint8_t>(report, report + length));
}

}  // namespace

// Kept apart from the plugin so blocks and logger callbacks can hold it weakly and find out
// whether the plugin still exists.
struct TVKZarnMemoryStatPlugin::State {
  plat::Mutex mu;
  TVKZarnMemoryStatPlugin* owner GUARDED_BY(mu) = nullptr;  // null once the plugin is destroyed
  std::unique_ptr<TVKZarnMemoryRecordManager> manager GUARDED_BY(mu);
  Record last_record GUARDED_BY(mu);
  Record curr_record GUARDED_BY(mu);
  bool logging GUARDED_BY(mu) = false;  // this plugin enabled the logger and has not stopped it
  std::weak_ptr<TVKZarnMemoryStatPluginDelegate> delegate GUARDED_BY(mu);
  std::shared_ptr<plat::DispatchQueue> queue;  // set at construction

  // The plugin while a std::shared_ptr owns it and it is not being destroyed.
  std::shared_ptr<TVKZarnMemoryStatPlugin> Owner() {
    plat::MutexLock lock(mu);
    if (owner == nullptr) return nullptr;
    // Null unless a shared_ptr currently owns the plugin; the result is converted to the plugin
    // type.
    return std::static_pointer_cast<TVKZarnMemoryStatPlugin>(owner->weak_from_this().lock());
  }
};

namespace {

// The plugin whose record the logger writes: the logger's error path
// reaches it through these.
plat::Mutex g_engine_mu;
std::weak_ptr<TVKZarnMemoryStatPlugin::State> g_engine_owner GUARDED_BY(g_engine_mu);

std::shared_ptr<TVKZarnMemoryStatPlugin> EnginePlugin() {
  std::shared_ptr<TVKZarnMemoryStatPlugin::State> state;
  {
    plat::MutexLock lock(g_engine_mu);
    // Only the weak pointer is copied under g_engine_mu. Owner then takes the state mutex, so the
    // two mutexes are never held together.
    state = g_engine_owner.lock();
  }
  return state ? state->Owner() : nullptr;
}

void EngineReportError(int code) {
  // With no registered plugin, or one already destroyed, logger errors are dropped.
  if (auto plugin = EnginePlugin()) plugin->reportError(code);
}

void EngineSetRecordInvalid() {
  if (auto plugin = EnginePlugin()) plugin->setCurrentRecordInvalid();
}

void SetEngineOwner(const std::shared_ptr<TVKZarnMemoryStatPlugin::State>& state) {
  plat::MutexLock lock(g_engine_mu);
  g_engine_owner = state;
}

// The automatic report of the previous run, on the main queue.
void AutoReport(const std::weak_ptr<TVKZarnMemoryStatPlugin::State>& weak) {
  std::shared_ptr<TVKZarnMemoryStatPlugin::State> state = weak.lock();
  std::shared_ptr<TVKZarnMemoryStatPlugin> plugin = state ? state->Owner() : nullptr;
  // The plugin is gone: nothing to report.
  if (plugin == nullptr) return AutoReportFinished();
  auto config = std::dynamic_pointer_cast<TVKZarnMemoryStatConfig>(plugin->pluginConfig());
  // A missing config, or one of another type, lets the report proceed; only kReportStrategyNever
  // stops it.
  if (config && config->reportStrategy == TVKZarnMemoryStatConfig::kReportStrategyNever) return AutoReportFinished();
  plat::Value custom_info;
  if (auto delegate = plugin->delegate()) {
    if (std::optional<plat::Value> info = delegate->onMemoryStatPluginGetCustomInfo(*plugin)) custom_info = *info;
  }
  // The delegate is asked on the main queue, before any report work starts.
  TVKZarnMemoryStatPlugin::Record record = plugin->recordOfLastRun();
  // The queue's block holds neither the plugin nor its state, so neither
  // is ever released on the queue's own thread.
  std::shared_ptr<plat::DispatchQueue> queue = state->queue;
  plugin.reset();
  state.reset();
  // The closure carries copies of the record pointer and custom info; report generation (file
  // work) runs on the serial queue.
  queue->Async([weak, record, custom_info] {
    // A previous run whose reboot type differs, or a missing record, ends without a report.
    if (TVKZarnAppRebootAnalyzer::lastRebootType() != kRebootTypeForegroundKill || record == nullptr) {
      return AutoReportFinished();
    }
    std::optional<std::vector<uint8_t>> data = record->generateReportDataWithCustomInfo(custom_info);
    if (!data) return AutoReportFinished();
    std::shared_ptr<TVKZarnIssue> issue = MakeIssue(*record, std::move(*data));
    ZARN_INFO("report memory record: %s", issue->description().c_str());
    // Back on the main queue the issue is reported only if the plugin still exists; either way the
    // finish is counted.
    plat::MainQueue()->Async([weak, issue] {
      std::shared_ptr<TVKZarnMemoryStatPlugin::State> state = weak.lock();
      if (auto plugin = state ? state->Owner() : nullptr) plugin->reportIssue(issue);
      AutoReportFinished();
    });
  });
}

}  // namespace

uint64_t TVKZarnMemoryStatAutoReportsFinishedForTesting() {
  return g_auto_reports_finished.load(std::memory_order_acquire);
}

TVKZarnMemoryStatConfig::~TVKZarnMemoryStatConfig() = default;

std::shared_ptr<TVKZarnMemoryStatConfig> TVKZarnMemoryStatConfig::defaultConfiguration() {
  auto config = std::make_shared<TVKZarnMemoryStatConfig>();
  long page = plat::PageSize();
  // A non-positive page size falls back to 4096 bytes.
  config->skipMinMallocSize = page > 0 ? static_cast<int32_t>(page) : 4096;
  config->skipMaxStackDepth = 8;
  config->dumpCallStacks = 1;
  // 0 allows the automatic report, since AutoReport only checks for kReportStrategyNever.
  config->reportStrategy = 0;
  return config;
}

TVKZarnMemoryStatPluginDelegate::~TVKZarnMemoryStatPluginDelegate() = default;

std::optional<plat::Value> TVKZarnMemoryStatPluginDelegate::onMemoryStatPluginGetCustomInfo(
    TVKZarnMemoryStatPlugin&) {
  return std::nullopt;
}

TVKZarnMemoryStatPlugin::TVKZarnMemoryStatPlugin() : state_(std::make_shared<State>()) {
  // The root decides how the previous run ended (once per process); the
  // previous run's record is found by that run's launch time.
  (void)TVKZarn::sharedInstance();
  {
    plat::MutexLock lock(state_->mu);
    state_->owner = this;
    // An empty cache path makes the manager keep its list in memory only. The manager prunes and
    // may delete folders as it is built.
    state_->manager = std::make_unique<TVKZarnMemoryRecordManager>(
        TVKZarnPathUtil::memoryStatPluginCachePath().value_or(""), app_uuid());
    // The previous run is found by its launch time; among several, the newest is taken.
    state_->last_record = state_->manager->getRecordByLaunchTime(TVKZarnAppRebootAnalyzer::lastAppLaunchTime());
    if (state_->last_record) {
      // A changed copy is stored rather than editing the listed object. updateRecord swaps it in
      // by folder second, and last_record points at the copy.
      auto updated = std::make_shared<TVKZarnMemoryRecordInfo>(*state_->last_record);
      updated->userScene = TVKZarnAppRebootAnalyzer::userSceneOfLastRun();
      state_->manager->updateRecord(updated);
      state_->last_record = updated;
    }
  }
  // The queue exists before the automatic report is scheduled, and it is not written again, which
  // is why queue needs no lock.
  state_->queue = plat::CreateSerialQueue("vexil.memorystat");
  std::weak_ptr<State> weak = state_;
  // Captured weakly: if the plugin is destroyed within the delay, AutoReport only counts itself
  // finished.
  plat::MainQueue()->After(kAutoReportDelaySeconds, [weak] { AutoReport(weak); });
}

TVKZarnMemoryStatPlugin::~TVKZarnMemoryStatPlugin() {
  plat::MutexLock lock(state_->mu);
  // From here Owner() returns null, so blocks and callbacks still holding State leave the plugin
  // alone.
  state_->owner = nullptr;
}

std::string TVKZarnMemoryStatPlugin::tag() { return kTag; }

std::optional<std::string> TVKZarnMemoryStatPlugin::getTag() const { return tag(); }

std::shared_ptr<TVKZarnMemoryStatPluginDelegate> TVKZarnMemoryStatPlugin::delegate() const {
  plat::MutexLock lock(state_->mu);
  return state_->delegate.lock();
}

void TVKZarnMemoryStatPlugin::setDelegate(const std::weak_ptr<TVKZarnMemoryStatPluginDelegate>& delegate) {
  plat::MutexLock lock(state_->mu);
  state_->delegate = delegate;
}

bool TVKZarnMemoryStatPlugin::start() {
  if (TVKZarnDeviceInfo::isBeingDebugged()) {
    ZARN_DEBUG("app is being debugged, cannot start memstat");
    return false;
  }
  {
    plat::MutexLock lock(state_->mu);
    // A second start is refused while a record is live, or while the logger is still on after the
    // record was invalidated.
    if (state_->curr_record || state_->logging) return false;
  }
  if (!TVKZarnPlugin::start()) return false;
  if (!pluginConfig()) setPluginConfig(TVKZarnMemoryStatConfig::defaultConfiguration());
  auto config = std::dynamic_pointer_cast<TVKZarnMemoryStatConfig>(pluginConfig());
  // A config of another type is replaced by defaults for this start only; the plugin's config is
  // left as set.
  if (!config) config = TVKZarnMemoryStatConfig::defaultConfiguration();
  // These logger settings are globals, set before logging is enabled.
  tvk_zarn_skip_max_stack_depth = config->skipMaxStackDepth;
  tvk_zarn_skip_min_malloc_size = config->skipMinMallocSize;
  dump_call_stacks = config->dumpCallStacks;

  auto record = std::make_shared<TVKZarnMemoryRecordInfo>();
  record->launchTime = TVKZarnAppRebootAnalyzer::appLaunchTime();
  record->systemVersion = TVKZarnDeviceInfo::systemVersion();
  record->appUUID = app_uuid();
  {
    // A relaunch within the same second must not take the folder of a
    // listed record (the previous run's, still to be reported).
    plat::MutexLock lock(state_->mu);
    // Example: a listed record already uses folder 100 and this launch is at second 100, so this
    // record gets folder 101.
    record->dataFolderTime = state_->manager->nextFreeFolderSecond(record->launchTime);
  }
  // Logging goes into this launch's folder: no folder, no logging.
  const std::string path = record->recordDataPath();
  if (path.empty()) {
    ZARN_ERROR("MemStatPlugin start error: no folder for the memory statistics");
    return false;
  }
  (void)plat::file::RemoveAll(path);  // best effort: what a run of the same second left; made anew below
  const plat::file::FileStatus made = plat::file::CreateFolders(path, 0700);
  if (!made.ok()) {
    ZARN_ERROR("MemStatPlugin start error: %s", made.message().c_str());
    return false;
  }

  // The owner and callbacks are installed before enabling, so errors raised during
  // enable_memory_logging reach this plugin.
  SetEngineOwner(state_);
  memory_logging_set_delegate({&EngineReportError, &EngineSetRecordInvalid});
  const std::string root = TVKZarnMemoryStatDataFolder();
  int code = enable_memory_logging(root.c_str(), path.c_str());
  if (code != 0) {
    ZARN_ERROR("MemStatPlugin start error: %d", code);
    // On failure the logger is disabled, the owner cleared, the delegate told the code and the
    // folder removed. The record is never listed.
    disable_memory_logging();
    SetEngineOwner(nullptr);
    reportError(code);
    (void)plat::file::RemoveAll(path);
    return false;
  }
  // The record is listed only once logging is running.
  plat::MutexLock lock(state_->mu);
  state_->logging = true;
  state_->curr_record = record;
  state_->manager->insertNewRecord(record);
  return true;
}

void TVKZarnMemoryStatPlugin::stop() {
  TVKZarnPlugin::stop();
  Record record;
  bool logging = false;
  {
    plat::MutexLock lock(state_->mu);
    // Record and flag are taken under the lock; the slow teardown below runs without it, so logger
    // callbacks that take the lock can still run.
    record = std::move(state_->curr_record);
    state_->curr_record = nullptr;
    logging = state_->logging;
    state_->logging = false;
  }
  // Also after the record was dropped (setCurrentRecordInvalid), the logger
  // this plugin enabled is switched off. Its writer tears down on its own
  // thread; the files are deleted, and the host may end the process, only
  // after it is done.
  if (logging) {
    disable_memory_logging();
    // The loop gives up after about 2000 sleeps even if the writer has not finished.
    for (int waited_ms = 0; !memory_logging_is_finished() && waited_ms < kTearDownWaitMs; ++waited_ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SetEngineOwner(nullptr);
  }
  // With no record (never started, or invalidated) nothing is deleted. Otherwise a stopped run's
  // record and data folder are removed.
  if (record == nullptr) return;
  plat::MutexLock lock(state_->mu);
  state_->manager->deleteRecord(record);
}

void TVKZarnMemoryStatPlugin::reportIssueCompleteWithIssue(const std::shared_ptr<TVKZarnIssue>& issue, bool success) {
  if (issue == nullptr) return;
  const std::string description = issue->description();
  if (success) {
    ZARN_INFO("report issue success: %s", description.c_str());
  } else {
    ZARN_INFO("report issue failed: %s", description.c_str());
  }
  // Issues with another tag are only logged. For this tag nothing is deleted, whether the report
  // succeeded or failed.
  if (issue->issueTag != kTag) {
    ZARN_INFO("the issue is not my duty");
  } else if (!success) {
    ZARN_ERROR("report issue failed, do not delete, %s", issue->issueTag.c_str());
  }
}

void TVKZarnMemoryStatPlugin::memoryDumpAndGenerateReportData(const std::string& scene, const plat::Value& customInfo,
                                                              ReportCallback callback) {
  {
    plat::MutexLock lock(state_->mu);
    // Dumps are taken only while this run's record exists.
    if (state_->curr_record == nullptr) {
      ZARN_INFO("memstat is not running");
      return;
    }
  }
  tvk_zarn_summary_report_param param;
  param.phone = TVKZarnDeviceInfo::platform();
  param.os_ver = TVKZarnDeviceInfo::systemVersion();
  param.launch_time = TVKZarnAppRebootAnalyzer::appLaunchTime() * 1000;
  param.report_time = static_cast<uint64_t>(plat::GetClock().Now()) * 1000;
  param.app_uuid = app_uuid();
  param.user_scene = scene;
  param.custom_info = TVKZarnMemoryStatCustomInfoTexts(customInfo);
  // g_dump_mu is held across memory_dump, so the new block is in place before the logger can call
  // back. When the dump is accepted, any block left from an earlier dump is dropped without being
  // called.
  plat::MutexLock lock(g_dump_mu);
  ReportCallback pending = std::move(g_dump_block);
  g_dump_block = std::move(callback);
  // Refused (logger off or a dump pending): the pending dump keeps its block.
  if (!memory_dump(&MemoryDumpCallback, param)) g_dump_block = std::move(pending);
}

std::shared_ptr<TVKZarnIssue> TVKZarnMemoryStatPlugin::uploadReport(const Record& record,
                                                                    const plat::Value& customInfo) {
  // A null record or missing data gives null, and nothing is reported.
  if (record == nullptr) return nullptr;
  std::optional<std::vector<uint8_t>> data = record->generateReportDataWithCustomInfo(customInfo);
  if (!data) return nullptr;
  std::shared_ptr<TVKZarnIssue> issue = MakeIssue(*record, std::move(*data));
  ZARN_INFO("memory record : %s", issue->description().c_str());
  // Reported on the caller's thread; the record stays listed.
  reportIssue(issue);
  return issue;
}

std::vector<TVKZarnMemoryStatPlugin::Record> TVKZarnMemoryStatPlugin::recordList() const {
  plat::MutexLock lock(state_->mu);
  return state_->manager->recordList();
}

TVKZarnMemoryStatPlugin::Record TVKZarnMemoryStatPlugin::recordOfLastRun() const {
  plat::MutexLock lock(state_->mu);
  // The updated copy made at construction, or null when no listed record matched the last launch.
  return state_->last_record;
}

TVKZarnMemoryStatPlugin::Record TVKZarnMemoryStatPlugin::recordByLaunchTime(uint64_t launchTime) const {
  plat::MutexLock lock(state_->mu);
  return state_->manager->getRecordByLaunchTime(launchTime);
}

void TVKZarnMemoryStatPlugin::deleteRecord(const Record& record) {
  plat::MutexLock lock(state_->mu);
  state_->manager->deleteRecord(record);
}

void TVKZarnMemoryStatPlugin::deleteAllRecords() {
  plat::MutexLock lock(state_->mu);
  state_->manager->deleteAllRecords();
}

size_t TVKZarnMemoryStatPlugin::pluginMemoryUsed() const { return inter_malloc_zone_statistics(); }

void TVKZarnMemoryStatPlugin::setCurrentRecordInvalid() {
  plat::MutexLock lock(state_->mu);
  if (state_->curr_record == nullptr) return;
  // The record and its folder go while the logger stays on. logging stays true, so stop still
  // disables the logger.
  state_->manager->deleteRecord(state_->curr_record);
  state_->curr_record = nullptr;
}

void TVKZarnMemoryStatPlugin::reportError(int code) {
  // delegate() releases the state lock before the delegate is called.
  if (auto target = delegate()) target->onMemoryStatPluginHasError(*this, code);
}
