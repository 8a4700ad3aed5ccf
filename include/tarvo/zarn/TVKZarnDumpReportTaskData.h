// TVKZarnDumpReportTaskData: one task of the crash-block plugin's lag
// reporting: a dump type and the report IDs of its stored dumps that are to
// be uploaded (TVKZarnCrashBlockMonitorPlugin::getVexilIssueFromReportTaskData
// turns a task into issues). The plugin makes tasks from the dumps on disk; a
// host that reports lags itself may make one too.
//
// Thread safety: a plain record; copy it to hand it to another thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarvo/export.h"

class TARVO_EXPORT TVKZarnDumpReportTaskData {
 public:
  // Report IDs of stored dumps of m_dumpType, in the order the dump folder
  // lists them (oldest first).
  std::vector<std::string> m_uploadFilesArray;
  uint64_t m_dumpType = 0;

  // "Task info: dumpType[<type>] fileCount[<number of IDs>]".
  std::string description() const;
};
