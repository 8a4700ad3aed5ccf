// Test-only access to the facade's process-wide state.
#pragma once

#include <memory>

class TVKConfigProtocol;

// The facade's configuration listener (registered at the end of a start).
std::shared_ptr<TVKConfigProtocol> TarvoRUMSDKListenerForTesting();
