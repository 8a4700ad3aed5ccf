/*
 * Forwards the printf-style format and arguments to log_sdscatvprintf.
 */
#include "core/native/vyn_sds.h"

vyn_sds vyn_sds__catprintf(vyn_sds s, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vyn_sds out = log_sdscatvprintf(s, fmt, ap);
  va_end(ap);
  return out;
}
