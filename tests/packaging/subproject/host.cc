// The subproject host's program (configured, not built, by the test).
#include <tarvo/TarvoRUMSDK.h>

int main() { return TarvoRUMSDK::isSDKActive() ? 1 : 0; }
