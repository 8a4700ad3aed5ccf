/*
 * Turns stored crash and lag-monitor reports, parsed as plat::Value trees, into exception or
 * long-task telemetry events. handleReports passes each report to recordReport. recordReport drops
 * reports whose shape unusableReason rejects and sends frame-rate dumps to recordFrameRateDump.
 * For the rest it derives a name and a reason from the error object, builds the stack text from
 * the thread list, and lists the binary images the frames name, or every image when no frame names
 * one. It then records the event through otel(), with the report's user context copied onto it. In
 * both paths the stack text is kept within TVK_MAX_VALUE_LEN_IN_EVENT characters.
 */
#include "monitor/crash/TVKCapturePerformancePipeline.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "Platform/crash/crash_reporter.h"
#include "Platform/crash/report_layout.h"
#include "Platform/foundation/format.h"
#include "Platform/foundation/path.h"
#include "core/event/TVKDate.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/VynEventBuilder.h"
#include "core/utils/NSArray+TVK.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKUUID.h"

namespace {

namespace r = plat::crash::report;

// A value's text when it is a string, else nullopt (nil).
TVKOptionalString Text(const plat::Value& v) {
  // A field of any other type, such as a number, yields nullopt, so callers treat a wrongly typed
  // field the same as a missing one.
  if (v.is_string()) return v.str();
  return std::nullopt;
}

bool Present(const plat::Value& v) { return !v.is_null(); }

// A missing or non-integer field reads as 0 through AsInt's default, so a frame with no addresses
// computes its offsets from 0.
uint64_t Number(const plat::Value& v) { return static_cast<uint64_t>(v.AsInt(0)); }

using plat::Format;

}  // namespace

// The platform's name wins when it knows the pair; otherwise the table below applies, e.g. (12,
// 11) gives "armv7s", (0x0100000C, 2) gives "arm64e", and (99, 3) gives "unknown(99,3)".
std::string TVKCrashReportHelper::cpuArchForMajor(int32_t major, int32_t minor) {
  if (auto known = plat::crash::CrashReporter::ArchitectureName(major, minor)) return *known;
  switch (major) {
    case 7: return "i386";
    case 12:
      switch (minor) {
        case 6: return "armv6";
        case 7:
        case 8: return "arm";
        case 9: return "armv7";
        case 10: return "armv7f";
        case 11: return "armv7s";
        case 12: return "armv7k";
        default: return "arm";
      }
    case 0x01000007: return "x86_64";
    case 0x0100000C: return minor == 2 ? "arm64e" : "arm64";
    default: return Format("unknown(%d,%d)", major, minor);
  }
}

// Returns the first thread in the list whose crashed flag is true; with no list, or no flagged
// thread, it falls back to the crash's crashed_thread entry, which may be null.
const plat::Value& TVKCapturePerformancePipeline::crashedThread(const plat::Value& report) const {
  const plat::Value& crash = report[r::kCrash];
  const plat::Value& threads = crash[r::kThreads];
  if (threads.is_array()) {
    for (const auto& thread : threads.array())
      if (thread[r::kCrashed].AsBool()) return thread;
  }
  return crash[r::kCrashedThread];
}

// True only for a bad access at an invalid address where some numeric basic register of the
// crashed thread equals the numeric address the process recorded for its last deallocated
// exception.
bool TVKCapturePerformancePipeline::isZombieNSException(const plat::Value& report) const {
  const plat::Value& mach = report[r::kCrash][r::kError][r::kMach];
  // Comparing optionals makes a missing or non-string name fail the test just like a different
  // name.
  if (Text(mach[r::kExceptionName]) != std::optional<std::string>("EXC_BAD_ACCESS")) return false;
  if (Text(mach[r::kCodeName]) != std::optional<std::string>("KERN_INVALID_ADDRESS")) return false;
  const plat::Value& freed = report[r::kProcess][r::kLastDeallocedException];
  const plat::Value* address = freed.Find(r::kAddress);
  if (address == nullptr || !address->is_number()) return false;
  const plat::Value& registers = crashedThread(report)[r::kRegisters][r::kBasic];
  if (!registers.is_object()) return false;
  for (const auto& [name, value] : registers.object()) {
    (void)name;
    if (value.is_number() && Number(value) == Number(*address)) return true;
  }
  return false;
}

// Each frame becomes one line ending in CRLF. Each frame's image file name is appended to
// filtered_binary_images the first time it appears, in first-seen order. Example: symbol "main" at
// 0x1000 with instruction 0x1010 ends in "main + 16"; without a symbol, the offset is taken from
// the object address.
std::string TVKCapturePerformancePipeline::backtraceString(const plat::Value& backtrace,
                                                           std::vector<std::string>& filtered_binary_images) const {
  std::string text;
  const plat::Value& contents = backtrace[r::kContents];
  if (!contents.is_array()) return text;
  for (const auto& frame : contents.array()) {
    const uint64_t instruction = Number(frame[r::kInstructionAddr]);
    const uint64_t object_address = Number(frame[r::kObjectAddr]);
    const uint64_t symbol_address = Number(frame[r::kSymbolAddr]);
    const TVKOptionalString object_path = Text(frame[r::kObjectName]);
    const TVKOptionalString object_name =
        object_path ? TVKOptionalString(std::string(plat::LastPathComponent(*object_path))) : std::nullopt;
    const TVKOptionalString symbol = Text(frame[r::kSymbolName]);
    // The image name is left-justified in 30 columns, then a tab, then the instruction address as
    // 16 zero-padded hex digits.
    const std::string head =
        Format("%-30s\t0x%016" PRIx64, object_name ? object_name->c_str() : "", instruction);
    const std::string tail = symbol ? Format("%s + %" PRIu64, symbol->c_str(), instruction - symbol_address)
                                    : Format("0x%" PRIx64 " + %" PRIu64, object_address, instruction - object_address);
    if (object_name && std::find(filtered_binary_images.begin(), filtered_binary_images.end(), *object_name) ==
                           filtered_binary_images.end()) {
      filtered_binary_images.push_back(*object_name);
    }
    text += head + " " + tail + "\r\n";
  }
  return text;
}

// A crashed thread appends its index text to crashed_thread_id without a separator, so crashed
// threads 3 and 5 would leave "35". The title is "Crashed" or empty, followed by " name: " and the
// thread name or, failing that, the dispatch queue.
plat::Value TVKCapturePerformancePipeline::threadStringFromThread(
    const plat::Value& thread, std::string& crashed_thread_id, std::vector<std::string>& filtered_binary_images) const {
  const bool crashed = thread[r::kCrashed].AsBool();
  const int64_t index = thread[r::kIndex].AsInt(0);
  const std::string index_text = std::to_string(index);
  if (crashed) crashed_thread_id += index_text;
  const std::string backtrace = backtraceString(thread[r::kBacktrace], filtered_binary_images);
  std::string title = crashed ? "Crashed" : "";
  if (auto name = Text(thread[r::kName])) {
    title += " name: " + *name;
  } else if (auto queue = Text(thread[r::kDispatchQueue])) {
    title += " name: Dispatch queue: " + *queue;
  }
  plat::Value entry = plat::Value::MakeObject();
  entry.Set("call_stack.thread.name", plat::Value(title));
  entry.Set("call_stack.thread.id", plat::Value(index));
  entry.Set("call_stack.info", plat::Value(backtrace));
  // The length sums the title, backtrace and index text; threadListStringFromReport erases it
  // before serializing.
  entry.Set("call_stack.len", plat::Value(static_cast<int64_t>(title.size() + backtrace.size() + index_text.size())));
  return entry;
}

// Returns nullopt only when the crash has neither a threads list nor a crashed_thread entry; a
// lone crashed_thread is wrapped in a one-element list.
TVKOptionalString TVKCapturePerformancePipeline::threadListStringFromReport(
    const plat::Value& report, std::string& crashed_thread_id, std::vector<std::string>& filtered_binary_images) const {
  const plat::Value& crash = report[r::kCrash];
  // A copy, because the list may be replaced below.
  plat::Value threads = crash[r::kThreads];
  if (!threads.is_array()) {
    if (!Present(crash[r::kCrashedThread])) {
      TVKLogger::warn("[TVKCapturePerformancePipeline] <threadListStringFromReport> thread is nil, skip");
      return std::nullopt;
    }
    threads = plat::Value::MakeArray();
    threads.Push(crash[r::kCrashedThread]);
  }
  // The cap holds for the text as it goes out: each entry's JSON, the
  // commas between them and the brackets around them.
  const int64_t cap = TVK_MAX_VALUE_LEN_IN_EVENT.load();
  std::string text = "[";
  for (const auto& thread : threads.array()) {
    plat::Value entry = threadStringFromThread(thread, crashed_thread_id, filtered_binary_images);
    entry.Erase("call_stack.len");
    const std::string json = entry.ToJson();
    // Example with cap 100: after "[" and a 60-character entry the text is 61 long; a 40-character
    // entry needs 61+1+40+1 = 103, so the loop stops. Threads after the stop add neither their
    // index to crashed_thread_id nor their images to the filter.
    const size_t separator = text.size() > 1 ? 1 : 0;
    if (static_cast<int64_t>(text.size() + separator + json.size() + 1) > cap) {
      TVKLogger::warn("[TVKCapturePerformancePipeline] <threadListStringFromReport> stacktrace is too long, truncated!");
      break;
    }
    if (separator) text += ',';
    text += json;
  }
  text += ']';
  return text;
}

// Images are ordered by load address. Each kept image gives one line "name:arch;uuid;address\n",
// with the UUID compacted and the address printed with %#, so address 0 prints as "0" without a
// prefix.
std::string TVKCapturePerformancePipeline::binaryImagesStringFromReport(const plat::Value& report,
                                                                        const std::vector<std::string>* filter) const {
  const plat::Value& images = report[r::kBinaryImages];
  if (!images.is_array()) return "";
  std::vector<plat::Value> sorted = images.array();
  std::stable_sort(sorted.begin(), sorted.end(), [](const plat::Value& a, const plat::Value& b) {
    const plat::Value* x = a.Find(r::kImageAddr);
    const plat::Value* y = b.Find(r::kImageAddr);
    if (x == nullptr || y == nullptr) return false;
    return Number(*x) < Number(*y);
  });
  std::string text;
  for (const auto& image : sorted) {
    const std::string name = image[r::kName].AsString();
    // The filter holds frame image file names, so only the last path component of the image name
    // is compared.
    if (filter != nullptr &&
        std::find(filter->begin(), filter->end(), plat::LastPathComponent(name)) == filter->end()) {
      continue;
    }
    const std::string arch = TVKCrashReportHelper::cpuArchForMajor(static_cast<int32_t>(image[r::kCpuType].AsInt(0)),
                                                                   static_cast<int32_t>(image[r::kCpuSubtype].AsInt(0)));
    const std::string uuid = TVKUUID::compactUUID(image[r::kUuid].AsString());
    text += Format("%s:%s;%s;%#" PRIx64 "\n", name.c_str(), arch.c_str(), uuid.c_str(), Number(image[r::kImageAddr]));
  }
  return text;
}

// A dump carrying a crash object is never treated as a frame-rate dump, whatever its dump type.
bool TVKCapturePerformancePipeline::isFrameRateDump(const plat::Value& report) {
  return !report.Contains(r::kCrash) && report[r::kDumpType].is_number() &&
         report[r::kDumpType].AsInt() == kTVKFrameRateDumpType;
}

// The call trees are serialized in report order under the same cap rule as the thread list; a root
// that does not fit ends the list.
std::string TVKCapturePerformancePipeline::frameRateStackString(const plat::Value& report) {
  const plat::Value& roots = report["stack_string"];
  if (!roots.is_array()) return "";
  // The most-sampled call trees come first: keep those that fit the cap,
  // the list's commas and brackets counted.
  const int64_t cap = TVK_MAX_VALUE_LEN_IN_EVENT.load();
  std::string text = "[";
  for (const auto& root : roots.array()) {
    const std::string json = root.ToJson();
    const size_t separator = text.size() > 1 ? 1 : 0;
    if (static_cast<int64_t>(text.size() + separator + json.size() + 1) > cap) {
      TVKLogger::warn("[TVKCapturePerformancePipeline] <frameRateStackString> stacktrace is too long, truncated!");
      break;
    }
    if (separator) text += ',';
    text += json;
  }
  return text + "]";
}

// Returns false when there is no hub or no builder. before_end receives the recorded event's span
// id.
bool TVKCapturePerformancePipeline::recordFrameRateDump(const plat::Value& report, const EventHook& before_end) {
  TVKTelemetry::StringMap attributes;
  attributes[kTVKEventType] = kTVKEventTypeLongTask;
  attributes[kTVKLongTaskType] = kTVKLongTaskType_FPS;
  attributes[kTVKLongTaskMessage] = "scrollJank";
  attributes[kTVKLongTaskStackTrace] = frameRateStackString(report);
  attributes[kTVKLongTaskSource] = "event";
  // The call trees name no images: every loaded image is listed.
  attributes[kTVKLongTaskBinaryImages] = binaryImagesStringFromReport(report, nullptr);
  const auto& hub = otel();
  if (!hub) return false;
  auto builder = hub->obtainEventBuilder(kTVKEventTypeLongTask, attributes);
  if (!builder) return false;
  // The report's own time (seconds since 1970): the jank, not the drain.
  const double start = report[r::kReport][r::kTimestamp].AsDouble(0);
  // A missing or non-positive timestamp leaves the builder's own start time in place.
  if (start > 0) builder->setStartTime(TVKDate(start));
  hub->recordEvent(builder, false, true, [](VynEventBuilder&) {},
                   [&](const std::shared_ptr<VynEvent>& event) {
                     if (before_end && event) before_end(event->spanId());
                   });
  return true;
}

// Returns the reason for dropping the report, or nullopt when it is usable. A frame-rate dump
// needs only a stack_string list. Any other report needs a non-empty crash object, an error object
// with a non-empty string type, and, when a threads entry is present, a list there.
std::optional<std::string> TVKCapturePerformancePipeline::unusableReason(const plat::Value& report,
                                                                        const std::string& type) {
  if (!report.is_object()) return std::string("it is no object");
  if (type == kTVKEventTypeLongTask && isFrameRateDump(report)) {
    if (!report["stack_string"].is_array()) return std::string("its \"stack_string\" is no list");
    return std::nullopt;
  }
  const plat::Value& crash = report[r::kCrash];
  if (!crash.is_object() || crash.empty()) return std::string("it has no \"crash\" object");
  const plat::Value& error = crash[r::kError];
  if (!error.is_object()) return std::string("its \"error\" is no object");
  if (!error[r::kType].is_string() || error[r::kType].str().empty()) return std::string("its error has no type");
  if (crash.Contains(r::kThreads) && !crash[r::kThreads].is_array()) return std::string("its \"threads\" is no list");
  return std::nullopt;
}

void TVKCapturePerformancePipeline::handleReports(const std::vector<plat::Value>& reports, const std::string& type,
                                                  const Completion& completion) {
  TVKLogger::verbose("[TVKCapturePerformancePipeline] <handleReports> start. reports count: %lu",
                     static_cast<unsigned long>(reports.size()));
  // Each report is recorded on its own; a failure is only logged and does not stop the rest.
  for (const auto& report : reports) (void)recordReport(report, type, nullptr);  // a report without event is logged
  TVKLogger::verbose("[TVKCapturePerformancePipeline] <handleReports> end");
  // The completion always gets every report back, with a success flag of true and no error.
  if (completion) completion(reports, true, std::nullopt);
}

bool TVKCapturePerformancePipeline::recordReport(const plat::Value& report, const std::string& type,
                                                 const EventHook& before_end) {
  // The copied report and its JSON are made only at verbose level; binary images are erased from
  // the copy to keep the log short.
  if (TVKLogger::level() >= TVKLogger::kVerbose) {  // a copy and its text only for a verbose log
    plat::Value shown = report;
    shown.Erase(r::kBinaryImages);
    TVKLogger::verbose("[TVKCapturePerformancePipeline] <handleReports> report: %s", shown.ToJson().c_str());
  }
  // Any type other than exception or long task is refused before validation, with nothing logged.
  if (type != kTVKEventTypeException && type != kTVKEventTypeLongTask) return false;
  if (const auto reason = unusableReason(report, type)) {
    TVKLogger::warn("[TVKCapturePerformancePipeline] <handleReports> report dropped: %s", reason->c_str());
    return false;
  }
  if (type == kTVKEventTypeLongTask && isFrameRateDump(report)) return recordFrameRateDump(report, before_end);
  const plat::Value& crash = report[r::kCrash];
  const plat::Value& user = report[r::kUser];
  const TVKOptionalString session_id = Text(user[kTVKSessionId]);
  const TVKOptionalString view_id = Text(user[kTVKScreenId]);
  const TVKOptionalString view_name = Text(user[kTVKScreenName]);
  const TVKOptionalString trace_id = Text(user[kTVKCrashUserTraceId]);
  const TVKOptionalString span_id = Text(user[kTVKCrashUserSpanId]);
  const TVKOptionalString crash_time = Text(user[kTVKCrashUserCrashTime]);
  const TVKOptionalString net_ip = Text(user[kTVKNetIp]);
  const TVKOptionalString net_model = Text(user[kTVKNetModel]);
  const TVKOptionalString user_id = Text(user[kTVKUserId]);
  const TVKOptionalString user_name = Text(user[kTVKUserName]);

  const plat::Value& error = crash[r::kError];
  const plat::Value& user_reported = error[r::kUserReported];
  const bool has_user_reported = Present(user_reported);
  TVKOptionalString name;
  TVKOptionalString reason;
  // Name and reason are tried in this order: an NSException, a zombie exception, a user-reported
  // error, a C++ exception; the first match supplies both.
  if (Present(error[r::kNsException])) {
    name = Text(error[r::kNsException][r::kName]);
    reason = Text(error[r::kReason]);
  } else if (isZombieNSException(report)) {
    const plat::Value& freed = report[r::kProcess][r::kLastDeallocedException];
    name = Text(freed[r::kName]);
    reason = Text(freed[r::kReason]);
  } else if (has_user_reported) {
    name = Text(user_reported[r::kName]);
    reason = Text(error[r::kReason]);
  } else if (Present(error[r::kCppException])) {
    name = Text(error[r::kCppException][r::kName]);
    reason = Text(error[r::kReason]);
  }
  const std::string error_type = error[r::kType].AsString();
  // A deadlock overrides whatever name and reason were found above.
  if (error_type == r::kErrorTypeDeadlock) {
    name = error_type;
    reason = "Application main thread deadlocked";
  } else {
    // Fallbacks: a mach error takes its exception name, a signal error takes its signal name, and
    // anything still unnamed takes the error type itself.
    if (!name) {
      if (error_type == r::kMach) name = Text(error[r::kMach][r::kExceptionName]);
      if (error_type == r::kSignal && Present(error[r::kSignal][r::kName])) name = Text(error[r::kSignal][r::kName]);
      if (!name) name = error_type;
    }
    if (!reason) {
      reason = Text(crash[r::kDiagnosis]);
      if (!reason) {
        const TVKOptionalString mach_name = Text(error[r::kMach][r::kExceptionName]);
        const TVKOptionalString signal_name = Text(error[r::kSignal][r::kName]);
        const plat::Value& signal_number = error[r::kSignal][r::kSignal];
        // Example: no diagnosis, mach exception name "EXC_BAD_ACCESS", and no signal object gives
        // "EXC_BAD_ACCESS (signal), signal 0".
        reason = Format("%s (%s), signal %s", mach_name ? mach_name->c_str() : "mach",
                        signal_name ? signal_name->c_str() : "signal",
                        signal_number.is_number() ? std::to_string(signal_number.AsInt()).c_str() : "0");
      }
    }
  }

  std::string crashed_thread_id;
  TVKOptionalString stack;
  std::string binary_images;
  // A custom exception carries the host's text as its stack; a user dump
  // (a live report of the lag monitor in the store) carries its threads.
  const bool custom_exception =
      has_user_reported && type == kTVKEventTypeException && !Present(user_reported[r::kDumpType]);
  // A custom exception is a user-reported error without a dump type in an exception report; its
  // stack is the host's text rather than thread backtraces.
  if (custom_exception) {
    const plat::Value& backtrace = user_reported[r::kBacktrace];
    if (backtrace.is_object()) {
      // The custom dump key is preferred over "json_data"; a non-string dump is serialized as
      // JSON. With neither key, stack stays empty.
      const plat::Value* dump = backtrace.Find(kTVKCustomErrorDumpKey);
      if (dump == nullptr) dump = backtrace.Find("json_data");
      if (dump != nullptr) stack = dump->is_string() ? dump->str() : dump->ToJson();
    } else {
      TVKLogger::warn("[TVKCapturePerformancePipeline] <handleReports> backtrace is not a dictionary, skip");
    }
  } else {
    std::vector<std::string> image_names;
    stack = threadListStringFromReport(report, crashed_thread_id, image_names);
    // An empty list of frame images passes no filter, so every binary image is listed.
    binary_images = binaryImagesStringFromReport(report, image_names.empty() ? nullptr : &image_names);
  }

  TVKTelemetry::StringMap attributes;
  if (type == kTVKEventTypeException) {
    // The exception counts as custom only when it is user-reported with no language field; the
    // subtype is the language when it is a string, otherwise the error type.
    const TVKOptionalString language = Text(user_reported[r::kLanguage]);
    const bool no_language = !Present(user_reported[r::kLanguage]);
    attributes[kTVKEventType] = kTVKEventTypeException;
    attributes[kTVKExceptionType] =
        has_user_reported && no_language ? kTVKExceptionCategoryTypeCustom : kTVKExceptionCategoryTypeCrash;
    attributes[kTVKExceptionSubType] = language ? *language : error_type;
    attributes[kTVKExceptionName] = name.value_or("");
    attributes[kTVKExceptionMessage] = reason.value_or("");
    attributes[kTVKExceptionCausedBy] = reason.value_or("");
    attributes[kTVKExceptionStacktrace] = stack.value_or("");
    attributes[kTVKExceptionSource] = "event";
    attributes[kTVKExceptionFile] = "";
    attributes[kTVKExceptionThreadId] = crashed_thread_id;
    attributes[kTVKExceptionBinaryImages] = binary_images;
  } else {
    // Only a name equal to the string "2014" marks an fps scroll jank; any other long task is
    // reported as a main-thread block.
    const bool fps = name == std::optional<std::string>("2014");
    attributes[kTVKEventType] = kTVKEventTypeLongTask;
    attributes[kTVKLongTaskType] = fps ? "fps" : "main_thread";
    attributes[kTVKLongTaskMessage] = fps ? "scrollJank" : "MainThreadBlock";
    attributes[kTVKLongTaskStackTrace] = stack.value_or("");
    attributes[kTVKLongTaskSource] = "event";
    attributes[kTVKLongTaskBinaryImages] = binary_images;
  }

  const auto& hub = otel();
  if (!hub) return false;
  auto builder = hub->obtainEventBuilder(type, attributes);
  if (!builder) return false;
  // strtod returns 0 for text it cannot parse, and a zero or negative time leaves the default
  // start time.
  const double start = crash_time ? std::strtod(crash_time->c_str(), nullptr) : 0;
  if (start > 0) {
    builder->setStartTime(TVKDate(start));
    TVKLogger::verbose("[TVKCapturePerformancePipeline] <handleReports> crash start time: %s", crash_time->c_str());
  }
  hub->recordEvent(
      builder, false, true,
      [&](VynEventBuilder& b) {
        // The parent link needs both a trace id and a span id; context values that are missing or
        // empty are not set.
        if (trace_id && span_id) hub->setParent(b, *trace_id, *span_id);
        const std::pair<const char*, const TVKOptionalString*> context[] = {
            {kTVKSessionId, &session_id}, {kTVKScreenId, &view_id}, {kTVKScreenName, &view_name},
            {kTVKNetIp, &net_ip},         {kTVKNetModel, &net_model}, {kTVKUserId, &user_id},
            {kTVKUserName, &user_name}};
        for (const auto& [key, value] : context)
          if (*value && !(*value)->empty()) b.setAttribute(key, **value);
      },
      [&](const std::shared_ptr<VynEvent>& event) {
        // The span id reaches before_end only when a hook was given and an event was produced.
        if (before_end && event) before_end(event->spanId());
      });
  return true;
}
