// The callbacks a host hands to the in-process crash reporter: the report
// callback that adds entries to every report as it is written, and the
// signal callback. They are part of the public interface (the crash-block
// plugin's configuration carries them), so they live in the public include
// tree and depend on nothing; the crash reporter
// (Platform/crash/crash_reporter.h) includes this header and uses these
// types as its own.
//
// The report callback is called for every report written, on the crash
// path inside a signal handler (or the terminate handler): there it must
// keep to async-signal-safe work (no allocation, no lock, no logging, no
// exception). A signal callback a host sets is kept but not called.
//
// Thread safety: plain types; a callback is called on whatever thread
// writes the report.
#pragma once

namespace tarvo::plat::crash {

// Handed to the report callback while a report is written. Add string
// entries to the report's "user" object with
//   writer->addStringElement(writer, key, value)
// (both NUL-terminated). `in_crash_handler` is true when the report is a
// crash's: the callback then runs inside the signal handler and must keep
// to async-signal-safe work (no allocation, no lock, no logging).
struct ReportWriter {
  void (*addStringElement)(const ReportWriter* writer, const char* key, const char* value);
  void* context;
  bool in_crash_handler;
};
using ReportCallback = void (*)(const ReportWriter* writer);

// The form of a signal callback: the signal's siginfo_t (as const void*)
// for a fatal signal, null for std::terminate; called inside the handler,
// so async-signal-safe work only.
using SignalCallback = void (*)(const void* signal_info);

}  // namespace tarvo::plat::crash
