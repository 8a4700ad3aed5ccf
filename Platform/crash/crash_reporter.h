// CrashReporter is the in-process crash reporter: it catches fatal signals
// and uncaught C++ exceptions (std::terminate), writes a JSON report for
// each into its store, writes user-reported exceptions and user dumps on
// demand, and lists, reads and deletes the reports of its store or of a
// given folder.
//
// Reports. A report file is "{bundle}-report-{ID}.json", 0600, in folders
// made 0700. The store's IDs are 16 hexadecimal digits; a dump written to a
// path of the caller's is listed under whatever stands between
// "{bundle}-report-" and ".json". Every report is written under a temporary
// name ("<name>.tmp-<pid>-<n>") and renamed when complete, and listings skip
// temporary names, so a reader never sees half a report; Install() deletes
// the temporaries that dead processes left. Installing also deletes the
// oldest store reports beyond the 5 newest.
//
// The layout of a report (its keys, the form of image ids) is
// report_layout.h; every report is written through ReportSink
// (report_sink.h): crash reports through the signal-safe back-end, user
// reports and dumps through the value back-end and the file layer's atomic
// writer.
//
// Report callbacks: two slots, the agent's (SetReportCallback) and the
// host's extra information (SetExtraInfoCallback); both are called, in
// that order, for every report. On the crash path their entries are
// written to memory first, with the fatal signals let through: a callback
// that faults costs its entries, and the report is written without them.
//
// Consumers and mirrors. A report is written into its place (the store, or
// the folder a user dump names), where the originals' reader finds it.
// Another consumer adds a mirror of that place: every report written there
// from then on also gets a name in the mirror folder (a hard link), and
// each consumer deletes only its own name. Unless the originals of its
// folder are kept (KeepOriginalsIn: a reader of the originals runs), a
// report a mirror took loses its original name: it has moved into the
// mirror.
//
// A crash runs, in this order: SIGXFSZ is ignored (a write beyond the file
// size limit fails instead of ending the process), the inner signal
// callback (so the crash is known even when no report can be written), the
// report.
//
// The crash path (signal handlers on an alternate stack, the terminate
// handler's hand-off to SIGABRT) writes only memory prepared by Install(),
// through a hand-written JSON writer, and calls only async-signal-safe
// functions; the report callback it calls must keep to the same rules.
// Other threads' stacks are taken through a real-time signal with a bounded
// wait (thread_stacks.h). The previous handlers are kept; after writing,
// they are restored and the signal raised again, so the process ends the
// way it would have without the reporter (or the previous handler runs).
//
// Alternate stacks: Install() gives one to the installing thread and to
// every thread then running; threads created later take theirs at the
// platform layer's thread-start trampoline (thread_hook.cc; not in
// sanitizer builds, whose runtimes make the threads themselves).
//
// Thread safety: every method may be called from any thread. Install() runs
// its work once; settings made before it (SetStoreFolder, SetMonitors) are
// read by it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/crash_callbacks.h"
#include "tarvo/value.h"

namespace tarvo::plat::crash {

// The monitors of a monitor set.
enum Monitor : uint32_t {
  kMonitorNone = 0,
  kMonitorSignal = 1u << 0,         // SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP
  kMonitorCppException = 1u << 1,   // uncaught C++ exceptions and std::terminate
  kMonitorUserReported = 1u << 2,   // ReportUserException, WriteUserDump
  kMonitorSystem = 1u << 3,         // the "system" object of reports
  kMonitorApplicationState = 1u << 4,
};

// ReportWriter, ReportCallback and SignalCallback come from the public
// tree (tarvo/crash_callbacks.h), so a host hands its callbacks over in
// these very types. The report callback is called for every report the
// reporter writes; in a crash it runs inside the signal handler
// (`writer->in_crash_handler` is then true) and must keep to
// async-signal-safe work (no allocation, no lock, no logging).
//
// The signal callback is kept for callers that set it and never called.
// The inner signal callback is called on the crash path, once per crash,
// before the crash report is written: with the signal's
// siginfo_t for a fatal signal, with null for std::terminate. It runs
// inside the signal handler (or the terminate handler) and must keep to
// async-signal-safe work.

// The point callbacks: each answers the caller's current value of one piece
// of stall data. Those taking a buffer copy at most `capacity` items into it
// and answer how many items the value holds (0 when there is none); they
// must be async-signal-safe, as a reporter may call them while it writes a
// crash. Kept for callers that set them; this reporter never calls them.
struct PointCallbacks {
  // The return addresses of the main thread's point stack.
  size_t (*stack_cursor)(uint64_t* addresses, size_t capacity) = nullptr;
  // How often each frame of the point stack was seen, frame by frame.
  size_t (*repeat_counts)(int32_t* counts, size_t capacity) = nullptr;
  // The main thread's profile (JSON bytes, not NUL-terminated).
  size_t (*profile)(char* bytes, size_t capacity) = nullptr;
  // The return addresses of the CPU-heavy thread `thread` (0 = busiest).
  size_t (*cpu_heavy_cursors)(size_t thread, uint64_t* addresses, size_t capacity) = nullptr;
  // The number of CPU-heavy threads.
  size_t (*cpu_heavy_count)() = nullptr;
  // Their CPU usage in percent of one core, thread by thread.
  size_t (*cpu_heavy_values)(float* values, size_t capacity) = nullptr;
};

// A thread whose stack the caller of WriteUserDump took itself.
struct DumpThread {
  long tid = 0;
  std::string name;
  bool crashed = false;  // the thread the report is about
  bool answered = true;  // false: listed without a backtrace
  std::vector<uintptr_t> frames;
};

struct UserDump {
  std::string name;    // the dump type as decimal text for lag dumps
  std::string reason;
  std::optional<std::string> language;
  std::optional<std::string> stack_trace_json;  // kept as "backtrace" when it is JSON
  bool log_all_threads = false;
  bool snapshot = false;
  std::optional<double> cpu_usage;  // written into "system" when given
  std::optional<std::string> path;  // none: the store
  uint64_t dump_type = 0;           // written as "dump_type" when not 0
  // The threads as the caller took them (the first one it marks crashed
  // leads); empty: the calling thread and, with log_all_threads, the others.
  std::vector<DumpThread> threads;
};

// A report ID of the store (hexadecimal, at most 16 digits) as its number;
// false for anything else.
bool ParseReportId(const std::string& text, uint64_t* out);

class CrashReporter {
 public:
  static constexpr size_t kKeptReports = 5;

  static CrashReporter& Shared();

  // Before Install(): the store folder (default: "CrashReports" in the
  // application-support folder) and the bundle name of file names
  // (default: the main bundle's name, else the executable's).
  void SetStoreFolder(std::string folder);
  void SetBundleName(std::string name);
  void SetMonitors(uint32_t monitors);
  uint32_t monitors() const { return monitors_.load(); }

  // Installs the monitors set; answers whether any monitor is active. A
  // second call answers the first call's outcome.
  bool Install();
  bool installed() const { return installed_.load(); }

  // The agent's report callback (one slot; the last one set wins).
  void SetReportCallback(ReportCallback callback) { report_callback_.store(callback); }
  ReportCallback report_callback() const { return report_callback_.load(); }
  // The host's report callback (one slot), called after the agent's.
  void SetExtraInfoCallback(ReportCallback callback) { extra_info_callback_.store(callback); }
  ReportCallback extra_info_callback() const { return extra_info_callback_.load(); }
  void SetSignalCallback(SignalCallback callback) { signal_callback_.store(callback); }
  void SetInnerSignalCallback(SignalCallback callback) { inner_signal_callback_.store(callback); }
  SignalCallback inner_signal_callback() const { return inner_signal_callback_.load(); }
  void SetPointCallbacks(const PointCallbacks& callbacks);
  PointCallbacks point_callbacks() const;

  // Writes a user-reported exception into the store at once, on the calling
  // thread, without other threads and without ending the process.
  // `stack_trace_json` is kept as "backtrace" (as a string when it is not
  // JSON). False when the monitor is off or nothing was written.
  bool ReportUserException(const std::string& name, const std::string& reason, const std::string& stack_trace_json,
                           const std::optional<std::string>& language);
  // Writes a user dump; false when the monitor is off or nothing was
  // written (the file is then absent).
  bool WriteUserDump(const UserDump& dump);

  // Sets the mirror `name` (see the top) to give reports written into
  // `from` a name in `to` (made 0700). At most 8 names; setting a name again
  // moves its mirror. New store reports take IDs past those a mirror of the
  // store holds. False when there is no room or the folder cannot be made
  // (logged).
  bool SetMirror(const std::string& name, const std::string& from, const std::string& to);
  // A reader of the originals in `folder` and below runs: reports written
  // there keep their original names (at most 8 folders; none by default).
  void KeepOriginalsIn(const std::string& folder);
  bool OriginalsKept(const std::string& folder) const;
  // Gives a report file another writer put at `path` to the mirrors of its
  // folder, as the reporter does with its own.
  void PublishReport(const std::string& path) const;

  // Report IDs, oldest first: of the store (by ID), of a folder (by the
  // file's modification time). Temporary files are never listed.
  std::vector<std::string> ReportIds() const;
  std::vector<std::string> ReportIdsInFolder(const std::string& folder) const;
  // The store's report `id` with "diagnosis" added to its "crash" object;
  // nullopt when it is absent, no regular file or no JSON object. Read in
  // bounded memory (report_reader.h): a huge report comes back in part.
  std::optional<plat::Value> ReadReport(uint64_t id) const;
  std::optional<plat::Value> ReadReportInFolder(const std::string& folder, const std::string& id) const;
  static std::optional<plat::Value> ReadReportAt(const std::string& path);
  std::string ReportPath(uint64_t id) const;
  std::string ReportPathInFolder(const std::string& folder, const std::string& id) const;
  bool DeleteReport(uint64_t id) const;
  bool DeleteReportInFolder(const std::string& folder, const std::string& id) const;
  // Deletes the oldest store reports beyond `keep`; answers how many.
  size_t PruneReports(size_t keep) const;
  // Deletes every regular file below `folder` (recursively) last modified
  // more than `max_age_seconds` before plat::GetClock().Now(); answers how
  // many. Links are not followed.
  static size_t DeleteFilesOlderThan(const std::string& folder, double max_age_seconds);

  // "" when the application has no folder of its own (no store: Install()
  // refuses and no report is written).
  std::string store_folder() const;
  std::string bundle_name() const;

  // Facts of the system and process, as in a report's "system" object.
  static plat::Value SystemInfo();
  // The one-line diagnosis of a report ("crash" object given).
  static std::optional<std::string> Diagnose(const plat::Value& crash);
  // The architecture name of an image's "cpu_type"/"cpu_subtype", when the
  // platform knows the pair.
  static std::optional<std::string> ArchitectureName(int32_t cpu_type, int32_t cpu_subtype);

  // JSON codec of the reporter (report_reader.h's bounded decoder with the
  // limits of reports).
  static std::string EncodeJson(const plat::Value& value) { return value.ToJson(); }
  static std::optional<plat::Value> DecodeJson(std::string_view text);

 private:
  CrashReporter() = default;

  std::atomic<uint32_t> monitors_{kMonitorSignal | kMonitorCppException | kMonitorUserReported | kMonitorSystem |
                                  kMonitorApplicationState};
  std::atomic<bool> installed_{false};
  std::atomic<ReportCallback> report_callback_{nullptr};
  std::atomic<ReportCallback> extra_info_callback_{nullptr};
  std::atomic<SignalCallback> signal_callback_{nullptr};
  std::atomic<SignalCallback> inner_signal_callback_{nullptr};
};

}  // namespace tarvo::plat::crash
