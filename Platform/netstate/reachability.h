// Reachability of the internet (the zero address) and notice of changes.
//
// Flags follow the platform's reachability bits: kReachable when an
// interface other than loopback is up, running and has an address;
// kIsWWAN when such an interface is a wireless-WAN (cellular) one (kernel
// device type "wwan", or a name starting "wwan", "rmnet" or "ppp") and no
// other kind is up; kConnectionRequired is never set on Linux. Interfaces are
// read with getifaddrs; changes are seen on a netlink route socket.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tarvo::plat {

class DispatchQueue;

namespace reachability {

constexpr uint32_t kReachable = 1u << 1;
constexpr uint32_t kConnectionRequired = 1u << 2;
constexpr uint32_t kIsWWAN = 1u << 18;

// The current flags; nullopt when the interfaces cannot be read.
std::optional<uint32_t> GetFlags();

// While an override is set, GetFlags() answers it and a change of it is
// delivered to running monitors (the simulation of a network change).
void SetFlagsOverride(std::optional<uint32_t> flags);

// Watches the interfaces and calls `callback` with the new flags on `queue`
// whenever they change. Stop() (or destruction) ends the watch; no callback
// starts after Stop() returns.
class Monitor {
 public:
  using Callback = std::function<void(uint32_t flags)>;
  Monitor();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Answers false when the watch cannot be set up (no netlink socket).
  // Without `known` the current flags are read here, and only changes
  // from them are delivered. With `known` (flags the caller read earlier)
  // nothing is read on the calling thread: the watch's own thread reads the
  // flags first and delivers them when they differ from `known`.
  bool Start(std::shared_ptr<DispatchQueue> queue, Callback callback,
             std::optional<uint32_t> known = std::nullopt);
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace reachability
}  // namespace tarvo::plat
