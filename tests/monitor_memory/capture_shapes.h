// Stacks for the thread-stack capture tests, built optimised without frame
// pointers (as a host's code often is), so that the unwinder's memo holds
// their frames: the suite itself keeps a frame pointer in every function.
#pragma once

#include <cstdint>

#include "monitor/memory/tvk_zarn_thread_stacks.h"

extern "C" {
// thread_stack_pcs(info, ...) `depth` calls below this function, from one
// of two places (`site` 0 or 1) that differ in the first two frames. The
// frames go to `frames` (kTvkZarnMaxStackFrames); answers their count.
int tarvo_capture_shape(tvk_zarn_pthread_stack_info* info, int depth, int site, bool filter, uint64_t* hash,
                        uint64_t* frames);

// A function of the hook library that calls `fn(arg)` back, as its
// allocation functions call the logger.
typedef void (*TarvoHookEntry)(void (*fn)(void*), void* arg);
// thread_stack_pcs(info, ..., skip, ...) in a function that `hook` calls
// back, or that is called directly (null), `depth` calls below this
// function. The frames go to `frames` (kTvkZarnMaxStackFrames); answers
// their count.
int tarvo_capture_called_back(tvk_zarn_pthread_stack_info* info, int depth, TarvoHookEntry hook, int skip,
                              uint64_t* hash, uint64_t* frames);
}
