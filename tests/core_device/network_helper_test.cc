/*
 * Tests how the network helper derives its state from reachability flags and the radio access
 * technology, and how its monitor delivers changes to keyed subscribers. Flags and technology come
 * from test overrides. TearDown stops the monitor, resets the shared helper and clears both
 * overrides, because the one shared instance carries state from test to test.
 */
#include "core/device/TVKNetworkHelper.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Platform/netstate/reachability.h"
#include "Platform/netstate/telephony.h"

namespace {

using plat::reachability::kConnectionRequired;
using plat::reachability::kIsWWAN;
using plat::reachability::kReachable;

class NetworkHelperTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TVKNetworkHelper::shared().stopMonitor();
    TVKNetworkHelper::shared().ResetForTesting();
    plat::reachability::SetFlagsOverride(std::nullopt);
    plat::telephony::SetCurrentRadioAccessTechnology(std::nullopt);
  }
};

TEST_F(NetworkHelperTest, StateFromFlagsAndRadioTechnology) {
  // Without kReachable, or with kConnectionRequired, there is no connection. Reachable without
  // kIsWWAN is wifi with type number 5. With kIsWWAN the technology picks the type: LTE gives 4g,
  // 4 and LTE, while an unlisted technology connects as unknown, and cellular with no technology
  // is not connected.
  struct Case {
    const char* name;
    uint32_t flags;
    std::optional<std::string> technology;
    bool connected;
    const char* type;
    int32_t typeInt;
    const char* subType;
  } cases[] = {
      {"no connection", 0, std::nullopt, false, "unknown", 4, ""},
      {"connection required", kReachable | kConnectionRequired, std::nullopt, false, "unknown", 4, ""},
      {"wifi", kReachable, std::nullopt, true, "wifi", 5, ""},
      {"lte", kReachable | kIsWWAN, plat::telephony::kRadioAccessTechnologyLTE, true, "4g", 4, "LTE"},
      {"nr", kReachable | kIsWWAN, plat::telephony::kRadioAccessTechnologyNR, true, "5g", 7, "NR"},
      {"nrnsa", kReachable | kIsWWAN, plat::telephony::kRadioAccessTechnologyNRNSA, true, "5g", 7, "NRNSA"},
      {"hsdpa", kReachable | kIsWWAN, plat::telephony::kRadioAccessTechnologyHSDPA, true, "3g", 3, "HSDPA"},
      {"ehrpd", kReachable | kIsWWAN, plat::telephony::kRadioAccessTechnologyeHRPD, true, "3g", 3, "HRPD"},
      {"edge", kReachable | kIsWWAN, plat::telephony::kRadioAccessTechnologyEdge, true, "2.5g", 2, "Edge"},
      {"gprs", kReachable | kIsWWAN, plat::telephony::kRadioAccessTechnologyGPRS, true, "2g", 1, "GPRS"},
      {"unlisted", kReachable | kIsWWAN, std::string("CTRadioAccessTechnologyFuture"), true, "unknown", 4, "unknown"},
      {"cellular without radio", kReachable | kIsWWAN, std::nullopt, false, "unknown", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plat::reachability::SetFlagsOverride(c.flags);
    plat::telephony::SetCurrentRadioAccessTechnology(c.technology);
    // Read straight from the overrides on each call, with no monitor running.
    TVKNetworkState s = TVKNetworkHelper::shared().networkState();
    EXPECT_EQ(s.connected(), c.connected);
    EXPECT_EQ(s.type(), c.type);
    EXPECT_EQ(s.typeInt(), c.typeInt);
    EXPECT_EQ(s.subType(), c.subType);
  }
}

TEST_F(NetworkHelperTest, DeliveredFlagsWinOverAFreshQuery) {
  plat::reachability::SetFlagsOverride(0u);
  // Flags delivered through the change path take precedence: the override says 0, yet the state is
  // wifi.
  TVKNetworkHelper::shared().reachabilityChangedForTest(kReachable);
  EXPECT_EQ(TVKNetworkHelper::shared().networkState().type(), "wifi");
}

TEST_F(NetworkHelperTest, LocalIpIsEmptyUntilSet) {
  // The address stays empty until setLocalIp stores one.
  EXPECT_EQ(TVKNetworkHelper::shared().getLocalIp(), "");
  TVKNetworkHelper::shared().setLocalIp(std::string("203.0.113.7"));
  EXPECT_EQ(TVKNetworkHelper::shared().getLocalIp(), "203.0.113.7");
}

TEST_F(NetworkHelperTest, MonitorDeliversChangesOnItsQueueToEverySubscriber) {
  plat::reachability::SetFlagsOverride(0u);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // Builds a callback tagged with who. Each callback records who:type under the mutex and wakes
  // the waiting test thread.
  auto subscriber = [&](const char* who) {
    return [&, who](const TVKNetworkState& s) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(std::string(who) + ":" + s.type());
      cv.notify_all();
    };
  };
  auto& helper = TVKNetworkHelper::shared();
  helper.addNetworkStateChanged(subscriber("a"), "a");
  helper.addNetworkStateChanged(subscriber("b"), "b");
  helper.addNetworkStateChanged(subscriber("gone"), "gone");
  // Removed by key before the monitor starts, so only a and b should hear about the change.
  helper.removeNetworkStateChangedForKey("gone");
  helper.startMonitor();

  // This change, made after startMonitor, is what the monitor must notice and deliver.
  plat::reachability::SetFlagsOverride(kReachable);
  std::unique_lock<std::mutex> lock(mu);
  // Waits up to 10 seconds for two deliveries, which must arrive in the order the subscribers were
  // added.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a:wifi", "b:wifi"}));
  EXPECT_EQ(helper.reachabilityFlags(), kReachable);
}

// The state read before the watch starts (start publishes it to every
// event) may be out of date by then: the watch delivers the difference.
TEST_F(NetworkHelperTest, MonitorDeliversAChangeMadeBeforeItStartedSinceTheLastQuery) {
  plat::reachability::SetFlagsOverride(0u);
  auto& helper = TVKNetworkHelper::shared();
  EXPECT_FALSE(helper.networkState().connected());
  // The flags change after networkState() read 0 but before startMonitor, so delivery depends on
  // comparing against that earlier reading.
  plat::reachability::SetFlagsOverride(kReachable);  // no watch running yet
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  helper.addNetworkStateChanged(
      [&](const TVKNetworkState& s) {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(s.type());
        cv.notify_all();
      },
      "a");
  helper.startMonitor();
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty(); }));
  // Exactly one delivery is expected, and it reports wifi.
  EXPECT_EQ(seen, std::vector<std::string>{"wifi"});
  EXPECT_EQ(helper.reachabilityFlags(), kReachable);
}

}  // namespace
