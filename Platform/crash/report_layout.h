// The layout of a crash report: the JSON keys that every writer and every
// reader of reports uses, the texts of the report and error kinds, and the
// one form an image's id takes wherever it is written or compared.
//
//   "report"        {"id", "timestamp", "type": "standard" (a crash) | "custom"}
//   "system"        {"system_name", "system_version", "machine", "cpu_arch",
//                    "cpu_count", "process_id", "process_name", "app_uuid",
//                    "CFBundleName", "bundle_id", "bundle_short_version",
//                    "bundle_version", "cpu_usage" (user dumps that ask)}
//   "crash"         {"error" {"type": "signal" | "cpp_exception" | "user",
//                             "reason", "address", "stack_overflow",
//                             "signal" {"signal", "name", "code", "code_name"},
//                             "cpp_exception" {"name"},
//                             "user_reported" {"name", "language", "backtrace",
//                                              "dump_type"}},
//                    "threads" [{"index", "crashed", "current_thread", "tid",
//                                "name", "registers" {"basic" {...}},
//                                "backtrace" {"contents" [{"instruction_addr",
//                                  "object_addr", "object_name",
//                                  "symbol_addr", "symbol_name"}]}}],
//                    "crashed_thread_index",
//                    "diagnosis" (added by the reader, not written)}
//   "binary_images" [{"name", "image_addr", "image_size", "image_vmaddr",
//                     "uuid", "cpu_type", "cpu_subtype"}]
//   "user"          string entries added by the report callbacks
//
// Image ids ("uuid" of an image, "app_uuid" of the main executable) are the
// image's whole GNU build id as lower-case hexadecimal digits without
// separators (40 digits for the usual SHA-1 build id), the form the build
// tools print; "" for an image without one. Every report, stall dump,
// call-stack report and the crash-report interpreter use this form.
//
// A few keys are read for reports of other writers (mach exceptions, freed
// exception objects, dispatch queues); this reporter never writes them.
//
// Thread safety: constants and pure functions; FormatImageId is
// async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::plat::crash::report {

// Top level.
inline constexpr char kReport[] = "report";
inline constexpr char kSystem[] = "system";
inline constexpr char kCrash[] = "crash";
inline constexpr char kBinaryImages[] = "binary_images";
inline constexpr char kUser[] = "user";

// "report".
inline constexpr char kId[] = "id";
inline constexpr char kTimestamp[] = "timestamp";
inline constexpr char kType[] = "type";
inline constexpr char kReportTypeCrash[] = "standard";
inline constexpr char kReportTypeCustom[] = "custom";

// "system".
inline constexpr char kSystemName[] = "system_name";
inline constexpr char kSystemVersion[] = "system_version";
inline constexpr char kMachine[] = "machine";
inline constexpr char kCpuArch[] = "cpu_arch";
inline constexpr char kCpuCount[] = "cpu_count";
inline constexpr char kProcessId[] = "process_id";
inline constexpr char kProcessName[] = "process_name";
inline constexpr char kAppUuid[] = "app_uuid";
inline constexpr char kBundleName[] = "CFBundleName";
inline constexpr char kBundleId[] = "bundle_id";
inline constexpr char kBundleShortVersion[] = "bundle_short_version";
inline constexpr char kBundleVersion[] = "bundle_version";
inline constexpr char kCpuUsage[] = "cpu_usage";

// "crash" and its "error".
inline constexpr char kError[] = "error";
inline constexpr char kThreads[] = "threads";
inline constexpr char kCrashedThreadIndex[] = "crashed_thread_index";
inline constexpr char kDiagnosis[] = "diagnosis";
inline constexpr char kReason[] = "reason";
inline constexpr char kAddress[] = "address";
inline constexpr char kStackOverflow[] = "stack_overflow";
inline constexpr char kSignal[] = "signal";  // the error type, its object and the signal number
inline constexpr char kName[] = "name";
inline constexpr char kCode[] = "code";
inline constexpr char kCodeName[] = "code_name";
inline constexpr char kCppException[] = "cpp_exception";  // the error type and its object
inline constexpr char kUserReported[] = "user_reported";
inline constexpr char kErrorTypeUser[] = "user";
inline constexpr char kLanguage[] = "language";
inline constexpr char kBacktrace[] = "backtrace";  // of a user report, and of a thread
inline constexpr char kDumpType[] = "dump_type";

// A thread.
inline constexpr char kIndex[] = "index";
inline constexpr char kCrashed[] = "crashed";
inline constexpr char kCurrentThread[] = "current_thread";
inline constexpr char kTid[] = "tid";
inline constexpr char kRegisters[] = "registers";
inline constexpr char kBasic[] = "basic";
inline constexpr char kContents[] = "contents";

// A frame.
inline constexpr char kInstructionAddr[] = "instruction_addr";
inline constexpr char kObjectAddr[] = "object_addr";
inline constexpr char kObjectName[] = "object_name";
inline constexpr char kSymbolAddr[] = "symbol_addr";
inline constexpr char kSymbolName[] = "symbol_name";

// An image.
inline constexpr char kImageAddr[] = "image_addr";
inline constexpr char kImageSize[] = "image_size";
inline constexpr char kImageVmaddr[] = "image_vmaddr";
inline constexpr char kUuid[] = "uuid";
inline constexpr char kCpuType[] = "cpu_type";
inline constexpr char kCpuSubtype[] = "cpu_subtype";

// Read for reports of other writers only.
inline constexpr char kNsException[] = "nsexception";
inline constexpr char kMach[] = "mach";
inline constexpr char kExceptionName[] = "exception_name";
inline constexpr char kCrashedThread[] = "crashed_thread";
inline constexpr char kDispatchQueue[] = "dispatch_queue";
inline constexpr char kProcess[] = "process";
inline constexpr char kLastDeallocedException[] = "last_dealloced_nsexception";
inline constexpr char kErrorTypeDeadlock[] = "deadlock";

// The image id of a build id of `size` bytes (see above) into `out`, cut to
// fit `capacity` (NUL included) at a whole byte; answers its length.
// Async-signal-safe.
size_t FormatImageId(const uint8_t* build_id, size_t size, char* out, size_t capacity);
// The same as a string ("" without a build id).
std::string ImageIdText(const uint8_t* build_id, size_t size);

}  // namespace tarvo::plat::crash::report
