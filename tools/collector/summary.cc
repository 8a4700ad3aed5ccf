/*
 * Builds the human-readable summary of what the collector received. Request lines are read first,
 * into a map from request path to the trace ids of their "traceparent" headers. Each log line is
 * then parsed, and its "contents" produce one line: the event type padded to a column, then
 * details chosen by the type. ResourceLine uses the map to say whether the service saw the
 * reported trace. A last line gives counts per type, and one unreadable tally covers both inputs.
 */
#include "tools/collector/summary.h"

#include <map>
#include <optional>

#include "Platform/foundation/value.h"

namespace collector {

namespace {

// Event types are padded to this width, so the lines' details align.
constexpr size_t kTypeWidth = 13;

std::string Field(const plat::Value& contents, const char* key) { return contents[key].AsString(); }

// "00-<trace id>-<span id>-<flags>": the trace id, or "".
std::string TraceIdOf(const std::string& traceparent) {
  // The layout is "00-", then 32 trace-id characters at indexes 3 to 34, then a dash at index 35.
  // Shorter or differently shaped values give "", and the characters of the id are not checked.
  if (traceparent.size() < 36 || traceparent.compare(0, 3, "00-") != 0 || traceparent[35] != '-') return "";
  return traceparent.substr(3, 32);
}

// The trace ids of the "traceparent" headers the service saw, by path.
using SeenTraces = std::map<std::string, std::vector<std::string>>;

std::string ResourceLine(const plat::Value& c, const SeenTraces& seen) {
  std::string line = Field(c, "resource.method") + " " + Field(c, "resource.name") + " ";
  const std::string status = Field(c, "resource.status_code");
  // A status of exactly "-1" marks a failed request, so the failure message replaces the status
  // code.
  line += status == "-1" ? "failed: " + Field(c, "resource.message") : status;
  line += ", " + Field(c, "resource.duration") + " ms";
  const std::string trace_id = Field(c, "resource.trace_id");
  // Without a trace id there is nothing to match, so the seen-traces lookup is skipped.
  if (trace_id.empty()) return line + ", no trace";
  line += ", trace " + trace_id;
  // The match needs resource.name to equal a request's "path" exactly. If no request at that path
  // carried a traceparent, the line ends without a verdict.
  auto at_path = seen.find(Field(c, "resource.name"));
  if (at_path == seen.end()) return line;
  for (const std::string& id : at_path->second) {
    // A path can be requested several times, so a match with any id recorded for it counts.
    if (id == trace_id) return line + " (the service saw it)";
  }
  return line + " (the service saw another)";
}

std::string ViewLine(const plat::Value& c) {
  std::string line = Field(c, "view.name") + " (" + Field(c, "view.view_type") + "), load " +
                     Field(c, "view.load_event") + " ms";
  // Time shown is added only when the event has the field.
  if (c.Contains("view.time_spent")) line += ", shown " + Field(c, "view.time_spent") + " ms";
  return line;
}

// The first frame of a stack: the first line after the heading that is not
// empty ("at f (url:line)" of a script's stack, shown without its "at ";
// "0   image ..." of a crash report).
std::string TopFrame(const std::string& stack) {
  // The search starts at the first newline, so the heading line is skipped. A stack with no
  // newline yields "".
  size_t start = stack.find('\n');
  // When `end` is npos, the substring runs to the end of the stack and the loop then stops.
  for (size_t end; start != std::string::npos; start = end) {
    end = stack.find('\n', start + 1);
    std::string frame = stack.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    size_t first = frame.find_first_not_of(" \t");
    // Lines of only spaces or tabs are skipped. For example, "TypeError: x\n\n    at f (u:1)"
    // gives "f (u:1)".
    if (first == std::string::npos) continue;
    frame.erase(0, first);
    return frame.compare(0, 3, "at ") == 0 ? frame.substr(3) : frame;
  }
  return "";
}

std::string ExceptionLine(const plat::Value& c) {
  std::string line = Field(c, "exception.message");
  // The exception name is used when the message is empty.
  if (line.empty()) line = Field(c, "exception.name");
  const std::string frame = TopFrame(Field(c, "exception.stack"));
  return frame.empty() ? line : line + ", at " + frame;
}

std::string Details(const std::string& type, const plat::Value& c, const SeenTraces& seen) {
  if (type == "resource") return ResourceLine(c, seen);
  if (type == "view") return ViewLine(c);
  if (type == "action") return Field(c, "action.type") + " " + Field(c, "action.name") + " on " + Field(c, "view.name");
  if (type == "exception") return ExceptionLine(c);
  if (type == "application") return Field(c, "application.state");
  if (type == "custom") {
    const std::string kind = Field(c, "custom.type");
    return Field(c, "custom.name") + (kind.empty() ? "" : " (" + kind + ")");
  }
  // For an unknown type the details are empty, so the event line is just the type.
  return "";
}

}  // namespace

std::vector<std::string> SummarizeLogs(const std::vector<std::string>& log_lines,
                                       const std::vector<std::string>& request_lines) {
  size_t unreadable = 0;
  SeenTraces seen;
  for (const std::string& text : request_lines) {
    std::optional<plat::Value> request = plat::Value::ParseJson(text);
    // Bad request lines and bad log lines share one `unreadable` count.
    if (!request || !request->is_object()) {
      ++unreadable;
      continue;
    }
    const std::string id = TraceIdOf((*request)["headers"]["traceparent"].AsString());
    // Ids are appended per path, so repeated requests keep every id, duplicates included.
    if (!id.empty()) seen[(*request)["path"].AsString()].push_back(id);
  }
  std::vector<std::string> lines;
  std::map<std::string, size_t> counts;
  for (const std::string& text : log_lines) {
    std::optional<plat::Value> log = plat::Value::ParseJson(text);
    if (!log || !log->is_object()) {
      ++unreadable;
      continue;
    }
    const plat::Value& contents = (*log)["contents"];
    const std::string type = Field(contents, "event_type");
    ++counts[type];
    const std::string details = Details(type, contents, seen);
    if (details.empty()) {
      lines.push_back(type);
    } else {
      // Types shorter than 13 characters are padded to 13 columns: "view" (4) gets 9 spaces and
      // "application" (11) gets 2. Types of 13 or more get a single space.
      lines.push_back(type + std::string(type.size() < kTypeWidth ? kTypeWidth - type.size() : 1, ' ') + details);
    }
  }
  std::string total = "per type: ";
  if (counts.empty()) total += "(no events)";
  // The std::map iterates in key order, so types are listed alphabetically.
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it != counts.begin()) total += ", ";
    total += it->first + " " + std::to_string(it->second);
  }
  if (unreadable > 0) total += " (" + std::to_string(unreadable) + " lines unreadable)";
  lines.push_back(std::move(total));
  return lines;
}

}  // namespace collector
