// Leaving one of the monitor's own threads out of the allocation log. The
// allocation logger builds on this folder, not the other way round, so it
// installs the one function that marks the calling thread as ignored; the
// lag monitor's and the frame-rate monitor's threads call
// tvk_zarn_ignore_current_thread() when they start. Without the logger in
// the program nothing is installed and the call does nothing: there is no
// log to stay out of.
//
// Thread safety: both functions may be called from any thread. The logger
// installs its function before main (a static initializer of its thread
// word), so a thread started before logging is enabled is left out as well.
#pragma once

using TVKZarnIgnoreThreadFunction = void (*)();

void tvk_zarn_set_ignore_thread_function(TVKZarnIgnoreThreadFunction function);
void tvk_zarn_ignore_current_thread();
