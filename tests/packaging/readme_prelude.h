// Compiled in front of README's minimal host (g++ -include) when the
// packaging test runs it: trusts the local collector's CA and maps the
// README's endpoint to it, from the environment run_with_collector.sh sets,
// before main() runs. The host's own code stays as README.md prints it.
#pragma once

#include <tarvo/url_loading.h>

#include <cstdlib>

namespace readme_prelude {
inline const bool kMapped = [] {
  const char* port = std::getenv("TARVO_TEST_COLLECTOR_PORT");
  const char* ca = std::getenv("TARVO_TEST_COLLECTOR_CA");
  return port != nullptr && ca != nullptr && tarvo::AddTrustedCAFile(ca) &&
         tarvo::MapHost("collector.example.com", 443, "127.0.0.1", std::atoi(port));
}();
}  // namespace readme_prelude
