#include "Platform/foundation/deferred_thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {

struct DeferredThread::State {
  explicit State(std::function<void()> b) : body(std::move(b)) {}

  // Moved out by whoever makes the thread (the starter or a joining owner),
  // which took the request off the queue under the starter's mutex.
  std::function<void()> body;

  Mutex mu;
  std::condition_variable cv;
  std::thread thread GUARDED_BY(mu);  // empty until made (and when it failed)
  bool settled GUARDED_BY(mu) = false;  // made, or could not be
  bool detached GUARDED_BY(mu) = false;  // the owner let go before it was made
};

namespace {

// The state of the thread the calling thread is (null on others).
thread_local const DeferredThread::State* t_self = nullptr;

// How long an idle starter waits for more requests before it ends: the
// threads of one start-up come in a few bursts, and a starter made again
// for each would cost the asking thread a thread creation each time.
constexpr std::chrono::milliseconds kStarterLinger{200};

struct Starter {
  Mutex mu;
  std::condition_variable more;  // a request was queued
  std::deque<std::shared_ptr<DeferredThread::State>> queue GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;
  int holds GUARDED_BY(mu) = 0;                                     // DeferredThreadHolds alive
  std::chrono::steady_clock::time_point held_since GUARDED_BY(mu);  // when holds last became nonzero
};

Starter& TheStarter();

// A fork waits until no thread of the parent holds the starter's mutex:
// the child's copy of a mutex that another thread held would stay locked
// for good, and the child's first request would wait on it forever.
void LockStarterForFork() NO_THREAD_SAFETY_ANALYSIS { TheStarter().mu.Lock(); }
void UnlockStarterInParent() NO_THREAD_SAFETY_ANALYSIS { TheStarter().mu.Unlock(); }

// In a fork child: the starter and the threads it was asked for belong to
// the parent. The requests it inherited are settled as never made (as the
// parent's threads do not exist here), and the next request starts a
// starter of the child's own. The child has one thread, this one: the
// requests' states are settled without their mutexes, which a thread of
// the parent may have held at the fork.
void LeaveParentsStarter() NO_THREAD_SAFETY_ANALYSIS {
  Starter& starter = TheStarter();
  for (const auto& state : starter.queue) state->settled = true;
  starter.queue.clear();
  starter.running = false;
  starter.holds = 0;  // the holders are the parent's threads
  starter.mu.Unlock();
}

Starter& TheStarter() {
  static NoDestructor<Starter> starter;
  static const bool hooked = [] {
    if (pthread_atfork(LockStarterForFork, UnlockStarterInParent, LeaveParentsStarter) != 0) {
      Logf(LogLevel::kError, "threads", "cannot register the thread starter's fork handlers");
    }
    return true;
  }();
  (void)hooked;
  return *starter;
}

void Make(const std::shared_ptr<DeferredThread::State>& state) {
  std::thread thread;
  try {
    thread = std::thread([state, body = std::move(state->body)] {
      t_self = state.get();
      body();
    });
  } catch (const std::system_error& e) {
    Logf(LogLevel::kError, "threads", "cannot start a thread: %s", e.what());
  }
  MutexLock lock(state->mu);
  if (state->detached) {
    if (thread.joinable()) thread.detach();
  } else {
    state->thread = std::move(thread);
  }
  state->settled = true;
  state->cv.notify_all();
}

void RunStarter() {
  Starter& starter = TheStarter();
  for (;;) {
    std::shared_ptr<DeferredThread::State> next;
    {
      MutexLock lock(starter.mu);
      starter.more.wait_for(lock.native(), kStarterLinger, [&] {
        starter.mu.AssertHeld();
        return !starter.queue.empty();
      });
      if (starter.queue.empty()) {
        starter.running = false;
        return;
      }
      const auto hold_end = starter.held_since + std::chrono::milliseconds(DeferredThreadHold::kMaxHoldMs);
      starter.more.wait_until(lock.native(), hold_end, [&] {
        starter.mu.AssertHeld();
        return starter.holds == 0;
      });
      if (starter.queue.empty()) continue;  // joined meanwhile: made by its owner
      next = std::move(starter.queue.front());
      starter.queue.pop_front();
    }
    Make(next);
  }
}

// Takes `state` off the starter's queue; false when the starter has it.
bool TakeBack(const std::shared_ptr<DeferredThread::State>& state) {
  Starter& starter = TheStarter();
  MutexLock lock(starter.mu);
  auto it = std::find(starter.queue.begin(), starter.queue.end(), state);
  if (it == starter.queue.end()) return false;
  starter.queue.erase(it);
  return true;
}

}  // namespace

DeferredThread::DeferredThread(std::function<void()> body) : state_(std::make_shared<State>(std::move(body))) {
  Starter& starter = TheStarter();
  {
    MutexLock lock(starter.mu);
    starter.queue.push_back(state_);
    if (starter.running) {
      starter.more.notify_one();
      return;
    }
    starter.running = true;
    try {
      std::thread(RunStarter).detach();
      return;
    } catch (const std::system_error&) {
      starter.running = false;  // no starter: this request is made here, below
    }
  }
  if (TakeBack(state_)) Make(state_);
}

DeferredThread& DeferredThread::operator=(DeferredThread&& other) noexcept {
  if (this != &other) {
    if (joinable()) detach();
    state_ = std::move(other.state_);
  }
  return *this;
}

DeferredThread::~DeferredThread() {
  if (joinable()) detach();
}

void DeferredThread::join() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  if (TakeBack(state)) Make(state);
  std::thread thread;
  {
    MutexLock lock(state->mu);
    state->cv.wait(lock.native(), [&] {
      state->mu.AssertHeld();
      return state->settled;
    });
    thread = std::move(state->thread);
  }
  if (thread.joinable()) thread.join();
}

void DeferredThread::detach() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  MutexLock lock(state->mu);
  if (state->settled) {
    if (state->thread.joinable()) state->thread.detach();
  } else {
    state->detached = true;
  }
}

DeferredThreadHold::DeferredThreadHold() {
  Starter& starter = TheStarter();
  MutexLock lock(starter.mu);
  if (starter.holds++ == 0) starter.held_since = std::chrono::steady_clock::now();
}

DeferredThreadHold::~DeferredThreadHold() {
  Starter& starter = TheStarter();
  MutexLock lock(starter.mu);
  // A hold made before a fork ends in the child too, where the count began
  // again at zero.
  if (starter.holds > 0 && --starter.holds == 0) starter.more.notify_all();
}

bool DeferredThread::IsCurrent() const { return state_ != nullptr && t_self == state_.get(); }

}  // namespace tarvo::plat
