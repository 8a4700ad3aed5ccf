/*
 * Stores records of memory-statistics runs and turns them into summary reports. Each record is
 * named two ways: its ID is the launch second, and its data folder is "<cache>/Data/<folder
 * second>". The manager loads RecordList.dat at construction, drops records of another app UUID
 * and all but the two newest, deleting their folders. Each later change (insert, update, delete)
 * rewrites the file at once. The record's data folder is read by generate_summary_report, and
 * removeRecordFolder deletes it.
 */
#include "monitor/memory/TVKZarnMemoryRecordManager.h"

#include <algorithm>
#include <set>

#include "Platform/foundation/clock.h"
#include "Platform/system/file.h"
#include "monitor/memory/summary_report.h"
#include "monitor/shared/TVKZarnAdapter.h"
#include "monitor/shared/TVKZarnDeviceInfo.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"

namespace {

constexpr char kRecordListName[] = "RecordList.dat";
// Reading RecordList.dat is capped at 4 MiB.
constexpr size_t kMaxRecordListBytes = 4u << 20;
// loadRecordList keeps at most this many records after pruning.
constexpr size_t kKeptRecords = 2;

// Decimal text of a second, used both as a record ID and as a data-folder name.
std::string SecondText(uint64_t second) { return tvk_zarn_format("%lld", static_cast<long long>(second)); }

// Strict ordering: launch time descending, ties broken by folder second descending. Records equal
// in both compare false both ways, so stable_sort keeps their listed order.
bool NewerFirst(const TVKZarnMemoryRecordManager::Record& a, const TVKZarnMemoryRecordManager::Record& b) {
  if (a->launchTime != b->launchTime) return a->launchTime > b->launchTime;
  return a->folderSecond() > b->folderSecond();
}

}  // namespace

std::map<std::string, std::string> TVKZarnMemoryStatCustomInfoTexts(const plat::Value& info) {
  std::map<std::string, std::string> texts;
  if (!info.is_object()) return texts;
  // Non-string values keep their JSON text, so a number value becomes its JSON digits. Anything
  // but an object gives an empty map.
  for (const auto& [key, value] : info.object()) texts[key] = value.is_string() ? value.str() : value.ToJson();
  return texts;
}

std::string TVKZarnMemoryStatDataFolder() {
  const std::optional<std::string> folder = TVKZarnPathUtil::memoryStatPluginCachePath();
  return folder ? *folder + "/Data" : std::string();  // no folder (logged): no path
}

// The ID comes from launchTime, not the folder second, so two records of the same launch second
// share an ID though their folders differ.
std::string TVKZarnMemoryRecordInfo::recordID() const { return SecondText(launchTime); }

std::string TVKZarnMemoryRecordInfo::recordDataPath() const {
  const std::string data = TVKZarnMemoryStatDataFolder();
  // An empty result means there is no memory-stat cache folder; callers treat it as "no folder".
  return data.empty() ? std::string() : data + "/" + SecondText(folderSecond());
}

std::optional<std::vector<uint8_t>> TVKZarnMemoryRecordInfo::generateReportDataWithCustomInfo(
    const plat::Value& customInfo) const {
  tvk_zarn_summary_report_param param;
  param.phone = TVKZarnDeviceInfo::platform();
  param.os_ver = systemVersion;
  // Seconds to milliseconds, e.g. 12 → 12000. report_time below is scaled the same way.
  param.launch_time = launchTime * 1000;
  param.report_time = static_cast<uint64_t>(plat::GetClock().Now()) * 1000;
  param.app_uuid = appUUID;
  param.user_scene = userScene;
  param.custom_info = TVKZarnMemoryStatCustomInfoTexts(customInfo);
  const std::string path = recordDataPath();
  // The report opens (and would create) the databases: a folder that is
  // gone gives no report.
  if (!plat::file::IsFolder(path)) return std::nullopt;
  // A null report means no report; otherwise the report's bytes are copied out.
  tvk_zarn_summary_report report = generate_summary_report(path.c_str(), param);
  if (report == nullptr) return std::nullopt;
  return std::vector<uint8_t>(report->begin(), report->end());
}

void TVKZarnMemoryRecordModel::archiveFields(TVKZarnCoder& coder) {
  // The base model's fields come first. These keys are the field names written into
  // RecordList.dat.
  TVKZarnBaseModel::archiveFields(coder);
  coder.field("_launchTime", record_->launchTime);
  coder.field("_userScene", record_->userScene);
  coder.field("_systemVersion", record_->systemVersion);
  coder.field("_appUUID", record_->appUUID);
  coder.field("_dataFolderTime", record_->dataFolderTime);
}

TVKZarnMemoryRecordManager::TVKZarnMemoryRecordManager(std::string folder, std::string app_uuid)
    : folder_(std::move(folder)), app_uuid_(std::move(app_uuid)) {
  // Construction already touches disk: folders of pruned records are deleted and the file may be
  // rewritten.
  loadRecordList();
}

std::string TVKZarnMemoryRecordManager::recordListPath() const {
  return folder_.empty() ? std::string() : folder_ + "/" + kRecordListName;
}

std::vector<TVKZarnMemoryRecordManager::Record> TVKZarnMemoryRecordManager::recordList() const {
  std::vector<Record> list;
  for (const Record& record : record_list_) {
    // This run's record is left out by pointer identity, not by content.
    if (record != curr_record_) list.push_back(record);
  }
  // Only the copy is sorted; record_list_ keeps its order.
  std::stable_sort(list.begin(), list.end(), NewerFirst);
  return list;
}

TVKZarnMemoryRecordManager::Record TVKZarnMemoryRecordManager::getRecordByLaunchTime(uint64_t launch_time) const {
  for (const Record& record : recordList()) {
    // The list is newest first, so among records of the same launch time the one with the highest
    // folder second wins.
    if (record->launchTime == launch_time) return record;
  }
  return nullptr;
}

void TVKZarnMemoryRecordManager::insertNewRecord(const Record& record) {
  if (record == nullptr) return;
  // No duplicate check is made. Callers take the folder second from nextFreeFolderSecond so it
  // names no listed folder.
  curr_record_ = record;
  record_list_.push_back(record);
  saveRecordList();
}

void TVKZarnMemoryRecordManager::updateRecord(const Record& record) {
  if (record == nullptr) return;
  for (Record& listed : record_list_) {
    // Matched by folder second, so a changed copy replaces the listed object. curr_record_ is
    // re-pointed when it was the one replaced.
    if (listed->folderSecond() == record->folderSecond()) {
      if (listed == curr_record_) curr_record_ = record;
      listed = record;
      saveRecordList();
      return;
    }
  }
}

void TVKZarnMemoryRecordManager::deleteRecord(const Record& record) {
  if (record == nullptr) return;
  auto it = std::find_if(record_list_.begin(), record_list_.end(),
                         [&](const Record& listed) { return listed->folderSecond() == record->folderSecond(); });
  if (it == record_list_.end()) return;
  // The shared pointer is held across the erase so the record still exists when its folder is
  // removed after saving.
  Record removed = *it;
  record_list_.erase(it);
  if (removed == curr_record_) curr_record_ = nullptr;
  saveRecordList();
  removeRecordFolder(*removed);
}

void TVKZarnMemoryRecordManager::deleteAllRecords() {
  // Folders go first, while the list still names them.
  for (const Record& record : record_list_) removeRecordFolder(*record);
  record_list_.clear();
  curr_record_ = nullptr;
  saveRecordList();
}

void TVKZarnMemoryRecordManager::sortRecordList() {
  std::stable_sort(record_list_.begin(), record_list_.end(), NewerFirst);
}

void TVKZarnMemoryRecordManager::loadRecordList() {
  record_list_.clear();
  std::string text;
  // A missing, unreadable or oversized file gives an empty list. Array items that fail to decode
  // are skipped.
  if (plat::file::ReadStateFile(recordListPath(), kMaxRecordListBytes, &text).ok()) {
    std::optional<plat::Value> archive = plat::Value::ParseJson(text);
    if (archive && archive->is_array()) {
      for (const plat::Value& item : archive->array()) {
        auto record = std::make_shared<TVKZarnMemoryRecordInfo>();
        TVKZarnMemoryRecordModel model(record.get());
        if (model.initWithCoder(item)) record_list_.push_back(record);
      }
    }
  }
  bool changed = false;
  // Records written by an app with a different UUID lose their folders and their entries.
  for (auto it = record_list_.begin(); it != record_list_.end();) {
    if ((*it)->appUUID != app_uuid_) {
      removeRecordFolder(**it);
      it = record_list_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // Example: 5 records are sorted newest first; the folders of entries 2–4 are removed and the
  // list shrinks to 2.
  if (record_list_.size() > kKeptRecords) {
    sortRecordList();
    for (size_t i = kKeptRecords; i < record_list_.size(); ++i) removeRecordFolder(*record_list_[i]);
    record_list_.resize(kKeptRecords);
    changed = true;
  }
  // The file is rewritten only when pruning changed the list.
  if (changed) saveRecordList();
}

bool TVKZarnMemoryRecordManager::saveRecordList() {
  plat::Value archive = plat::Value::MakeArray();
  for (const Record& record : record_list_) {
    TVKZarnMemoryRecordModel model(record.get());
    archive.Push(model.encodeWithCoder());
  }
  // With no folder the list lives only in memory and nothing is written.
  if (folder_.empty()) return false;  // no folder (logged when it was refused)
  if (!plat::file::CreateFolders(folder_, 0700).ok()) {
    ZARN_ERROR("cannot create %s", folder_.c_str());
    return false;
  }
  // Written atomically with mode 0600, so a reader sees either the old list or the new one.
  plat::file::FileStatus status = plat::file::WriteFileAtomically(recordListPath(), archive.ToJson(), 0600);
  if (!status.ok()) {
    ZARN_ERROR("cannot save %s", recordListPath().c_str());
    return false;
  }
  return true;
}

uint64_t TVKZarnMemoryRecordManager::nextFreeFolderSecond(uint64_t launch_time) const {
  std::set<uint64_t> used;
  for (const Record& record : record_list_) used.insert(record->folderSecond());
  // Example: used {100, 101}, launch 100 → 100 taken, 101 taken → 102.
  uint64_t second = launch_time;
  while (used.count(second) != 0) ++second;
  return second;
}

void TVKZarnMemoryRecordManager::removeRecordFolder(const TVKZarnMemoryRecordInfo& record) const {
  // A folder second of 0 removes nothing. The path built here matches recordDataPath only when
  // folder_ is the memory-stat cache folder.
  if (folder_.empty() || record.folderSecond() == 0) return;
  (void)plat::file::RemoveAll(folder_ + "/Data/" + SecondText(record.folderSecond()));
}
