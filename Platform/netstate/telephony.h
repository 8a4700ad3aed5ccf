// The cellular radio: the current radio-access technology per service.
// Linux has no telephony service the agent could ask, so the technology is
// a simulated value the host or a test sets; by default there is none.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tarvo::plat::telephony {

// Radio-access technology texts, as the platform names them.
extern const char* const kRadioAccessTechnologyGPRS;
extern const char* const kRadioAccessTechnologyEdge;
extern const char* const kRadioAccessTechnologyWCDMA;
extern const char* const kRadioAccessTechnologyHSDPA;
extern const char* const kRadioAccessTechnologyHSUPA;
extern const char* const kRadioAccessTechnologyCDMA1x;
extern const char* const kRadioAccessTechnologyCDMAEVDORev0;
extern const char* const kRadioAccessTechnologyCDMAEVDORevA;
extern const char* const kRadioAccessTechnologyCDMAEVDORevB;
extern const char* const kRadioAccessTechnologyeHRPD;
extern const char* const kRadioAccessTechnologyLTE;
extern const char* const kRadioAccessTechnologyNRNSA;
extern const char* const kRadioAccessTechnologyNR;

// Service identifier -> technology; nullopt when the service is unavailable.
std::optional<std::map<std::string, std::string>> ServiceCurrentRadioAccessTechnology();
// Sets the technology of the one simulated service ("0000000100000001");
// nullopt removes it.
void SetCurrentRadioAccessTechnology(std::optional<std::string> technology);

}  // namespace tarvo::plat::telephony
