/*
 * Works out a connection state from reachability flags and, on cellular, from the current radio
 * technology, mapped through one table to a subtype, a generation name and a number. networkState
 * prefers the flags last delivered to reachabilityChanged. While those are 0, it queries the flags
 * itself and keeps them in queried_flags_ for startMonitor to start from. reachabilityChanged
 * stores the flags and copies the subscribers under the lock, then calls them after releasing it,
 * so a subscriber may add or remove subscribers.
 */
#include "core/device/TVKNetworkHelper.h"

#include <vector>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/netstate/telephony.h"
#include "core/event/TVKCrashContext.h"
#include "core/utils/TVKTypes.h"

namespace {

struct Technology {
  const char* const* constant;
  const char* subType;
  const char* type;  // nullptr: "unknown", typeInt unchanged
  int32_t typeInt;
};

const Technology kTechnologies[] = {
    {&plat::telephony::kRadioAccessTechnologyNRNSA, "NRNSA", "5g", 7},
    {&plat::telephony::kRadioAccessTechnologyNR, "NR", "5g", 7},
    {&plat::telephony::kRadioAccessTechnologyLTE, "LTE", "4g", 4},
    {&plat::telephony::kRadioAccessTechnologyWCDMA, "WCDMA", "3g", 3},
    {&plat::telephony::kRadioAccessTechnologyHSDPA, "HSDPA", "3g", 3},
    {&plat::telephony::kRadioAccessTechnologyHSUPA, "HSUPA", "3g", 3},
    {&plat::telephony::kRadioAccessTechnologyCDMAEVDORev0, "CDMAEVDORev0", "3g", 3},
    {&plat::telephony::kRadioAccessTechnologyCDMAEVDORevA, "CDMAEVDORevA", "3g", 3},
    {&plat::telephony::kRadioAccessTechnologyCDMAEVDORevB, "CDMAEVDORevB", "3g", 3},
    {&plat::telephony::kRadioAccessTechnologyeHRPD, "HRPD", "3g", 3},
    {&plat::telephony::kRadioAccessTechnologyEdge, "Edge", "2.5g", 2},
    {&plat::telephony::kRadioAccessTechnologyGPRS, "GPRS", "2g", 1},
    {&plat::telephony::kRadioAccessTechnologyCDMA1x, "CDMA1x", "2g", 1},
};

// A linear search comparing string contents. "LTE" finds the row with subtype "LTE", type "4g" and
// number 4; NR and NRNSA both give "5g" and 7; an unlisted name gives nullptr.
const Technology* FindTechnology(const std::string& technology) {
  for (const auto& t : kTechnologies) {
    if (technology == *t.constant) return &t;
  }
  return nullptr;
}

}  // namespace

TVKNetworkHelper& TVKNetworkHelper::shared() {
  static plat::NoDestructor<TVKNetworkHelper> helper;
  return *helper;
}

TVKNetworkHelper::TVKNetworkHelper()
    : reachability_serial_queue_(plat::CreateSerialQueue("com.tarvo.rum-netstate")) {}

uint32_t TVKNetworkHelper::reachabilityFlags() {
  plat::MutexLock lock(mu_);
  return reachability_flags_;
}

TVKNetworkState TVKNetworkHelper::networkState() {
  TVKNetworkState state;
  uint32_t flags = reachabilityFlags();
  // 0 means no flags delivered yet; delivered flags of 0 also lead to a fresh query.
  if (flags == 0) {
    std::optional<uint32_t> fresh = plat::reachability::GetFlags();
    // If the query fails, the state keeps its defaults: not connected, type "unknown".
    if (!fresh) return state;
    flags = *fresh;
    plat::MutexLock lock(mu_);
    queried_flags_ = fresh;
  }
  // Reachable only when the reachable bit is set and no connection is required. Flags carrying
  // both bits count as not connected.
  const bool reachable = (flags & plat::reachability::kReachable) != 0 &&
                         (flags & plat::reachability::kConnectionRequired) == 0;
  if (!reachable) return state;
  if (flags & plat::reachability::kIsWWAN) {
    cellularType(state);
    return state;
  }
  state.setConnected(true);
  state.setType("wifi");
  state.setTypeInt(5);
  return state;
}

void TVKNetworkHelper::cellularType(TVKNetworkState& state) {
  auto technologies = plat::telephony::ServiceCurrentRadioAccessTechnology();
  if (!technologies || technologies->empty()) {
    state.setConnected(false);
    return;
  }
  // With several services, the first entry the container yields decides.
  const std::string& technology = technologies->begin()->second;
  state.setConnected(true);
  state.setSubType(radioAccessString(technology));
  if (const Technology* t = FindTechnology(technology)) {
    state.setType(t->type);
    state.setTypeInt(t->typeInt);
  } else {
    // An unlisted technology gets subtype and type "unknown" and keeps the state's default type
    // number.
    state.setType("unknown");
  }
}

std::string TVKNetworkHelper::radioAccessString(const std::string& technology) {
  const Technology* t = FindTechnology(technology);
  return t ? t->subType : "unknown";
}

void TVKNetworkHelper::startMonitor() {
  plat::MutexLock lock(mu_);
  // A second call is a no-op. If Start fails, monitor_ stays empty, so a later call tries again.
  if (monitor_) return;
  auto monitor = std::make_unique<plat::reachability::Monitor>();
  if (!monitor->Start(reachability_serial_queue_, [this](uint32_t flags) { reachabilityChanged(flags); },
                      queried_flags_))
    return;
  monitor_ = std::move(monitor);
}

void TVKNetworkHelper::stopMonitor() {
  std::unique_ptr<plat::reachability::Monitor> monitor;
  {
    plat::MutexLock lock(mu_);
    monitor = std::move(monitor_);
  }
  // Stop runs after mu_ is released, never with the lock held that reachabilityChanged takes.
  if (monitor) monitor->Stop();
}

void TVKNetworkHelper::reachabilityChanged(uint32_t flags) {
  std::vector<StateChangedBlock> blocks;
  {
    plat::MutexLock lock(mu_);
    reachability_flags_ = flags;
    for (const auto& [key, block] : state_changed_dict_) blocks.push_back(block);
  }
  // Reads the flags just stored; if they are 0, networkState queries them afresh.
  TVKNetworkState state = networkState();
  for (const auto& block : blocks) block(state);
}

void TVKNetworkHelper::addNetworkStateChanged(StateChangedBlock block, const std::string& key) {
  plat::MutexLock lock(mu_);
  // A block under an existing key replaces the earlier one.
  state_changed_dict_[key] = std::move(block);
}

void TVKNetworkHelper::removeNetworkStateChangedForKey(const std::string& key) {
  plat::MutexLock lock(mu_);
  state_changed_dict_.erase(key);
}

std::string TVKNetworkHelper::getLocalIp() {
  plat::MutexLock lock(mu_);
  return local_ip_.value_or("");
}

void TVKNetworkHelper::setLocalIp(const TVKOptionalString& ip) {
  {
    plat::MutexLock lock(mu_);
    local_ip_ = ip;
  }
  // The crash report stamp reads the address from a lock-free copy.
  if (this == &shared()) TVKCrashContext::shared().set(TVKCrashContext::kNetIp, ip);
}

void TVKNetworkHelper::ResetForTesting() {
  // monitor_ is left as it is; a running watch keeps delivering.
  plat::MutexLock lock(mu_);
  reachability_flags_ = 0;
  queried_flags_.reset();
  state_changed_dict_.clear();
  local_ip_.reset();
}
