/*
 * Keeps one process-wide simulated radio technology behind a mutex.
 * SetCurrentRadioAccessTechnology stores it. ServiceCurrentRadioAccessTechnology reports it as a
 * one-entry map under the single service identifier, or as an empty map when none is set. The
 * constants are the technology texts callers may store.
 */
#include "Platform/netstate/telephony.h"

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

namespace plat::telephony {

const char* const kRadioAccessTechnologyGPRS = "CTRadioAccessTechnologyGPRS";
const char* const kRadioAccessTechnologyEdge = "CTRadioAccessTechnologyEdge";
const char* const kRadioAccessTechnologyWCDMA = "CTRadioAccessTechnologyWCDMA";
const char* const kRadioAccessTechnologyHSDPA = "CTRadioAccessTechnologyHSDPA";
const char* const kRadioAccessTechnologyHSUPA = "CTRadioAccessTechnologyHSUPA";
const char* const kRadioAccessTechnologyCDMA1x = "CTRadioAccessTechnologyCDMA1x";
const char* const kRadioAccessTechnologyCDMAEVDORev0 = "CTRadioAccessTechnologyCDMAEVDORev0";
const char* const kRadioAccessTechnologyCDMAEVDORevA = "CTRadioAccessTechnologyCDMAEVDORevA";
const char* const kRadioAccessTechnologyCDMAEVDORevB = "CTRadioAccessTechnologyCDMAEVDORevB";
const char* const kRadioAccessTechnologyeHRPD = "CTRadioAccessTechnologyeHRPD";
const char* const kRadioAccessTechnologyLTE = "CTRadioAccessTechnologyLTE";
const char* const kRadioAccessTechnologyNRNSA = "CTRadioAccessTechnologyNRNSA";
const char* const kRadioAccessTechnologyNR = "CTRadioAccessTechnologyNR";

namespace {
// Never destroyed, so calls made during static destruction still find the state.
struct State {
  plat::Mutex mu;
  std::optional<std::string> technology GUARDED_BY(mu);
};
State& TheState() {
  static plat::NoDestructor<State> s;
  return *s;
}
}  // namespace

std::optional<std::map<std::string, std::string>> ServiceCurrentRadioAccessTechnology() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  // Never answers nullopt: when no technology is set, the service is reported as present with no
  // entries.
  if (!s.technology) return std::map<std::string, std::string>{};
  return std::map<std::string, std::string>{{"0000000100000001", *s.technology}};
}

void SetCurrentRadioAccessTechnology(std::optional<std::string> technology) {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  // Any string is stored without being checked against the constants; nullopt clears the value.
  s.technology = std::move(technology);
}

}  // namespace plat::telephony
