/*
 * Runs the frame-rate monitor's background work. Each recorder gets a detached sampling thread
 * that records main-thread stacks into a ring until told to stop. If a dump is wanted, it then
 * gives the recorder the samples inside the slow stretch and queues it. One writing thread drains
 * that queue into saved reports. All threads share one never-destroyed MonitorState, and
 * init_fps_monitor must run first, or sampling reads a tid of 0 and stores only empty samples.
 */
#include "monitor/fps/TVKZarnFPSLogger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/system/file.h"
#include "Platform/system/thread_sampler.h"
#include "Platform/system/threads.h"
#include "Platform/ui/display_link.h"
#include "monitor/fps/TVKZarnFPSLog.h"
#include "monitor/fps/TVKZarnFPSRecorder.h"
#include "monitor/report/TVKZarnGetCallStackReportHandler.h"
#include "monitor/shared/TVKZarnDumpInterface.h"
#include "monitor/shared/TVKZarnThreadIgnore.h"

namespace {

struct MonitorState {
  std::atomic<pid_t> main_thread_tid{0};  // s_main_thread_port
  plat::Mutex lock;                       // s_lock
  // Recorders with filed samples, written in arrival order by the single writing thread.
  std::deque<std::shared_ptr<TVKZarnFPSRecorder>> record_list GUARDED_BY(lock);
  std::weak_ptr<TVKZarnFPSWriterDelegate> writer_delegate GUARDED_BY(lock);
  // Set only by the winning compare-exchange in create_fps_writing_thread and cleared by the
  // writer under lock, so at most one writer drains record_list.
  std::atomic<bool> is_writing_thread_running{false};

  // Threads of the monitor still running (for tests that wait them out).
  plat::Mutex live_mu;
  std::condition_variable live_cv;
  int live_threads GUARDED_BY(live_mu) = 0;
};

MonitorState& State() {
  // NoDestructor keeps the state alive through static destruction, so detached threads still
  // running at exit keep a usable state.
  static plat::NoDestructor<MonitorState> state;
  return *state;
}

// Counts a thread of the monitor from its start to its end.
class LiveThread {
 public:
  LiveThread() {
    MonitorState& state = State();
    plat::MutexLock lock(state.live_mu);
    ++state.live_threads;
  }
  ~LiveThread() {
    MonitorState& state = State();
    plat::MutexLock lock(state.live_mu);
    --state.live_threads;
    state.live_cv.notify_all();
  }
};

// One sample of the main thread.
struct Sample {
  uint64_t pcs[kTVKZarnFPSMaxFrames];
  uint64_t count;
  double time;
};

// The LiveThread token is only held, so the live count drops when this thread's arguments are
// destroyed at its end.
void fps_dumping_thread(std::shared_ptr<TVKZarnFPSRecorder> recorder, std::shared_ptr<LiveThread> live) {
  (void)live;
  tvk_zarn_ignore_current_thread();
  const std::string name = tvk_zarn_format("FPS Logging %d", recorder->recordID);
  if (!plat::SetCurrentThreadName(name)) FPS_ERROR("cannot name thread %s", name.c_str());

  const double period = static_cast<double>(tvk_zarn_fps_sample_period_micros(recorder->dumpInterval)) / 1e6;
  const pid_t main_tid = State().main_thread_tid.load(std::memory_order_acquire);
  // One block for the whole ring (about 400 KB, too much for the stack of a
  // host that limits thread stacks), made before the first sample: sampling
  // itself allocates nothing.
  std::unique_ptr<Sample[]> ring(new (std::nothrow) Sample[kTVKZarnFPSRingSize]);
  // On allocation failure the thread ends without sampling or queueing, so this recorder never
  // gets a dump.
  if (!ring) {
    FPS_ERROR("no memory for the samples of record id: %d", recorder->recordID);
    return;
  }
  // Counts every sample ever taken while slots are reused modulo 500, so sample 523 overwrites
  // slot 23.
  uint64_t current_index = 0;
  while (!recorder->shouldExit()) {
    recorder->waitForNextSample(period);
    Sample& slot = ring[current_index % kTVKZarnFPSRingSize];
    slot.count = main_tid > 0 ? plat::BacktraceThread(main_tid, slot.pcs, kTVKZarnFPSMaxFrames) : 0;
    slot.time = plat::FrameClockSeconds();
    ++current_index;
    recorder->samplesTaken.store(current_index, std::memory_order_release);
  }
  if (!recorder->shouldDump.load(std::memory_order_acquire)) return;  // the stretch is let go

  const double begin = recorder->dumpTimeBegin.load(std::memory_order_acquire);
  // The kept window is [begin, end): begin 10.0 and dumpTimeTotal 250 give end 10.25.
  const double end = begin + recorder->dumpTimeTotal.load(std::memory_order_acquire) / 1000.0;
  int c0 = 0, c1 = 0, c2 = 0;
  // Only the last 500 samples survive, and k walks newest first: with current_index 520, k=1 reads
  // slot 19 and k=500 reads slot 20, the oldest kept.
  const uint64_t visit = std::min<uint64_t>(current_index, kTVKZarnFPSRingSize);
  for (uint64_t k = 1; k <= visit; ++k) {
    const Sample& s = ring[(current_index - k) % kTVKZarnFPSRingSize];
    if (s.count == 0) {
      ++c0;
    } else if (s.time >= end) {
      ++c1;
    } else if (s.time < begin) {
      ++c2;
    } else {
      // Each kept sample is copied into its own block of exactly count addresses because the ring
      // dies with this thread; a failed allocation drops only that sample.
      std::unique_ptr<uint64_t[]> block(new (std::nothrow) uint64_t[s.count]);
      if (!block) continue;
      std::memcpy(block.get(), s.pcs, s.count * sizeof(uint64_t));
      recorder->addThreadStack(std::move(block), s.count);
    }
  }
  FPS_INFO(
      "record id: %d, scene: %s, current_index: %llu, thread_get_state_fails: %d, thread_stack_pcs_fails: %d, c0: "
      "%d, c1: %d, c2: %d",
      recorder->recordID, recorder->scene.c_str(), static_cast<unsigned long long>(current_index), 0, 0, c0, c1, c2);
  {
    plat::MutexLock lock(State().lock);
    // Queued under the lock before the writer is started, so a writer that just saw an empty queue
    // has already cleared its flag and the call below starts a new one.
    State().record_list.push_back(recorder);
  }
  create_fps_writing_thread();
}

void WriteOne(const std::shared_ptr<TVKZarnFPSRecorder>& recorder) {
  const plat::Value tree = recorder->makeCallTree();
  const std::string report_id = TVKZarnDumpInterface::newReportID();
  plat::Value custom = plat::Value::MakeObject();
  custom.Set("record_id", recorder->recordID);
  custom.Set("scene", recorder->scene);
  custom.Set("frame_interval", recorder->dumpTimeTotal.load(std::memory_order_acquire));

  const std::optional<std::string> bytes = TVKZarnGetCallStackReportHandler::getReportJsonDataWithFPSStack(
      tree, custom, report_id, kTVKZarnFPSDumpType);
  recorder->setReportID(report_id);
  if (bytes) {
    const std::optional<std::string> path = TVKZarnDumpInterface::saveDump(*bytes, kTVKZarnFPSDumpType, report_id);
    if (path) {  // a failed write is logged by saveDump
      recorder->setReportPath(*path);
      std::shared_ptr<TVKZarnFPSWriterDelegate> delegate;
      {
        plat::MutexLock lock(State().lock);
        delegate = State().writer_delegate.lock();
      }
      // Called outside the lock and only after a saved dump; a delegate already destroyed is
      // skipped.
      if (delegate) delegate->onFPSReportSaved(recorder);
    }
  } else {
    FPS_INFO("no stack in the slow stretch, record id: %d, scene: %s", recorder->recordID, recorder->scene.c_str());
  }
  FPS_INFO("fps dump, record id: %d, dump_timestamp: %lf, scene: %s, report_id: %s", recorder->recordID,
           recorder->dumpTimeTotal.load(std::memory_order_acquire), recorder->scene.c_str(), report_id.c_str());
}

void fps_writing_thread(std::shared_ptr<LiveThread> live) {
  (void)live;
  tvk_zarn_ignore_current_thread();
  (void)plat::SetCurrentThreadName("FPS Writing");  // fits the kernel's limit
  MonitorState& state = State();
  for (;;) {
    std::shared_ptr<TVKZarnFPSRecorder> recorder;
    {
      plat::MutexLock lock(state.lock);
      if (state.record_list.empty()) {
        // Cleared under the lock: a recorder queued after this point finds
        // the flag clear and starts the next writer.
        state.is_writing_thread_running.store(false, std::memory_order_release);
        return;
      }
      recorder = std::move(state.record_list.front());
      state.record_list.pop_front();
    }
    WriteOne(recorder);
  }
}

}  // namespace

int64_t tvk_zarn_fps_sample_period_micros(int dumpInterval) {
  // An interval of 0 or less would make the sleep negative (a busy loop).
  const int64_t interval_ms = std::max(dumpInterval, 1);
  // For example, 16 ms gives 15950 us, and 0 or -5 gives 950 us.
  return interval_ms * 1000 - 50;
}

void init_fps_monitor(const std::shared_ptr<TVKZarnFPSWriterDelegate>& delegate) {
  MonitorState& state = State();
  state.main_thread_tid.store(plat::CurrentThreadTid(), std::memory_order_release);
  plat::MutexLock lock(state.lock);
  // Recorders queued but not yet written are dropped here.
  state.record_list.clear();
  state.writer_delegate = delegate;
}

void create_fps_dumping_thread(const std::shared_ptr<TVKZarnFPSRecorder>& recorder) {
  if (!recorder) return;
  // The LiveThread is made before the thread starts, so a test waiting right after this call
  // already counts it.
  std::thread(fps_dumping_thread, recorder, std::make_shared<LiveThread>()).detach();
}

void create_fps_writing_thread() {
  bool expected = false;
  // Only the caller that flips false to true starts a thread; the others rely on the running
  // writer to take their queued recorder.
  if (!State().is_writing_thread_running.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  std::thread(fps_writing_thread, std::make_shared<LiveThread>()).detach();
}

bool TVKZarnFPSWaitForThreadsForTesting(double seconds) {
  MonitorState& state = State();
  plat::MutexLock lock(state.live_mu);
  // Answers false on timeout with threads still live; the predicate reads live_threads while
  // holding live_mu.
  return state.live_cv.wait_for(lock.native(), std::chrono::duration<double>(seconds), [&] {
    state.live_mu.AssertHeld();
    return state.live_threads == 0;
  });
}
