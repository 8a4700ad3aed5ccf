// TVKZarnMemoryRecordInfo is one run's memory record: the run's launch time
// and facts, and the folder of allocation databases that run wrote. A
// record outlives its run only when the run ended without stopping the
// memory-statistics plugin (for example when it was killed); the next
// launches keep it until it is reported or pruned.
//
// The record's folder is "<memory-stat cache>/Data/<folder second>". The
// folder second is the launch time unless another listed record already
// used that second (two launches within one second), in which case the
// run took the next free second.
//
// Thread safety: a plain record; its owner serialises access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/export.h"
#include "tarvo/value.h"

class TARVO_EXPORT TVKZarnMemoryRecordInfo {
 public:
  uint64_t launchTime = 0;  // seconds since 1970: the launch of its run
  std::string userScene;
  std::string systemVersion;
  std::string appUUID;
  // The second that names the record's folder; 0 means launchTime.
  uint64_t dataFolderTime = 0;

  // "%lld" of the launch time.
  std::string recordID() const;
  // The record's folder of databases.
  std::string recordDataPath() const;
  uint64_t folderSecond() const { return dataFolderTime != 0 ? dataFolderTime : launchTime; }
  // The summary report of the record's folder as JSON bytes; nullopt when
  // its databases cannot be opened. `customInfo` is an object whose keys
  // are added to the report with each value's text.
  std::optional<std::vector<uint8_t>> generateReportDataWithCustomInfo(const tarvo::plat::Value& customInfo) const;
};
