// The library's version (include/tarvo/version.h).
#include "tarvo/version.h"

extern "C" const char* tarvo_rum_version(void) { return TARVO_RUM_VERSION_STRING; }
