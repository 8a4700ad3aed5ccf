// The frame-rate monitor's threads.
//
// init_fps_monitor (main thread) notes the main thread and the writer
// delegate. create_fps_dumping_thread starts one detached sampling thread per
// recorder, named "FPS Logging <record id>" (cut to the kernel's 15 bytes):
// every sampling period (the recorder's dumpInterval in ms, at least 1, less
// 50 us) it takes the main thread's stack through the thread sampler into a
// ring of 500 samples of up to 100 return addresses, stamped with the frame
// clock (plat::FrameClockSeconds); the ring is one block made when the thread
// starts, so sampling allocates nothing. When the recorder's shouldExit is set it
// stops; with shouldDump it gives the samples inside the slow stretch to the
// recorder and queues the recorder for the writing thread "FPS Writing"
// (one at a time, started by create_fps_writing_thread while the queue is not
// empty), which saves each queued recorder as a call-tree dump of type 2014
// and tells the writer delegate (onFPSReportSaved).
//
// Both threads exempt themselves from allocation logging.
//
// Thread safety: every function may be called from any thread. The writers'
// queue is guarded by its lock; the writing flag is an atomic that lets one
// writing thread run at a time. Log lines go through the performance
// monitor's logging bridge with the module "FPS".
#pragma once

#include <cstdint>
#include <memory>

class TVKZarnFPSRecorder;

class TVKZarnFPSWriterDelegate {
 public:
  virtual ~TVKZarnFPSWriterDelegate() = default;
  // On the writing thread, once the recorder's dump is saved.
  virtual void onFPSReportSaved(const std::shared_ptr<TVKZarnFPSRecorder>& recorder) = 0;
};

// Samples kept by one sampling thread, and return addresses per sample.
inline constexpr int kTVKZarnFPSRingSize = 500;
inline constexpr int kTVKZarnFPSMaxFrames = 100;
// The dump type of a frame-rate dump.
inline constexpr uint32_t kTVKZarnFPSDumpType = 2014;

// Notes the calling thread as the one to sample (the main thread) and the
// writer delegate (held weakly); empties the writers' queue.
void init_fps_monitor(const std::shared_ptr<TVKZarnFPSWriterDelegate>& delegate);
void create_fps_dumping_thread(const std::shared_ptr<TVKZarnFPSRecorder>& recorder);
void create_fps_writing_thread();

// The sampling thread's sleep in microseconds for a dump interval in ms: at
// least 1 ms less 50 us, whatever the interval (0 or less included).
int64_t tvk_zarn_fps_sample_period_micros(int dumpInterval);

// Waits (real time, at most `seconds`) until no sampling or writing thread of
// the monitor runs. Answers whether they all ended.
bool TVKZarnFPSWaitForThreadsForTesting(double seconds);
