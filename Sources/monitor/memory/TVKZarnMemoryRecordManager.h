// TVKZarnMemoryRecordManager keeps the memory-statistics records of earlier
// runs and this run in "RecordList.dat" (a JSON array of the records'
// archives, docs/zarn-archive.md) in the memory-stat cache folder, and owns
// their folders under "Data".
//
// Records are told apart by their folder second: a launch whose second is
// already used by a listed record takes the next free one
// (nextFreeFolderSecond), so deleting one record never removes the folder
// of another. Lists are ordered newest first: launch time descending, and
// of two records with the same launch time the later launch (higher folder
// second) first.
//
// Thread safety: none; the plugin calls it under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/shared/TVKZarnBaseModel.h"
#include "tarvo/zarn/TVKZarnMemoryRecordInfo.h"

// The archive of one record: "_launchTime", "_userScene", "_systemVersion",
// "_appUUID", "_dataFolderTime".
class TVKZarnMemoryRecordModel : public TVKZarnBaseModel {
 public:
  explicit TVKZarnMemoryRecordModel(TVKZarnMemoryRecordInfo* record) : record_(record) {}

 protected:
  void archiveFields(TVKZarnCoder& coder) override;

 private:
  TVKZarnMemoryRecordInfo* record_;  // not owned
};

class TVKZarnMemoryRecordManager {
 public:
  using Record = std::shared_ptr<TVKZarnMemoryRecordInfo>;

  // Loads the list from `folder`/"RecordList.dat" and prunes it: records of
  // another app UUID than `app_uuid` go, then all but the 2 newest. An
  // empty `folder` (none could be made) keeps the list in memory only.
  TVKZarnMemoryRecordManager(std::string folder, std::string app_uuid);

  // Newest first, without this run's record.
  std::vector<Record> recordList() const;
  // The newest record with that launch time, or null.
  Record getRecordByLaunchTime(uint64_t launch_time) const;
  // Becomes this run's record; appended and saved.
  void insertNewRecord(const Record& record);
  // Replaces the listed record with the same folder second; saved. Nothing
  // when absent.
  void updateRecord(const Record& record);
  // Removes the listed record with the same folder second, saves and
  // deletes its folder. Nothing when absent.
  void deleteRecord(const Record& record);
  // Deletes every listed record's folder, empties the list, saves.
  void deleteAllRecords();
  void sortRecordList();
  void loadRecordList();
  bool saveRecordList();
  std::string recordListPath() const;
  const Record& currentRecord() const { return curr_record_; }

  // `launch_time`, or the first later second that names no listed record's
  // folder.
  uint64_t nextFreeFolderSecond(uint64_t launch_time) const;

  // The record's folder is removed; only folders named by a number under
  // this manager's "Data" folder are ever removed.
  void removeRecordFolder(const TVKZarnMemoryRecordInfo& record) const;

 private:
  std::string folder_;
  std::string app_uuid_;
  std::vector<Record> record_list_;
  Record curr_record_;
};

// The report's custom-information texts: each key of the object with its
// value's text (strings as they are, other values as JSON).
std::map<std::string, std::string> TVKZarnMemoryStatCustomInfoTexts(const plat::Value& info);
// "<memory-stat cache>/Data"; "" when there is no memory-stat folder.
std::string TVKZarnMemoryStatDataFolder();
// How many automatic reports of the previous run have finished in this
// process (reported or decided against); tests wait for it.
uint64_t TVKZarnMemoryStatAutoReportsFinishedForTesting();
