/* Log lines of the native configuration client. Every line begins with a
 * bracketed function tag ("[pull_config] ..."); levels are 1 FATAL, 2 ERROR,
 * 3 WARN, 4 INFO, 5 DEBUG, 6 TRACE, and a line is written when its level is
 * at most the process threshold (4 unless changed). vyn_config_init installs
 * the options' logger as the process logger; before that nothing is written.
 * Internal to the client. */
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VYN_LOG_FATAL = 1,
  VYN_LOG_ERROR = 2,
  VYN_LOG_WARN = 3,
  VYN_LOG_INFO = 4,
  VYN_LOG_DEBUG = 5,
  VYN_LOG_TRACE = 6,
};

/* A NULL logger selects the default console logger. */
void vyn_config__set_logger(void (*logger)(int level, const char* format, va_list args, void* user), void* user);
void vyn_config__log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
