/* The agent's version. The macros are the version of the headers a host
 * was built against; tarvo_rum_version() answers the version of the
 * library it runs with, which can be a later one of the same major version
 * (the shared library's SONAME carries the major version).
 * Usable from C and C++. */
#ifndef TARVO_VERSION_H
#define TARVO_VERSION_H

#include "tarvo/export.h"

#define TARVO_RUM_VERSION_MAJOR 2
#define TARVO_RUM_VERSION_MINOR 0
#define TARVO_RUM_VERSION_PATCH 2
#define TARVO_RUM_VERSION_STRING "2.0.2"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version as "MAJOR.MINOR.PATCH"; a static string, any
 * thread, any time (also before the agent starts). */
TARVO_EXPORT const char* tarvo_rum_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_VERSION_H */
