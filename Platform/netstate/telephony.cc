#include "Platform/netstate/telephony.h"

#include <mutex>

#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat::telephony {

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
std::mutex& Mu() {
  static plat::NoDestructor<std::mutex> m;
  return *m;
}
std::optional<std::string>& Technology() {
  static plat::NoDestructor<std::optional<std::string>> t;
  return *t;
}
}  // namespace

std::optional<std::map<std::string, std::string>> ServiceCurrentRadioAccessTechnology() {
  std::lock_guard<std::mutex> lock(Mu());
  if (!Technology()) return std::map<std::string, std::string>{};
  return std::map<std::string, std::string>{{"0000000100000001", *Technology()}};
}

void SetCurrentRadioAccessTechnology(std::optional<std::string> technology) {
  std::lock_guard<std::mutex> lock(Mu());
  Technology() = std::move(technology);
}

}  // namespace tarvo::plat::telephony
