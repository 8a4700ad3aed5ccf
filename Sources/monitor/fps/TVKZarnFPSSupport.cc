#include "monitor/fps/TVKZarnFPSSupport.h"

// The allocation logger's per-thread ignore flag is not in this tree yet;
// until it is, the frame-rate threads have nothing to exempt themselves from.
void tvk_zarn_fps_ignore_allocation_logging() {}
