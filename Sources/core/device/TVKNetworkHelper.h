// TVKNetworkHelper tells how the device is connected (not connected, Wi-Fi
// or a cellular generation with its radio technology), delivers changes to
// subscribers, and keeps the client address that the configuration server
// reported.
//
// Thread safety: every method may be called from any thread. Change
// callbacks run on the serial queue "com.tarvo.rum-netstate"; the
// subscriber table, the last flags and the client address are guarded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/netstate/reachability.h"
#include "core/device/TVKNetworkState.h"
#include "core/utils/TVKTypes.h"

namespace tarvo::plat {
class DispatchQueue;
}

class TVKNetworkHelper {
 public:
  using StateChangedBlock = std::function<void(const TVKNetworkState&)>;

  static TVKNetworkHelper& shared();

  TVKNetworkState networkState();
  void startMonitor();
  void stopMonitor();
  void reachabilityChanged(uint32_t flags);
  void reachabilityChangedForTest(uint32_t flags) { reachabilityChanged(flags); }

  void addNetworkStateChanged(StateChangedBlock block, const std::string& key);
  void removeNetworkStateChangedForKey(const std::string& key);

  std::string getLocalIp();
  void setLocalIp(const TVKOptionalString& ip);

  static std::string radioAccessString(const std::string& technology);
  static void cellularType(TVKNetworkState& state);

  uint32_t reachabilityFlags();
  // Forgets the delivered flags, subscribers and client address.
  void ResetForTesting();

 private:
  TVKNetworkHelper();
  friend class plat::NoDestructor<TVKNetworkHelper>;

  const std::shared_ptr<plat::DispatchQueue> reachability_serial_queue_;
  plat::Mutex mu_;
  uint32_t reachability_flags_ GUARDED_BY(mu_) = 0;
  // The flags networkState() last read itself: the watch starts from them
  // instead of reading the interfaces again.
  std::optional<uint32_t> queried_flags_ GUARDED_BY(mu_);
  std::map<std::string, StateChangedBlock> state_changed_dict_ GUARDED_BY(mu_);
  TVKOptionalString local_ip_ GUARDED_BY(mu_);
  std::unique_ptr<plat::reachability::Monitor> monitor_ GUARDED_BY(mu_);
};
