/*
 * Builds upload tasks by listing the stored dump report IDs through TVKZarnCrashBlockFileHandler,
 * filtered by date and, optionally, by an ID list. Every public overload ends in the
 * three-argument getDumpReportDataWithDumpType, which calls StoredIDs. The collecting methods walk
 * PVNDumpReportTypeConfig and keep only tasks that have IDs. The today variant walks the table
 * once per priority group and stops at the first task that has files.
 */
#include "monitor/shared/TVKZarnDumpReportDataProvider.h"

#include <limits>

#include "Platform/foundation/clock.h"
#include "monitor/shared/TVKZarnDumpInterface.h"

namespace {

// These are the priority groups in the order getTodayOneReportDataWithLimitType tries them. The
// table has no group 1 entry, so that pass only loops over the table and selects nothing.
constexpr uint32_t kPriorityGroups[] = {2, 1, 0};

// A dump folder is named by a 32-bit type; a wider number has no dumps.
std::vector<std::string> StoredIDs(uint64_t dump_type, const std::string& date,
                                   const std::vector<std::string>& limit) {
  // This check comes before the cast, because the cast would wrap. For example, 2^32 + 2010 would
  // otherwise list type 2010's folder.
  if (dump_type > std::numeric_limits<uint32_t>::max()) return {};
  return TVKZarnCrashBlockFileHandler::getLagReportIDWithType(static_cast<uint32_t>(dump_type), date, limit);
}

bool IsExcluded(uint64_t dump_type, const std::optional<std::string>& limit_type) {
  // An absent or empty limit excludes nothing.
  if (!limit_type || limit_type->empty()) return false;
  const std::string text = std::to_string(dump_type);
  // This is a plain substring test with no separators. A limit of "2001,2009" excludes 2001 and
  // 2009 and keeps 2010.
  return limit_type->find(text) != std::string::npos;
}

}  // namespace

std::string TVKZarnDumpReportTaskData::description() const {
  return "Task info: dumpType[" + std::to_string(m_dumpType) + "] fileCount[" +
         std::to_string(m_uploadFilesArray.size()) + "]";
}

TVKZarnDumpReportTaskData TVKZarnDumpReportDataProvider::getDumpReportDataWithDumpType(uint64_t dumpType,
                                                                                       const std::string& date) {
  // An empty limit list means no ID filtering.
  return getDumpReportDataWithDumpType(dumpType, date, {});
}

TVKZarnDumpReportTaskData TVKZarnDumpReportDataProvider::getDumpReportDataWithDumpType(
    uint64_t dumpType, const std::string& date, const std::vector<std::string>& limitReportIDs) {
  TVKZarnDumpReportTaskData task;
  task.m_dumpType = dumpType;
  task.m_uploadFilesArray = StoredIDs(dumpType, date, limitReportIDs);
  return task;
}

TVKZarnDumpReportTaskData TVKZarnDumpReportDataProvider::getDumpReportDataWithDumpType(uint64_t dumpType) {
  // An empty date string lists every date.
  return getDumpReportDataWithDumpType(dumpType, "");
}

std::vector<TVKZarnDumpReportTaskData> TVKZarnDumpReportDataProvider::getReportDataWithType(
    uint64_t dumpType, const std::optional<std::string>& date) {
  // An absent date becomes "", which means every date. An empty task is dropped, so the caller
  // gets an empty vector rather than a task with no files.
  TVKZarnDumpReportTaskData task = getDumpReportDataWithDumpType(dumpType, date.value_or(""));
  if (task.m_uploadFilesArray.empty()) return {};
  return {std::move(task)};
}

std::vector<TVKZarnDumpReportTaskData> TVKZarnDumpReportDataProvider::getAllTypeReportDataWithDate(
    const std::optional<std::string>& date) {
  std::vector<TVKZarnDumpReportTaskData> tasks;
  // Only table types are visited, in table order. Types without files leave no task.
  for (const PVNDumpReportTypeEntry& entry : PVNDumpReportTypeConfig) {
    TVKZarnDumpReportTaskData task = getDumpReportDataWithDumpType(entry.dumpType, date.value_or(""));
    if (!task.m_uploadFilesArray.empty()) tasks.push_back(std::move(task));
  }
  return tasks;
}

std::optional<TVKZarnDumpReportTaskData> TVKZarnDumpReportDataProvider::getTodayOneReportDataWithLimitType(
    const std::optional<std::string>& limitType, const std::vector<std::string>& limitReportIDs) {
  // Today is formatted on every call, in the local-time text the files are named with. A run that
  // crosses midnight picks up the new day.
  const std::string today = TVKZarnDayText(plat::GetClock().Now());
  std::optional<TVKZarnDumpReportTaskData> last;
  for (uint32_t group : kPriorityGroups) {
    for (const PVNDumpReportTypeEntry& entry : PVNDumpReportTypeConfig) {
      if (entry.priority != group || IsExcluded(entry.dumpType, limitType)) continue;
      // last holds the most recent task tried, so a search where every type is empty still answers
      // one task, with an empty list. It stays nullopt only when every entry was skipped.
      last = getDumpReportDataWithDumpType(entry.dumpType, today, limitReportIDs);
      // The first task with files wins, scanning group 2 before 0 and table order within a group.
      if (!last->m_uploadFilesArray.empty()) return last;
    }
  }
  return last;
}
