// The signal guard of the native configuration client: while a signal
// handler of the process runs (between enter and leave), the handling
// thread must not take the client's locks (it may have interrupted their
// holder), and other threads wait for the handler to finish before taking
// them. Every lock and unlock of the client asks vyn_sync__block_for_
// signal_handler() first and locks only when it answers true.
//
// Thread safety: lock-free atomics only, so the functions are
// async-signal-safe.
#pragma once

// True when the caller may take locks: at once when no handler runs; false
// on the thread that runs the handler; other threads spin (with a processor
// pause) until the handler leaves, then true.
bool vyn_sync__block_for_signal_handler(void);
// Waits like a lock taker, then marks the calling thread as the handler.
void vyn_sync__enter_signal_handler(void);
// Ends the handler section.
void vyn_sync__leave_signal_handler(void);
