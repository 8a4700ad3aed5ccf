/*
 * Builds the JSON documents the header describes from a stack and shared parts held in one
 * process-wide, mutex-guarded State: the cached process name, the test sources and the user
 * information source. Each builder checks its stack first, then takes one copy of the sources
 * under the lock and calls them after the lock is released. The array forms share ArrayDocument,
 * and the disk-I/O and frame-rate forms add "custom_info" through StackWithCustomInfo. The setters
 * replace State members under the same mutex, so a change applies to documents built afterwards.
 */
#include "monitor/report/TVKZarnGetCallStackReportHandler.h"

#include <cmath>
#include <utility>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/bundle.h"
#include "monitor/report/TVKZarnCrashReportInfoUtil.h"

namespace {

constexpr char kReportVersion[] = "0.5";
constexpr char kReportType[] = "custom";
constexpr char kUnknownProcess[] = "Unknown";

// All three members are read and written only under mu; user_info_source is kept apart from
// sources, so a test's Sources without userInfo still falls back to it.
struct State {
  plat::Mutex mu;
  std::optional<std::string> process_name GUARDED_BY(mu);
  TVKZarnGetCallStackReportHandler::Sources sources GUARDED_BY(mu);
  TVKZarnGetCallStackReportHandler::UserInfoSource user_info_source GUARDED_BY(mu);
};

State& GetState() {
  static plat::NoDestructor<State> state;
  return *state;
}

std::string ProcessName() {
  State& state = GetState();
  plat::MutexLock lock(state.mu);
  // A missing bundle name is stored as "Unknown", so the bundle is asked at most once until
  // resetProcessNameForTesting clears the cache.
  if (!state.process_name) {
    std::optional<std::string> name = plat::MainBundleValue("CFBundleName");
    state.process_name = name ? *name : std::string(kUnknownProcess);
  }
  return *state.process_name;
}

// The test's sources, with the user information source in place of an
// unset test one.
TVKZarnGetCallStackReportHandler::Sources CurrentSources() {
  State& state = GetState();
  plat::MutexLock lock(state.mu);
  TVKZarnGetCallStackReportHandler::Sources sources = state.sources;
  // A test's userInfo wins over the source set by setUserInfoSource; returning a copy lets callers
  // invoke the callbacks without holding mu.
  if (!sources.userInfo) sources.userInfo = state.user_info_source;
  return sources;
}

// The crash reporter's system information, or null when there is none.
plat::Value SystemInfo(const TVKZarnGetCallStackReportHandler::Sources& sources) {
  plat::Value info =
      sources.systemInfo ? sources.systemInfo() : TVKZarnCrashReportInfoUtil::sharedInstance().getSystemInfo();
  // A non-object or empty object is reported as null, so SetIfPresent leaves "system" out.
  if (!info.is_object() || info.empty()) return plat::Value();
  return info;
}

plat::Value BinaryImages(const TVKZarnGetCallStackReportHandler::Sources& sources) {
  std::vector<plat::Value> images =
      sources.binaryImages ? sources.binaryImages() : TVKZarnCrashReportInfoUtil::sharedInstance().getBinaryImages();
  // An empty image list still gives an empty array, so every array form carries "binary_images".
  return plat::Value(plat::Value::Array(std::make_move_iterator(images.begin()), std::make_move_iterator(images.end())));
}

std::optional<plat::Value> UserInfo(const TVKZarnGetCallStackReportHandler::Sources& sources, uint64_t dump_type) {
  if (!sources.userInfo) return std::nullopt;
  // The dump type keeps only its low 32 bits, e.g. 0x100000002 reaches the source as 2.
  return sources.userInfo(static_cast<uint32_t>(dump_type));
}

void SetIfPresent(plat::Value* doc, const char* key, const plat::Value& value) {
  // Null values are skipped, so a user source answering a null value adds no "user" key.
  if (!value.is_null()) doc->Set(key, value);
}

// Only a non-empty array passes; a string, an object or an empty array makes the builder answer
// nullopt.
bool IsUsableStack(const plat::Value& stack) { return stack.is_array() && !stack.empty(); }

// The shared frame of the array forms: header, images, system, user, type.
plat::Value ArrayDocument(const std::string& report_id, uint64_t dump_type) {
  const TVKZarnGetCallStackReportHandler::Sources sources = CurrentSources();
  plat::Value doc = plat::Value::MakeObject();
  doc.Set("report", TVKZarnGetCallStackReportHandler::getCustomReportInfoWithReportID(report_id));
  doc.Set("binary_images", BinaryImages(sources));
  SetIfPresent(&doc, "system", SystemInfo(sources));
  if (std::optional<plat::Value> user = UserInfo(sources, dump_type)) SetIfPresent(&doc, "user", *user);
  // Truncated to 32 bits, then read as signed, so 0xFFFFFFFF is written as -1.
  doc.Set("dump_type", static_cast<int32_t>(static_cast<uint32_t>(dump_type)));
  return doc;
}

std::optional<std::string> StackWithCustomInfo(const plat::Value& stack, const plat::Value& custom_info,
                                               const std::string& report_id, uint64_t dump_type) {
  if (!IsUsableStack(stack)) return std::nullopt;
  plat::Value doc = ArrayDocument(report_id, dump_type);
  doc.Set("stack_string", stack);
  SetIfPresent(&doc, "custom_info", custom_info);
  return doc.ToJson();
}

}  // namespace

plat::Value TVKZarnGetCallStackReportHandler::getCustomReportInfoWithReportID(const std::string& reportID) {
  // Now() is floored to whole seconds, e.g. 1700.9 gives 1700.
  return plat::Value::MakeObject({
      {"version", kReportVersion},
      {"id", reportID},
      {"process_name", ProcessName()},
      {"timestamp", static_cast<int64_t>(std::floor(plat::GetClock().Now()))},
      {"type", kReportType},
  });
}

std::optional<std::string> TVKZarnGetCallStackReportHandler::getReportJsonDataWithCallStackString(
    const std::optional<std::string>& stack, const std::string& reportID, uint64_t dumpType,
    const std::optional<std::string>& scene) {
  // A missing or empty text gives nullopt; this form carries no "binary_images" and no
  // "dump_type".
  if (!stack || stack->empty()) return std::nullopt;
  const Sources sources = CurrentSources();
  plat::Value doc = plat::Value::MakeObject();
  doc.Set("report", getCustomReportInfoWithReportID(reportID));
  SetIfPresent(&doc, "system", SystemInfo(sources));
  // An empty scene is treated like a missing one and leaves the key out.
  if (scene && !scene->empty()) doc.Set("scene", *scene);
  if (std::optional<plat::Value> user = UserInfo(sources, dumpType)) SetIfPresent(&doc, "user", *user);
  doc.Set("stack_string", *stack);
  return doc.ToJson();
}

std::optional<std::string> TVKZarnGetCallStackReportHandler::getReportJsonDataWithPowerConsumeStack(
    const plat::Value& stack, const std::string& reportID, uint64_t dumpType) {
  if (!IsUsableStack(stack)) return std::nullopt;
  plat::Value doc = ArrayDocument(reportID, dumpType);
  doc.Set("stack_string", stack);
  return doc.ToJson();
}

std::optional<std::string> TVKZarnGetCallStackReportHandler::getReportJsonDataWithDiskIOStack(
    const plat::Value& stack, const plat::Value& customInfo, const std::string& reportID, uint64_t dumpType) {
  return StackWithCustomInfo(stack, customInfo, reportID, dumpType);
}

std::optional<std::string> TVKZarnGetCallStackReportHandler::getReportJsonDataWithFPSStack(
    const plat::Value& stack, const plat::Value& customInfo, const std::string& reportID, uint64_t dumpType) {
  return StackWithCustomInfo(stack, customInfo, reportID, dumpType);
}

std::optional<std::string> TVKZarnGetCallStackReportHandler::getReportJsonDataWithLagProfileStack(
    const plat::Value& stack) {
  // The lag profile reads no sources and no header, only the stack.
  if (!IsUsableStack(stack)) return std::nullopt;
  plat::Value doc = plat::Value::MakeObject();
  doc.Set("stack_string", stack);
  return doc.ToJson();
}

void TVKZarnGetCallStackReportHandler::setUserInfoSource(UserInfoSource source) {
  State& state = GetState();
  plat::MutexLock lock(state.mu);
  state.user_info_source = std::move(source);
}

void TVKZarnGetCallStackReportHandler::setSourcesForTesting(Sources sources) {
  State& state = GetState();
  plat::MutexLock lock(state.mu);
  state.sources = std::move(sources);
}

// Clearing every member makes each document read the real sources and the set user information
// source again.
void TVKZarnGetCallStackReportHandler::resetSourcesForTesting() { setSourcesForTesting(Sources{}); }

void TVKZarnGetCallStackReportHandler::resetProcessNameForTesting() {
  State& state = GetState();
  plat::MutexLock lock(state.mu);
  state.process_name.reset();
}
