// A summary of what a collector received, for people: one line per event,
// its type and name and the fields that matter for the type, then the count
// per type. Read from the JSON lines the collector writes (--out) and,
// optionally, the host requests it answered (--requests-out), so a request's
// line can say whether the service saw the trace the agent reported.
//
//   resource     GET /app/catalog 200, 197 ms, trace b7af...1443 (the service saw it)
//   view         CatalogController (controller), load 0 ms, shown 626 ms
//   action       click UITableViewCell(text=Milk jug) on CatalogController
//   exception    TypeError: offers.map is not a function, at [anon] (https://...)
//   application  cold_launch
//   custom       add_to_cart (shop)
//   per type: action 1, application 5, custom 5, exception 1, resource 6, view 3
//
// Lines that are not JSON objects are counted as unreadable, never fatal.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

namespace collector {

std::vector<std::string> SummarizeLogs(const std::vector<std::string>& log_lines,
                                       const std::vector<std::string>& request_lines);

}  // namespace collector
