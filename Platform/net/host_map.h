// Process-wide host mapping: the stand-in for the operating system's
// resolver. A mapping sends connections meant for host:port to another
// address and port, while the request (Host header, TLS server name and
// certificate check) still names the original host. This lets a host whose
// upload address is https://collector.example (port 443) reach a collector
// listening on 127.0.0.1 at an unprivileged port, with TLS still verified
// against "collector.example".
//
// Thread safety: every function may be called from any thread; a mapping
// applies to transfers that start after it was made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::plat {

// Connections to `host`:`port` go to `address`:`address_port` instead.
// `host` is compared case-insensitively; a later mapping of the same
// host:port replaces the earlier one. Answers false for an empty host or
// address, or a port outside 1..65535.
bool MapHost(std::string_view host, int port, std::string_view address, int address_port);
// Removes the mapping of host:port, if any.
void UnmapHost(std::string_view host, int port);
void ClearHostMappings();

struct HostMapping {
  std::string address;
  int port = 0;
};
// The mapping for host:port, if any.
std::optional<HostMapping> LookupHostMapping(std::string_view host, int port);

}  // namespace tarvo::plat
