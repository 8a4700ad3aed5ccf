// Which stored lag dumps to upload. A task names one dump type and the
// report IDs of its stored dumps; the provider answers the tasks of one type
// for a date, of every type for a date, or of the single most important
// type that has dumps today. Importance comes from the fixed table
// PVNDumpReportTypeConfig: priority group 2 is tried first, then 1, then 0.
//
// A date is the "yyyy-MM-dd" text dump files are named with; an empty (or
// absent) date means every date.
//
// Thread safety: stateless class methods over the dump files; callable from
// any thread (the table is constant, today's date is formatted per call).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TVKZarnDumpReportTaskData {
 public:
  // Report IDs of stored dumps of m_dumpType, in the order the dump folder
  // lists them (oldest first).
  std::vector<std::string> m_uploadFilesArray;
  uint64_t m_dumpType = 0;

  // "Task info: dumpType[<type>] fileCount[<number of IDs>]".
  std::string description() const;
};

struct PVNDumpReportTypeEntry {
  uint64_t dumpType;
  uint32_t priority;
};

// Dump type to priority group. Only the types listed here are selected by
// getAllTypeReportDataWithDate() and getTodayOneReportDataWithLimitType();
// the order within one group carries no meaning.
inline constexpr std::array<PVNDumpReportTypeEntry, 10> PVNDumpReportTypeConfig = {{
    {2010, 2},
    {2001, 2},
    {2009, 2},
    {2007, 2},
    {2011, 2},
    {2013, 2},
    {2002, 0},
    {2003, 0},
    {2005, 0},
    {2014, 0},
}};

class TVKZarnDumpReportDataProvider {
 public:
  // The task of `dumpType` for `date`; its list may be empty.
  static TVKZarnDumpReportTaskData getDumpReportDataWithDumpType(uint64_t dumpType, const std::string& date);
  // The same, listing only IDs in `limitReportIDs` when that is not empty.
  static TVKZarnDumpReportTaskData getDumpReportDataWithDumpType(uint64_t dumpType, const std::string& date,
                                                                 const std::vector<std::string>& limitReportIDs);
  // The task of `dumpType` for every date.
  static TVKZarnDumpReportTaskData getDumpReportDataWithDumpType(uint64_t dumpType);
  // The task of `dumpType` for `date` when it has dumps, else nothing.
  static std::vector<TVKZarnDumpReportTaskData> getReportDataWithType(uint64_t dumpType,
                                                                      const std::optional<std::string>& date);
  // One task per type of PVNDumpReportTypeConfig that has dumps on `date`,
  // in the table's order.
  static std::vector<TVKZarnDumpReportTaskData> getAllTypeReportDataWithDate(const std::optional<std::string>& date);
  // The task of today's most important type not excluded by `limitType`: a
  // type is excluded when both texts are non-empty and `limitType` contains
  // the type's decimal text. When no type has dumps today the answer is the
  // last task tried (empty list), or nullopt when every type was excluded.
  static std::optional<TVKZarnDumpReportTaskData> getTodayOneReportDataWithLimitType(
      const std::optional<std::string>& limitType, const std::vector<std::string>& limitReportIDs);
};
