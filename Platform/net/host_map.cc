/*
 * Keeps one process-wide table of host mappings behind one mutex. MapHost checks its input and
 * stores the target under the lowercased host and port. UnmapHost, ClearHostMappings and
 * LookupHostMapping lock the same table to erase, empty or read it. Every path lowercases the host
 * first, so a host given in any case reaches the same entry.
 */
#include "Platform/net/host_map.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {
namespace {

// The key pairs the lowercased host with its port, so one host may map to different targets on
// different ports.
struct HostMapState {
  plat::Mutex mu;
  std::map<std::pair<std::string, int>, HostMapping> mappings GUARDED_BY(mu);
};

// Never destroyed, so transfers running during static destruction are safe.
HostMapState& State() {
  static plat::NoDestructor<HostMapState> state;
  return *state;
}

// Folds ASCII letters only, and passes each byte to tolower as unsigned char, so bytes above 0x7f
// never reach it as negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ValidPort(int port) { return port > 0 && port <= 65535; }

bool HasSeparatorOrSpace(std::string_view s) {
  for (unsigned char c : s) {
    // Every byte up to and including space (0x20), DEL and '/' disqualifies the text, so a host or
    // address holding whitespace, control bytes or a path is refused.
    if (c <= 0x20 || c == 0x7f || c == '/') return true;
  }
  return false;
}

}  // namespace

bool MapHost(std::string_view host, int port, std::string_view address, int address_port) {
  if (host.empty() || address.empty() || !ValidPort(port) || !ValidPort(address_port) ||
      HasSeparatorOrSpace(host) || HasSeparatorOrSpace(address)) {
    return false;
  }
  HostMapState& state = State();
  plat::MutexLock lock(state.mu);
  state.mappings[{Lower(host), port}] = HostMapping{std::string(address), address_port};
  return true;
}

void UnmapHost(std::string_view host, int port) {
  HostMapState& state = State();
  plat::MutexLock lock(state.mu);
  // Host and port are used as given, without MapHost's checks, and erasing a key that is absent
  // does nothing.
  state.mappings.erase({Lower(host), port});
}

void ClearHostMappings() {
  HostMapState& state = State();
  plat::MutexLock lock(state.mu);
  state.mappings.clear();
}

std::optional<HostMapping> LookupHostMapping(std::string_view host, int port) {
  HostMapState& state = State();
  plat::MutexLock lock(state.mu);
  auto it = state.mappings.find({Lower(host), port});
  // Returns a copy of the mapping, so the caller still holds it after the lock is released.
  if (it == state.mappings.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvo::plat
