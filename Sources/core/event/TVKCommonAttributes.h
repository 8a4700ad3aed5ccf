// TVKCommonAttributes is what the event hub needs to know about the
// settings, the device and the network to fill the resource and the common
// attributes of every event. TVKCommonAttributeStore holds the current
// snapshot: the settings (TVKOptions), the device helper and the network
// helper write their values into it when they change, and the hub reads it
// on every event without contention.
//
// Who writes what (the wiring lives with the writers):
//   settings: appVersion, channel, framework, env, workspace, serviceId,
//             userName (nullopt = never set);
//   device helper: deviceId, modelIdentifier, modelName, screenResolution,
//             osName, osVersion (defaults: uname's system name and release);
//   network helper: localIp (the client address the configuration server
//             reported, empty until then), networkType ("wifi", "4g",
//             "unknown", ...).
// The main bundle's identifier, short version, build and names are read
// from plat::MainBundleInfo() whenever the hub rebuilds its resource, which
// it does after every change of the store.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/event/TVKPublished.h"
#include "core/utils/TVKTypes.h"

struct TVKCommonAttributes {
  TVKOptionalString appVersion;
  TVKOptionalString channel;
  TVKOptionalString framework;
  TVKOptionalString env;
  TVKOptionalString workspace;
  TVKOptionalString serviceId;
  TVKOptionalString userName;

  std::string deviceId;
  std::string modelIdentifier;
  std::string modelName;
  std::string screenResolution;
  std::string osName;
  std::string osVersion;

  std::string localIp;
  std::string networkType = "unknown";
};

class TVKCommonAttributeStore {
 public:
  // Starts with osName and osVersion from uname(), everything else empty.
  TVKCommonAttributeStore();
  // The store the agent's hub reads unless given another (never destroyed).
  static TVKCommonAttributeStore& shared();

  void set(TVKCommonAttributes attributes) { value_.Set(std::move(attributes)); }
  // Changes some fields in one step: update([&](TVKCommonAttributes& a) {
  // a.userName = name; }).
  template <typename F>
  void update(F&& change) {
    value_.Update(std::forward<F>(change));
  }
  std::shared_ptr<const TVKCommonAttributes> snapshot() const { return value_.Snapshot(); }
  // Through this thread's cached snapshot; copy what you keep.
  const TVKCommonAttributes& readForThisThread() const { return value_.Read(); }
  // Moves with every change; (id, version) names one snapshot.
  uint64_t version() const { return value_.version(); }
  uint64_t id() const { return value_.id(); }

 private:
  TVKPublished<TVKCommonAttributes> value_;
};
