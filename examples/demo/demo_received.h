// What the local collector has received from the demo: read from the JSON
// lines it writes (--out: one decoded log each) and from the requests of the
// shop's service it answered (--requests-out: method, path, status and trace
// headers of each).
//
// Thread safety: plain functions over files; no shared state.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <tarvo/value.h>

namespace demo {

struct Received {
  int custom = 0;  // custom logs, events and metrics
  int states = 0;  // application states (launches, foreground, background)
  // "resource" events by their path ("resource.name"), in arrival order.
  std::map<std::string, std::vector<tarvo::plat::Value>> resources;
  bool catalog_view = false;  // a "view" event of the catalogue screen
  bool selection = false;     // an "action" event of a selected table row
  int page_views = 0;         // "view" events of a web page ("h5")
  bool page_error = false;    // the page's script error ("exception")
};

// The events of service `service_id` in the collector's file `logs_path`
// (lines that are not JSON are skipped).
Received ReadReceived(const std::string& logs_path, const std::string& service_id);

// What has not arrived yet, one line each (empty: everything has).
std::vector<std::string> Missing(const Received& received, int custom, int states);

// For each request of the shop (ShopRequests()) and the offers page's
// request: exactly one "resource" event, with the method, and the status
// the service answered; a traced request's event carries the trace id of
// the "traceparent" the service saw, an untraced one has no trace id and the
// service saw no "traceparent".
// Answers the problems, one line each (empty: all is well).
std::vector<std::string> CheckRequests(const Received& received, const std::string& requests_path);

}  // namespace demo
