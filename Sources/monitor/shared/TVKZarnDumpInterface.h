// Lag dump files. Every dump is a JSON report in the folder of its type
// below the "CrashBlock" folder, named
//   <bundle name>-report-<base ID>-<yyyy-MM-dd>-<type>.json
// so the report ID "<base ID>-<day>-<type>" tells day and type without an
// index. The base ID is a new upper-case UUID unless the caller gives one.
//
// A dump of the main thread is the crash reporter's report of a user dump,
// in its one layout (Platform/crash/report_layout.h): "crash" "error" of
// type "user" whose "user_reported" holds the dump type as "name" and as
// "dump_type"; the main thread first, marked "crashed" (the stall is its),
// and with suspend-all-threads every other thread after it; the loaded
// images; the report callbacks' "user" entries (the context of the moment).
// Without a self-defined path a dump goes to the crash reporter's store.
//
// Thread safety: class methods without shared mutable state except the
// once-computed dump folder; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/foundation/value.h"

class TVKZarnDumpInterface {
 public:
  // The long form with an empty reason, CPU usage off and a generated path.
  static std::optional<std::string> dumpReportWithReportType(uint32_t type, bool suspendAllThreads,
                                                             bool enableSnapshot);
  // Writes the dump (into the crash reporter's store without a self-defined
  // path); answers its path (nullopt when no path was asked for or the file
  // could not be written).
  static std::optional<std::string> dumpReportWithReportType(uint32_t type, const std::string& reason,
                                                             bool suspendAllThreads, bool enableSnapshot,
                                                             bool writeCpuUsage, bool selfDefinedPath);
  // Writes ready report data atomically; answers the path written, nullopt
  // (and an error line) when it could not be written.
  static std::optional<std::string> saveDump(const std::string& data, uint32_t type, const std::string& reportID);
  static std::string genFilePathWithReportType(uint32_t type);
  // A new base ID: a random UUID as upper-case 8-4-4-4-12 text.
  static std::string newReportID();
  static std::string genFilePathWithReportType(uint32_t type, const std::string& reportID);
};

class TVKZarnCrashBlockFileHandler {
 public:
  // The dump folder and its type folders, made when missing; every path
  // below is "" (no path: nothing is read, written or deleted) while the
  // folder cannot be made, which is logged.
  static std::string diretoryOfUserDump();
  static std::string diretoryOfUserDumpWithType(uint32_t type);
  static std::string getLaunchBlockRecordFilePath();
  static std::string getStackFeatFilePath();
  // "<day>-<type>" for a non-empty day, else "-<type>".
  static std::string p_getFileSuffixWithType(uint32_t type, const std::string& date);
  // The type folder's report IDs, oldest first, ending with the suffix.
  static std::vector<std::string> getLagReportIDWithType(uint32_t type, const std::string& date);
  static std::string pathOfReportID(const std::string& reportID, uint32_t type);
  static void deleteLagDataWithReportID(const std::string& reportID, uint32_t type);
  // Only IDs that appear in `limit` when it is non-empty.
  static std::vector<std::string> getLagReportIDWithType(uint32_t type, const std::string& date,
                                                         const std::vector<std::string>& limit);
  // JSON text of an array of the decoded dumps; a dump that cannot be read,
  // is over 4,000,000 bytes or is no JSON is deleted and skipped.
  static std::string getLagDataWithReportIDArray(const std::vector<std::string>& reportIDs, uint32_t type);
  // The raw text of one dump; nullopt (and the dump deleted) when unreadable.
  static std::optional<std::string> getLagDataWithReportID(const std::string& reportID, uint32_t type);
  static bool haveLagFilesOnType(uint32_t type);
  static bool haveLagFilesOnDate(const std::string& date, uint32_t type);
  // Whether any type of the upload priority table (PVNDumpReportTypeConfig)
  // has dumps (on `date`); other types do not count.
  static bool haveLagFiles();
  static bool haveLagFilesOnDate(const std::string& date);
  // A report ID names a file inside its type folder only when it is not
  // empty and holds no "/", no ".." and no NUL; every read and delete by ID
  // refuses other IDs (they may come back from a host).
  static bool isSafeReportID(const std::string& reportID);

  // The crash reporter's own store. A crash report ID splits at "-" into
  // fewer than 6 parts (dump IDs have more) and addresses the store as a
  // hexadecimal 64-bit number.
  static bool p_isCrashReportID(const std::string& reportID);
  // The store's crash report IDs, oldest first; nullopt when the store
  // lists no report at all.
  static std::optional<std::vector<std::string>> getAllCrashReportID();
  // The store paths of those IDs; nullopt when there is none.
  static std::optional<std::vector<std::string>> getAllCrashReportPath();
  static bool hasCrashReport();
  static std::optional<std::string> loadPendingCrashReportID();
  struct PendingCrashReport {
    std::string reportID;
    std::string crashData;  // the report as compact JSON
  };
  // The oldest crash report that can be read; the unreadable ones before it
  // are deleted on the way. nullopt when there is none.
  static std::optional<PendingCrashReport> getPendingCrashReportInfo();
  // Deletes the store's report when the ID scans as hexadecimal; any other
  // ID deletes nothing.
  static void deleteCrashDataWithReportID(const std::string& reportID);
  // Moves the previous run's block dump (its path as that run knew it) to
  // type 2010, with "dump_type" 2010 in its "user_reported" object.
  static void handleOOMDumpFile(const std::string& path);

  // The kept dump folder is recomputed at the next call (tests that move
  // the cache root).
  static void resetForTesting();
};

// The JSON codec of the dump layer, over the crash reporter's bounded
// decoder (Platform/crash/report_reader.h). Decoding drops the null elements
// of arrays and the null members of objects, and keeps what was decoded
// before an error (the error is written to `error`, when given). Encoding
// is compact; its error out-parameter is never written.
class TVKZarnCrashBlockJsonUtil {
 public:
  static std::string jsonEncode(const plat::Value& object, std::string* error = nullptr);
  // nullopt when nothing could be decoded.
  static std::optional<plat::Value> jsonDecode(std::string_view bytes, std::string* error = nullptr);
};

// The name the day is written with ("yyyy-MM-dd", local time) for `seconds`
// since 1970.
std::string TVKZarnDayText(double seconds);
