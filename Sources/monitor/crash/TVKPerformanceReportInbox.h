// The agent's own names for the crash reports and stall dumps it turns into
// events: the folder "crash" of the agent's Capture folder (named by its
// service id; no inbox without one) holds "reports" (crash reports and user
// reports of the crash reporter's store) and one folder per drained dump
// type (2001, 2014), each a mirror of the crash reporter
// (Platform/crash/crash_reporter.h): every report written into the store,
// and every dump of those types written into the lag monitor's folders,
// gets a name here too.
//
// Who owns what. A report or dump belongs to the consumers that were
// running when it was written: the agent (once this inbox was set up in the
// process: a crash or long-task service installed, or a custom exception
// reported) and the host's crash-block plugin (once started: it reads the
// originals, so the crash reporter keeps them). Each consumer deletes only
// its own name: the agent when the collector accepted the event, the plugin
// when the host confirms its upload. Without the plugin, a report the agent
// took has moved into the inbox (no original is left behind); without the
// agent, the originals are the plugin's alone.
//
// The first time the inbox's folders are made (the first run with this
// agent), it takes every report and dump of its types the originals hold.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class TVKPerformanceReportInbox {
 public:
  // The drained dump types.
  static constexpr uint64_t kDumpTypes[] = {2001, 2014};

  // Sets the inbox up (folders, the crash reporter's mirrors) for the
  // current folders; again whenever they moved. False without a service id
  // or an application-support folder (nothing is mirrored then).
  static bool ensure();
  // The folders (nullopt without a service id or an application-support
  // folder).
  static std::optional<std::string> reportsFolder();
  static std::optional<std::string> dumpFolder(uint64_t type);
};
