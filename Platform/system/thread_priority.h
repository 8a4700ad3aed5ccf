// The calling thread's scheduling priority among the ordinary threads of
// the system.
//
// Linux gives every thread a nice value of its own (-20 runs first, 0 is the
// default, 19 last). Its round-robin policy (SCHED_RR) is a real-time
// policy instead: such threads run before every ordinary thread and, when
// busy, keep a core for nearly all of every second; this layer never uses
// it. Taking a nice value below the one a thread has needs the CAP_SYS_NICE
// capability or room in the process's RLIMIT_NICE (which allows values
// down to 20 - limit).
//
// Thread safety: any thread; a call changes the calling thread only.
#pragma once

namespace tarvo::plat {

struct PriorityRaise {
  int nice_before = 0;
  int nice_after = 0;
  int error = 0;  // 0, or the errno of the refusal (EACCES, EPERM) when nothing could be raised
};

// Raises the calling thread to the highest ordinary priority (nice -20), or
// as high as RLIMIT_NICE lets the process go when it may not go that far.
// A thread already there, or one the process may not raise at all, keeps
// its value (the latter with `error` set).
PriorityRaise RaiseCurrentThreadPriority();

}  // namespace tarvo::plat
