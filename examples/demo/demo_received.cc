/*
 * Turns the collector's output into checks for the demo. ReadReceived reads the JSON-lines file
 * once and keeps only one service's logs. It tallies custom reports and application states, groups
 * resource events by name, and sets flags for the catalogue view, the row click, the page's views
 * and its script error. Missing lists what a Received tally still lacks, and is empty once
 * everything has arrived. CheckRequests compares each resource event with the service's own
 * request log: it looks at the count, the method, the status and the trace id.
 */
#include "demo_received.h"

#include <fstream>
#include <optional>

#include "demo_shop.h"

namespace demo {

namespace {

using tarvo::plat::Value;

// The lines of a JSON-lines file that parse.
std::vector<Value> ReadJsonLines(const std::string& path) {
  std::vector<Value> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Lines that do not parse are skipped without a word, and a file that cannot be opened gives
    // an empty list, so a caller polling a file still being written just sees fewer logs.
    if (std::optional<Value> value = Value::ParseJson(line)) values.push_back(std::move(*value));
  }
  return values;
}

// "00-<trace id>-<span id>-<flags>": the trace id, or "" for another text.
std::string TraceIdOf(const std::string& traceparent) {
  // The trace id takes the 32 characters after "00-", so the dash must sit at index 35. Anything
  // shorter or shaped differently gives "", which never equals a non-empty trace id.
  if (traceparent.size() < 36 || traceparent.compare(0, 3, "00-") != 0 || traceparent[35] != '-') return "";
  return traceparent.substr(3, 32);
}

}  // namespace

Received ReadReceived(const std::string& logs_path, const std::string& service_id) {
  Received r;
  for (const Value& log : ReadJsonLines(logs_path)) {
    if (log["query"]["service_id"].AsString() != service_id) continue;
    const Value& c = log["contents"];
    const std::string type = c["event_type"].AsString();
    // A page ("h5") view counts toward page_views, and a click only counts as the row selection
    // when it does not come from the page.
    const bool page = c["view.view_type"].AsString() == "h5";
    if (c.Contains("custom.parent_type")) ++r.custom;
    if (type == "application") ++r.states;
    // Every matching event is appended, so a request reported twice shows up as two entries, and
    // CheckRequests rejects that.
    if (type == "resource") r.resources[c["resource.name"].AsString()].push_back(c);
    if (type == "view" && c["view.name"].AsString() == "CatalogController") r.catalog_view = true;
    if (type == "view" && page) ++r.page_views;
    if (type == "action" && !page && c["action.type"].AsString() == "click") r.selection = true;
    if (type == "exception" && c["exception.message"].AsString().find(kPageError) != std::string::npos) {
      r.page_error = true;
    }
  }
  return r;
}

// The custom and state counts are only lower bounds here; extra reports do not make anything
// missing.
std::vector<std::string> Missing(const Received& r, int custom, int states) {
  std::vector<std::string> missing;
  if (r.custom < custom) missing.push_back(std::to_string(custom - r.custom) + " custom reports");
  if (r.states < states) missing.push_back(std::to_string(states - r.states) + " application states");
  for (const ShopRequest& request : ShopRequests()) {
    if (!r.resources.count(request.path)) missing.push_back("the resource event of " + request.path);
  }
  if (!r.resources.count(kPageRequestPath)) missing.push_back(std::string("the page's request ") + kPageRequestPath);
  if (!r.catalog_view) missing.push_back("the view event of CatalogController");
  if (!r.selection) missing.push_back("the action event of the selected row");
  if (r.page_views == 0) missing.push_back("the page's view event");
  if (!r.page_error) missing.push_back("the page's script error");
  return missing;
}

std::vector<std::string> CheckRequests(const Received& received, const std::string& requests_path) {
  // What the service saw, by path.
  std::map<std::string, std::vector<Value>> seen;
  // Paths the service never saw get an empty vector from seen[...] below, so they are reported as
  // seen 0 times.
  for (Value& request : ReadJsonLines(requests_path)) seen[request["path"].AsString()].push_back(std::move(request));
  // The shop's requests and the page's, which its page agent reports.
  std::vector<ShopRequest> requests = ShopRequests();
  // The page's own request is checked too, and it must carry a trace.
  requests.push_back({"GET", kPageRequestPath, true});
  std::vector<std::string> problems;
  for (const ShopRequest& request : requests) {
    const std::string what = request.method + " " + request.path;
    auto events = received.resources.find(request.path);
    const size_t count = events == received.resources.end() ? 0 : events->second.size();
    // The later comparisons need exactly one event and one server record, so any other count skips
    // them.
    if (count != 1) {
      problems.push_back(what + ": " + std::to_string(count) + " resource events, not one");
      continue;
    }
    if (seen[request.path].size() != 1) {
      problems.push_back(what + ": the service saw it " + std::to_string(seen[request.path].size()) + " times");
      continue;
    }
    const Value& event = events->second.front();
    const Value& server = seen[request.path].front();
    if (event["resource.method"].AsString() != request.method) {
      problems.push_back(what + ": the event's method is " + event["resource.method"].AsString());
    }
    // The event's status code is compared as text, for example 404 against "404".
    const std::string status = std::to_string(server["status"].AsInt());
    if (event["resource.status_code"].AsString() != status) {
      problems.push_back(what + ": the event's status is " + event["resource.status_code"].AsString() +
                         ", the service answered " + status);
    }
    const std::string trace_id = event["resource.trace_id"].AsString();
    const std::string traceparent = server["headers"]["traceparent"].AsString();
    if (request.traced && (trace_id.empty() || TraceIdOf(traceparent) != trace_id)) {
      problems.push_back(what + ": the event's trace id \"" + trace_id + "\" is not the one of the traceparent \"" +
                         traceparent + "\" the service saw");
    }
    // An untraced request must have neither an event trace id nor a traceparent at the service.
    if (!request.traced && (!trace_id.empty() || !traceparent.empty())) {
      problems.push_back(what + ": traced (\"" + trace_id + "\", \"" + traceparent + "\") though it should not be");
    }
  }
  return problems;
}

}  // namespace demo
