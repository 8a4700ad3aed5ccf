/*
 * Writes, lists, reads and deletes the monitor's dump files and looks at the crash reporter's own
 * reports. Dumps live in one folder per dump type under a cached folder, named
 * "<bundle>-report-<id>-<day>-<type>.json". dumpReportWithReportType samples the stalled threads
 * and has the crash reporter write them, while saveDump writes text it is given. Listings come
 * from the crash reporter, filtered by their "<day>-<type>" tail, and each lookup rechecks the id
 * so a name stays inside its type folder. Unreadable files are deleted as they are met, and
 * handleOOMDumpFile moves a dump into the retyped folder with its type rewritten.
 */
#include "monitor/shared/TVKZarnDumpInterface.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include "Platform/crash/crash_reporter.h"
#include "Platform/crash/report_layout.h"
#include "Platform/crash/report_reader.h"
#include "Platform/foundation/clock.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/path.h"
#include "Platform/foundation/value.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/system/bundle.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "Platform/system/random.h"
#include "Platform/system/thread_sampler.h"
#include "Platform/system/threads.h"
#include "monitor/shared/TVKZarnAdapter.h"
#include "monitor/shared/TVKZarnDeviceInfo.h"
#include "monitor/shared/TVKZarnDumpReportDataProvider.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"

namespace {

// Frames kept per thread: each thread gets a fixed slot of this many addresses in one shared
// buffer.
constexpr size_t kDumpFrames = 100;

// `name` in `folder`; no path ("") when there is no folder, so nothing is
// read, written or deleted outside the dump folders.
std::string InFolder(const std::string& folder, const std::string& name) {
  return folder.empty() ? std::string() : folder + "/" + name;
}
// Sits between the bundle name and the report id in every dump file name; pathOfReportID rebuilds
// names with the same text.
const char kPrefixSeparator[] = "-report-";
// A batch read skips bigger files; a single read takes any size it can hold.
constexpr size_t kMaxBatchDumpBytes = 4000000;
constexpr size_t kMaxSingleDumpBytes = 64 * 1024 * 1024;
// The dump type an OOM dump is rewritten to; its folder is named after this number too.
constexpr uint32_t kRetypedDumpType = 2010;
const char kExtension[] = ".json";

// The dump folder path, filled once the folder can be found and shared by every thread under mu.
struct DumpFolder {
  plat::Mutex mu;
  std::string path GUARDED_BY(mu);
};
DumpFolder& TheDumpFolder() {
  // Never destroyed, so the lock and the path stay usable while the process exits.
  static plat::NoDestructor<DumpFolder> folder;
  return *folder;
}

// The crash reporter's bundle name: its listings find a dump only under
// the name it writes its own reports with.
std::string BundleName() { return plat::crash::CrashReporter::Shared().bundle_name(); }

std::string NewUUID() {
  uint8_t bytes[16];
  plat::RandomBytes(bytes, sizeof bytes);
  // Forces the version nibble to 4 and the top variant bits to binary 10, the layout of a random
  // UUID; all other bits stay random.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return pvn_uuidToString(bytes);
}

// The main thread first (the stall is its: it leads as the "crashed"
// one); with `all`, every other thread but the caller.
std::vector<plat::crash::DumpThread> Threads(bool all) {
  std::vector<pid_t> tids = {plat::MainThreadTid()};
  if (all) {
    const pid_t self = plat::CurrentThreadTid();
    for (long id : plat::ThreadIds().value_or(std::vector<long>())) {
      const auto tid = static_cast<pid_t>(id);
      // Skips the caller and a repeat of the main thread, and stops adding once the list, main
      // thread included, reaches plat::kThreadSamplerMaxThreads.
      if (tid != self && tid != tids[0] && tids.size() < plat::kThreadSamplerMaxThreads) tids.push_back(tid);
    }
  }
  // Buffers are ready before any thread is held.
  std::vector<uint64_t> storage(tids.size() * kDumpFrames, 0);
  std::vector<uint64_t*> buffers(tids.size());
  // Thread i owns storage elements i*100 up to i*100+99, so with 3 threads the third starts at
  // element 200.
  for (size_t i = 0; i < tids.size(); ++i) buffers[i] = storage.data() + i * kDumpFrames;
  std::vector<size_t> lengths(tids.size(), 0);
  (void)plat::BacktraceThreads(tids.data(), tids.size(), buffers.data(), kDumpFrames, lengths.data());  // size checked above
  std::vector<plat::crash::DumpThread> threads(tids.size());
  for (size_t i = 0; i < tids.size(); ++i) {
    threads[i].tid = tids[i];
    threads[i].crashed = i == 0;
    if (i == 0) threads[i].name = "main";
    // Only the lengths[i] frames actually captured are copied; a thread left at length 0 gets no
    // frames.
    threads[i].frames.assign(buffers[i], buffers[i] + lengths[i]);
  }
  return threads;
}

}  // namespace

// The error argument is ignored; this encoder never reports one.
std::string TVKZarnCrashBlockJsonUtil::jsonEncode(const plat::Value& object, std::string*) { return object.ToJson(); }

std::optional<plat::Value> TVKZarnCrashBlockJsonUtil::jsonDecode(std::string_view bytes, std::string* error) {
  plat::crash::JsonLimits limits = plat::crash::ReportLimits();
  // Nulls are dropped and a partial value is kept on error, so callers must check the error text
  // as well as the value.
  limits.drop_nulls = true;
  limits.keep_partial = true;
  plat::crash::JsonDecoded decoded = plat::crash::DecodeJsonBounded(bytes, limits);
  if (error != nullptr) *error = decoded.error;
  return std::move(decoded.value);
}

std::string TVKZarnDayText(double seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1; the day is the one in
  // local time.
  localtime_r(&t, &local);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return text;
}

std::optional<std::string> TVKZarnDumpInterface::dumpReportWithReportType(uint32_t type, bool suspendAllThreads,
                                                                          bool enableSnapshot) {
  // Shorthand for no reason, no CPU figure, and a path in the monitor's own dump folder.
  return dumpReportWithReportType(type, "", suspendAllThreads, enableSnapshot, false, true);
}

std::optional<std::string> TVKZarnDumpInterface::dumpReportWithReportType(uint32_t type, const std::string& reason,
                                                                          bool suspendAllThreads, bool enableSnapshot,
                                                                          bool writeCpuUsage, bool selfDefinedPath) {
  // The crash reporter's user report, in its one layout: the stall's
  // threads (taken here, main thread first), "dump_type", the loaded images
  // and the report callbacks' "user" entries (the context of the moment).
  plat::crash::UserDump dump;
  dump.name = std::to_string(type);
  dump.reason = reason;
  dump.dump_type = type;
  dump.snapshot = enableSnapshot;
  // appCpuUsage answers -1 on failure, and that -1 is recorded as is.
  if (writeCpuUsage) dump.cpu_usage = static_cast<double>(TVKZarnDeviceInfo::appCpuUsage());
  // Without a path of its own the dump goes to the crash reporter's store.
  if (selfDefinedPath) {
    dump.path = genFilePathWithReportType(type);
    if (dump.path->empty()) return std::nullopt;  // no dump folder (said when it was refused)
  }
  // Threads are sampled only after the path is settled, so a missing folder returns before any
  // thread is held.
  dump.threads = Threads(suspendAllThreads);
  if (!plat::crash::CrashReporter::Shared().WriteUserDump(dump)) {
    ZARN_ERROR("write dump %s fail", dump.path.value_or("to the crash reporter's store").c_str());
    return std::nullopt;
  }
  // With selfDefinedPath false, dump.path stays unset, so the result is nullopt even when the
  // write succeeds.
  return dump.path;
}

std::optional<std::string> TVKZarnDumpInterface::saveDump(const std::string& data, uint32_t type,
                                                          const std::string& reportID) {
  // Unlike genFilePathWithReportType(type), the id here comes from the caller; newReportID gives a
  // fresh one.
  const std::string path = genFilePathWithReportType(type, reportID);
  if (path.empty()) return std::nullopt;  // no dump folder (said when it was refused)
  // Written under a temporary name and renamed, with mode 0600, so a reader never sees half a
  // dump.
  plat::file::FileStatus status = plat::file::WriteFileAtomically(path, data, 0600);
  if (!status.ok()) {
    ZARN_ERROR("save dump %s fail: %s", path.c_str(), status.message().c_str());
    return std::nullopt;
  }
  // Every consumer of dumps of this type gets its name for it.
  plat::crash::CrashReporter::Shared().PublishReport(path);
  return path;
}

std::string TVKZarnDumpInterface::newReportID() { return NewUUID(); }

std::string TVKZarnDumpInterface::genFilePathWithReportType(uint32_t type) {
  return genFilePathWithReportType(type, NewUUID());
}

std::string TVKZarnDumpInterface::genFilePathWithReportType(uint32_t type, const std::string& reportID) {
  // For type 3 and id U this gives "<bundle>-report-U-<day>-3.json" inside the folder for type 3,
  // or "" when that folder is unavailable.
  const std::string day = TVKZarnDayText(plat::GetClock().Now());
  return InFolder(TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(type),
                  BundleName() + kPrefixSeparator + reportID + "-" + day + "-" + std::to_string(type) + kExtension);
}

std::string TVKZarnCrashBlockFileHandler::diretoryOfUserDump() {
  DumpFolder& folder = TheDumpFolder();
  plat::MutexLock lock(folder.mu);
  // Kept once made; asked for again while it cannot be (that is logged).
  if (folder.path.empty()) folder.path = TVKZarnPathUtil::crashBlockPluginCachePath().value_or("");
  return folder.path;
}

std::string TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(uint32_t type) {
  const std::string path = InFolder(diretoryOfUserDump(), std::to_string(type));
  std::string error;
  // An existing folder is reused and a missing one is made with its parents, mode 0700. A failure
  // returns "", which InFolder turns into empty paths, so callers touch no files elsewhere.
  if (!path.empty() && !plat::file::IsFolder(path) && !plat::CreateDirectories(path, 0700, &error)) {
    ZARN_ERROR("cannot make folder %s: %s", path.c_str(), error.c_str());
    return std::string();
  }
  return path;
}

std::string TVKZarnCrashBlockFileHandler::getLaunchBlockRecordFilePath() {
  return InFolder(diretoryOfUserDump(), "LaunchBlockRecord.dat");
}

std::string TVKZarnCrashBlockFileHandler::getStackFeatFilePath() { return InFolder(diretoryOfUserDump(), "stackfeat.dat"); }

std::string TVKZarnCrashBlockFileHandler::p_getFileSuffixWithType(uint32_t type, const std::string& date) {
  // With no date, type 3 gives "-3" and matches that type on every day; with a date D it gives
  // "D-3".
  return date.empty() ? "-" + std::to_string(type) : date + "-" + std::to_string(type);
}

std::vector<std::string> TVKZarnCrashBlockFileHandler::getLagReportIDWithType(
    uint32_t type, const std::string& date, const std::vector<std::string>& limit) {
  std::vector<std::string> ids = getLagReportIDWithType(type, date);
  // An empty limit means no filtering; otherwise only the listed ids also found in limit are kept,
  // in listing order.
  if (limit.empty()) return ids;
  std::vector<std::string> kept;
  for (std::string& id : ids) {
    if (std::find(limit.begin(), limit.end(), id) != limit.end()) kept.push_back(std::move(id));
  }
  return kept;
}

std::string TVKZarnCrashBlockFileHandler::getLagDataWithReportIDArray(const std::vector<std::string>& reportIDs,
                                                                     uint32_t type) {
  plat::Value dumps = plat::Value::MakeArray();
  for (const std::string& id : reportIDs) {
    // An unsafe id is skipped and nothing is deleted for it, since its path could leave the type
    // folder.
    if (!isSafeReportID(id)) {
      ZARN_ERROR("illegal report id %s", id.c_str());
      continue;
    }
    const std::string path = pathOfReportID(id, type);
    std::string text;
    plat::file::FileStatus status = plat::file::ReadStateFile(path, kMaxBatchDumpBytes, &text);
    // A file above kMaxBatchDumpBytes (4000000 bytes) fails the read with EFBIG and is deleted, so
    // later batches do not meet it again.
    if (status.error_number() == EFBIG) {
      ZARN_ERROR("file is too big %s fail", path.c_str());
      deleteLagDataWithReportID(id, type);
      continue;
    }
    if (!status.ok() || text.empty()) {
      ZARN_ERROR("get file %s fail", path.c_str());
      deleteLagDataWithReportID(id, type);
      continue;
    }
    std::string error;
    std::optional<plat::Value> decoded = TVKZarnCrashBlockJsonUtil::jsonDecode(text, &error);
    // keep_partial may return a value together with an error, so both are checked, and any failure
    // deletes the file.
    if (!decoded || !error.empty()) {
      ZARN_ERROR("get file JSON data from %s: %s", path.c_str(), error.empty() ? "no value" : error.c_str());
      deleteLagDataWithReportID(id, type);
      continue;
    }
    dumps.Push(std::move(*decoded));
  }
  // The result is a JSON array of the dumps that decoded, in the order of reportIDs.
  return TVKZarnCrashBlockJsonUtil::jsonEncode(dumps);
}

std::optional<std::string> TVKZarnCrashBlockFileHandler::getLagDataWithReportID(const std::string& reportID,
                                                                               uint32_t type) {
  if (!isSafeReportID(reportID)) {
    ZARN_ERROR("illegal report id %s", reportID.c_str());
    return std::nullopt;
  }
  const std::string path = pathOfReportID(reportID, type);
  std::string text;
  // A single read allows up to kMaxSingleDumpBytes (64 MiB) and returns the raw text without
  // parsing it.
  if (!plat::file::ReadStateFile(path, kMaxSingleDumpBytes, &text).ok() || text.empty()) {
    ZARN_ERROR("get file %s fail", path.c_str());
    deleteLagDataWithReportID(reportID, type);
    return std::nullopt;
  }
  return text;
}

bool TVKZarnCrashBlockFileHandler::haveLagFilesOnType(uint32_t type) { return !getLagReportIDWithType(type, "").empty(); }

bool TVKZarnCrashBlockFileHandler::haveLagFilesOnDate(const std::string& date, uint32_t type) {
  return !getLagReportIDWithType(type, date).empty();
}

bool TVKZarnCrashBlockFileHandler::haveLagFiles() {
  // True at the first configured dump type that has any file; false when none does or the
  // configuration is empty.
  for (const PVNDumpReportTypeEntry& entry : PVNDumpReportTypeConfig) {
    if (haveLagFilesOnType(static_cast<uint32_t>(entry.dumpType))) return true;
  }
  return false;
}

bool TVKZarnCrashBlockFileHandler::haveLagFilesOnDate(const std::string& date) {
  for (const PVNDumpReportTypeEntry& entry : PVNDumpReportTypeConfig) {
    if (haveLagFilesOnDate(date, static_cast<uint32_t>(entry.dumpType))) return true;
  }
  return false;
}

bool TVKZarnCrashBlockFileHandler::isSafeReportID(const std::string& reportID) {
  // Rejects ids that could name another folder (a slash, "..", an embedded NUL) and the empty id,
  // which would name no report.
  return !reportID.empty() && reportID.find('/') == std::string::npos && reportID.find("..") == std::string::npos &&
         reportID.find('\0') == std::string::npos;
}

bool TVKZarnCrashBlockFileHandler::p_isCrashReportID(const std::string& reportID) {
  size_t parts = 1;
  for (char c : reportID) {
    if (c == '-') ++parts;
  }
  // Counts the '-'-separated parts: "a-b" has 2 and is kept, while an id with five or more dashes
  // has 6 or more parts and is not taken as a crash report id.
  return parts < 6;
}

std::optional<std::vector<std::string>> TVKZarnCrashBlockFileHandler::getAllCrashReportID() {
  std::vector<std::string> all = plat::crash::CrashReporter::Shared().ReportIds();
  // nullopt when the crash reporter lists nothing; when reports exist but none passes the filter
  // the list is empty, which callers treat the same way.
  if (all.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (std::string& id : all) {
    if (p_isCrashReportID(id)) ids.push_back(std::move(id));
  }
  return ids;
}

std::optional<std::vector<std::string>> TVKZarnCrashBlockFileHandler::getAllCrashReportPath() {
  std::optional<std::vector<std::string>> ids = getAllCrashReportID();
  if (!ids || ids->empty()) return std::nullopt;
  const plat::crash::CrashReporter& reporter = plat::crash::CrashReporter::Shared();
  const std::string store = reporter.store_folder();
  std::vector<std::string> paths;
  // One path per id, built in the reporter's store folder, in id order.
  for (const std::string& id : *ids) paths.push_back(reporter.ReportPathInFolder(store, id));
  return paths;
}

bool TVKZarnCrashBlockFileHandler::hasCrashReport() {
  std::optional<std::vector<std::string>> ids = getAllCrashReportID();
  return ids && !ids->empty();
}

std::optional<std::string> TVKZarnCrashBlockFileHandler::loadPendingCrashReportID() {
  std::optional<std::vector<std::string>> ids = getAllCrashReportID();
  if (!ids || ids->empty()) return std::nullopt;
  return ids->front();
}

std::optional<TVKZarnCrashBlockFileHandler::PendingCrashReport>
TVKZarnCrashBlockFileHandler::getPendingCrashReportInfo() {
  // The oldest report that can be read: a damaged one is deleted and the
  // next one is the pending one (it does not wait for another start).
  for (const std::string& id : getAllCrashReportID().value_or(std::vector<std::string>())) {
    uint64_t number = 0;
    // An id that does not parse ends the search with nullopt instead of moving on to the next one.
    if (!plat::crash::ParseReportId(id, &number)) return std::nullopt;
    std::optional<plat::Value> report = plat::crash::CrashReporter::Shared().ReadReport(number);
    // The report is re-encoded to text, and a missing or empty report counts as damaged.
    std::string data = report ? TVKZarnCrashBlockJsonUtil::jsonEncode(*report) : std::string();
    if (data.empty()) {
      ZARN_WARNING("load pending crash report, json data is nil");
      deleteCrashDataWithReportID(id);
      continue;
    }
    ZARN_INFO("load pending crash report data %s", id.c_str());
    return PendingCrashReport{id, std::move(data)};
  }
  return std::nullopt;
}

void TVKZarnCrashBlockFileHandler::deleteCrashDataWithReportID(const std::string& reportID) {
  ZARN_INFO("delete crash report data with reportID : %s", reportID.c_str());
  uint64_t number = 0;
  // An id that does not parse deletes nothing.
  if (plat::crash::ParseReportId(reportID, &number)) (void)plat::crash::CrashReporter::Shared().DeleteReport(number);  // logs itself
}

void TVKZarnCrashBlockFileHandler::handleOOMDumpFile(const std::string& path) {
  if (path.empty()) return;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // Splitting "a/7/x.json" gives "a", "7" and "x.json"; a leading slash adds an empty first
    // part.
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // At least a folder, a type folder and a file name are needed.
  if (parts.size() <= 2) {
    ZARN_WARNING("%s path is illegal", path.c_str());
    return;
  }
  const std::string file_name = parts.back();
  const std::string old_type_text = parts[parts.size() - 2];
  // The type is the folder just above the file; text that is not a number gives 0.
  const auto old_type = static_cast<uint32_t>(std::strtoul(old_type_text.c_str(), nullptr, 10));
  // The file is looked for under the current dump folder, not at the given path, so only a dump in
  // our folders is moved.
  const std::string rebuilt = InFolder(diretoryOfUserDumpWithType(old_type), file_name);
  if (rebuilt.empty() || !plat::file::IsRegularFile(rebuilt)) {
    ZARN_WARNING("%s is not exist", rebuilt.c_str());
    return;
  }
  ZARN_INFO("last oom dump file path: %s", rebuilt.c_str());
  std::string text;
  std::optional<plat::Value> report;
  std::string decode_error = "unreadable";
  if (plat::file::ReadStateFile(rebuilt, kMaxSingleDumpBytes, &text).ok()) {
    report = TVKZarnCrashBlockJsonUtil::jsonDecode(text, &decode_error);
  }
  if (!report || !report->is_object() || !decode_error.empty()) {
    ZARN_WARNING("Error decoding JSON data from %s: %s", rebuilt.c_str(),
                 decode_error.empty() ? "no object" : decode_error.c_str());
    return;
  }
  namespace r = plat::crash::report;
  plat::Value* crash = report->Find(r::kCrash);
  plat::Value* error = crash != nullptr && crash->is_object() ? crash->Find(r::kError) : nullptr;
  plat::Value* user_reported = error != nullptr && error->is_object() ? error->Find(r::kUserReported) : nullptr;
  // dump_type is rewritten only when crash, error and user_reported are all objects; otherwise the
  // dump moves with its content unchanged.
  if (user_reported != nullptr && user_reported->is_object()) user_reported->Set(r::kDumpType, kRetypedDumpType);
  std::string new_name = file_name;
  const std::string new_type_text = std::to_string(kRetypedDumpType);
  if (!old_type_text.empty()) {
    // Every occurrence of the old type text in the name is replaced, and the scan resumes after
    // each inserted text, so with old type 7 "-7.json" becomes "-2010.json".
    for (size_t at = new_name.find(old_type_text); at != std::string::npos;
         at = new_name.find(old_type_text, at + new_type_text.size())) {
      new_name.replace(at, old_type_text.size(), new_type_text);
    }
  }
  // The retyped file is written in full before the original is removed, so a failed write leaves
  // the original where it was.
  const std::string new_path = InFolder(diretoryOfUserDumpWithType(kRetypedDumpType), new_name);
  if (new_path.empty() ||
      !plat::file::WriteFileAtomically(new_path, TVKZarnCrashBlockJsonUtil::jsonEncode(*report), 0600).ok()) {
    ZARN_ERROR("save json data to %s fail", new_path.c_str());
    return;
  }
  (void)plat::file::Remove(rebuilt);  // the dump lives on under its new type
  ZARN_INFO("Get a oom dump file");
}

std::vector<std::string> TVKZarnCrashBlockFileHandler::getLagReportIDWithType(uint32_t type,
                                                                              const std::string& date) {
  const std::string suffix = p_getFileSuffixWithType(type, date);
  // The crash reporter's listing of the folder: oldest first, temporary
  // files never listed.
  std::vector<std::string> ids;
  for (std::string& id : plat::crash::CrashReporter::Shared().ReportIdsInFolder(diretoryOfUserDumpWithType(type))) {
    // Keeps only names ending in the suffix: with suffix "-3", an id ending in "-13" is dropped.
    if (id.size() < suffix.size() || id.compare(id.size() - suffix.size(), std::string::npos, suffix) != 0) continue;
    ids.push_back(std::move(id));
  }
  return ids;
}

std::string TVKZarnCrashBlockFileHandler::pathOfReportID(const std::string& reportID, uint32_t type) {
  // For a file named by genFilePathWithReportType, the id here must include its "-<day>-<type>"
  // tail.
  return InFolder(diretoryOfUserDumpWithType(type), BundleName() + kPrefixSeparator + reportID + kExtension);
}

void TVKZarnCrashBlockFileHandler::deleteLagDataWithReportID(const std::string& reportID, uint32_t type) {
  // The same check the readers use, so a delete never reaches outside the type folder.
  if (!isSafeReportID(reportID)) {
    ZARN_ERROR("illegal report id %s, nothing deleted", reportID.c_str());
    return;
  }
  const std::string path = pathOfReportID(reportID, type);
  plat::file::FileStatus status = plat::file::Remove(path);
  if (!status.ok()) ZARN_ERROR("remove %s fail: %s", path.c_str(), status.message().c_str());
}

void TVKZarnCrashBlockFileHandler::resetForTesting() {
  plat::MutexLock lock(TheDumpFolder().mu);
  // The next diretoryOfUserDump call then asks for the folder anew.
  TheDumpFolder().path.clear();
}
