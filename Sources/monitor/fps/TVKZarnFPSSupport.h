// What the frame-rate monitor's threads need from the allocation logger:
// exempting the calling thread from allocation logging.
#pragma once

void tvk_zarn_fps_ignore_allocation_logging();
