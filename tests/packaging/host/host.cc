// A tiny host of the installed agent: uses the public facade and the value
// type from the installed headers, without reaching any network.
#include <tarvo/TarvoRUMSDK.h>

#include <cstdio>

int main() {
  TarvoRUMSDK::setDebuggable(false);
  if (TarvoRUMSDK::isSDKActive()) return 1;
  // Refused before anything is set up: no endpoint.
  if (TarvoRUMSDK::start(std::nullopt, std::string("workspace"), std::string("service"))) return 2;
  if (TarvoRUMSDK::isStarted()) return 3;
  // Guarded operations only log while the agent is not running.
  TarvoRUMSDK::setCustomLog(std::string("hello"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            plat::Value::MakeObject({{"k", "v"}}));
  plat::Value parsed = plat::Value::ParseJson("{\"a\":[1,2]}").value_or(plat::Value());
  if (parsed["a"].size() != 2) return 4;
  std::puts("tarvo host ok");
  return 0;
}
