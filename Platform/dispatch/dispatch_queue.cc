#include "Platform/dispatch/dispatch_queue.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/deferred_thread.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/runloop/run_loop.h"

namespace tarvo::plat {
namespace {

// The queues whose blocks the calling thread is running, innermost last.
thread_local std::vector<const DispatchQueue*> t_current_queues;

class ScopedCurrentQueue {
 public:
  explicit ScopedCurrentQueue(const DispatchQueue* q) { t_current_queues.push_back(q); }
  ~ScopedCurrentQueue() { t_current_queues.pop_back(); }
  ScopedCurrentQueue(const ScopedCurrentQueue&) = delete;
  ScopedCurrentQueue& operator=(const ScopedCurrentQueue&) = delete;
};

bool CallerRuns(const DispatchQueue* q) {
  return std::find(t_current_queues.begin(), t_current_queues.end(), q) != t_current_queues.end();
}

void NameThread(const std::string& label) {
  char name[16] = {};
  label.copy(name, sizeof(name) - 1);
  pthread_setname_np(pthread_self(), name);
}

// ---------------------------------------------------------------- main queue

class MainDispatchQueue final : public DispatchQueue {
 public:
  MainDispatchQueue() : DispatchQueue("main", QoS::kUserInteractive) {}

  void Async(DispatchBlock block) override {
    if (!block) return;
    RunLoop::Main().PostTask(std::move(block));
  }

  void Sync(const DispatchBlock& block) override {
    if (!block) return;
    if (IsMainThread()) {
      block();
      return;
    }
    struct Done {
      plat::Mutex mu;
      std::condition_variable cv;
      bool done GUARDED_BY(mu) = false;
    };
    auto done = std::make_shared<Done>();
    // The caller waits until the block has run, so it is referenced, not copied.
    RunLoop::Main().PostTask([done, &block] {
      block();
      plat::MutexLock lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    });
    plat::MutexLock lock(done->mu);
    done->cv.wait(lock.native(), [&] {
      done->mu.AssertHeld();
      return done->done;
    });
  }

  bool IsCurrent() const override { return IsMainThread(); }
};

// -------------------------------------------------------------- serial queue

// A Sync() caller waiting for its turn; `granted` is guarded by SerialCore::mu.
struct SyncGate {
  bool granted = false;
};

struct SerialItem {
  DispatchBlock block;             // a task, or
  std::shared_ptr<SyncGate> gate;  // the place of a Sync() caller in the order
};

// The state of a serial queue, shared by its handle and its thread (so that a
// queue released from one of its own blocks stays valid until the thread ends).
struct SerialCore {
  plat::Mutex mu;
  std::condition_variable cv;
  std::deque<SerialItem> items GUARDED_BY(mu);
  bool busy GUARDED_BY(mu) = false;     // a block of the queue runs (on the thread or in a Sync caller)
  bool closing GUARDED_BY(mu) = false;  // the handle is gone: drain, then end the thread
};

class SerialDispatchQueue final : public DispatchQueue {
 public:
  SerialDispatchQueue(const std::string& label, QoS qos)
      : DispatchQueue(label, qos), core_(std::make_shared<SerialCore>()) {}

  ~SerialDispatchQueue() override {
    DeferredThread thread;
    {
      plat::MutexLock lock(core_->mu);
      core_->closing = true;
      core_->cv.notify_all();
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return;  // never given work: no thread to end
    if (thread.IsCurrent() || CallerRuns(this)) {
      // Released by one of its own blocks (on its thread or inside a Sync):
      // joining would wait for ourselves. The thread ends by itself after
      // draining, holding its own reference to the core.
      thread.detach();
    } else {
      thread.join();
    }
  }

  void Async(DispatchBlock block) override {
    if (!block) return;
    plat::MutexLock lock(core_->mu);
    core_->items.push_back(SerialItem{std::move(block), nullptr});
    StartThread();
    core_->cv.notify_all();
  }

  void Sync(const DispatchBlock& block) override {
    if (!block) return;
    if (CallerRuns(this)) {
      Logf(LogLevel::kWarn, "dispatch",
                "Sync on queue \"%s\" from a block of that queue would deadlock; running it inline",
                label().c_str());
      block();
      return;
    }
    // A reference of our own: the block may release the queue's last handle.
    std::shared_ptr<SerialCore> keep = core_;
    SerialCore& core = *keep;
    {
      plat::MutexLock lock(core.mu);
      if (!core.busy && core.items.empty()) {
        core.busy = true;  // idle queue: take the exclusion directly
      } else {
        // Wait behind the tasks already submitted; the queue's thread hands
        // the exclusion over when it reaches the gate.
        auto gate = std::make_shared<SyncGate>();
        core.items.push_back(SerialItem{nullptr, gate});
        core_->mu.AssertHeld();  // `core` is *core_
        StartThread();
        core.cv.notify_all();
        core.cv.wait(lock.native(), [&] {
          core.mu.AssertHeld();
          return gate->granted;
        });
      }
    }
    struct Release {
      SerialCore& core;
      ~Release() {
        plat::MutexLock lock(core.mu);
        core.busy = false;
        // Only the queue's thread waits for `busy` to clear, and only when it
        // has an item to run or is closing (Sync callers wait for their gate,
        // which that thread grants): waking it for nothing would cost every
        // Sync on an idle queue a thread switch.
        if (!core.items.empty() || core.closing) core.cv.notify_all();
      }
    } release{core};
    ScopedCurrentQueue current(this);
    block();
  }

  bool IsCurrent() const override { return CallerRuns(this); }

 private:
  // The queue's thread starts with its first item: a queue that is only
  // made, or only used through Sync() on an idle queue, never has one. The
  // thread starter makes it, so the thread that queued the item does not
  // pay for a new thread.
  void StartThread() REQUIRES(core_->mu) {
    if (thread_.joinable()) return;
    // `self` only identifies the queue for IsCurrent(); it is never dereferenced.
    thread_ = DeferredThread([core = core_, self = static_cast<const DispatchQueue*>(this), label = label()] {
      NameThread(label);
      Work(*core, self);
    });
  }

  static void Work(SerialCore& core, const DispatchQueue* self) {
    plat::MutexLock lock(core.mu);
    for (;;) {
      core.cv.wait(lock.native(), [&] {
        core.mu.AssertHeld();
        return !core.busy && (!core.items.empty() || core.closing);
      });
      if (core.items.empty()) return;  // closing and drained
      SerialItem item = std::move(core.items.front());
      core.items.pop_front();
      core.busy = true;
      if (item.gate) {
        // The Sync() caller now holds the exclusion; it clears `busy`.
        item.gate->granted = true;
        core.cv.notify_all();
        continue;
      }
      lock.Unlock();
      {
        ScopedCurrentQueue current(self);
        item.block();
      }
      item.block = nullptr;  // release the captures outside the lock
      lock.Lock();
      core.busy = false;
    }
  }

  // Constant after construction.
  const std::shared_ptr<SerialCore> core_;
  // Started by the first Async() or waiting Sync(); moved out by the destructor.
  DeferredThread thread_ GUARDED_BY(core_->mu);
};

// ------------------------------------------------------------ global queues

constexpr size_t kQoSLevels = 5;
constexpr size_t kMaxPoolThreads = 32;

// The threads behind the global queues: started on demand (one more whenever
// queued tasks outnumber idle threads, up to kMaxPoolThreads), never ended.
class GlobalPool {
 public:
  void Submit(const DispatchQueue* queue, size_t level, DispatchBlock block) {
    plat::MutexLock lock(mu_);
    pending_[level].push_back(Task{queue, std::move(block)});
    ++pending_count_;
    if (pending_count_ > idle_ && threads_.size() < kMaxPoolThreads) {
      threads_.emplace_back([this] { Work(); });  // made by the thread starter
    }
    cv_.notify_one();
  }

 private:
  struct Task {
    const DispatchQueue* queue;
    DispatchBlock block;
  };

  void Work() {
    NameThread("global-queue");
    plat::MutexLock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock.native(), [&] {
        mu_.AssertHeld();
        return pending_count_ > 0;
      });
      --idle_;
      Task task;
      for (size_t level = kQoSLevels; level-- > 0;) {
        if (!pending_[level].empty()) {
          task = std::move(pending_[level].front());
          pending_[level].pop_front();
          break;
        }
      }
      --pending_count_;
      lock.Unlock();
      {
        ScopedCurrentQueue current(task.queue);
        task.block();
      }
      task.block = nullptr;
      lock.Lock();
    }
  }

  plat::Mutex mu_;
  std::condition_variable cv_;
  std::array<std::deque<Task>, kQoSLevels> pending_ GUARDED_BY(mu_);
  size_t pending_count_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
  std::vector<DeferredThread> threads_ GUARDED_BY(mu_);  // never joined: the pool lives as long as the process
};

GlobalPool& ThePool() {
  static plat::NoDestructor<GlobalPool> pool;
  return *pool;
}

class GlobalDispatchQueue final : public DispatchQueue {
 public:
  GlobalDispatchQueue(const std::string& label, QoS qos) : DispatchQueue(label, qos) {}

  void Async(DispatchBlock block) override {
    if (!block) return;
    ThePool().Submit(this, static_cast<size_t>(qos()), std::move(block));
  }

  // A concurrent queue has no exclusion to hold: the block simply runs here.
  void Sync(const DispatchBlock& block) override {
    if (!block) return;
    ScopedCurrentQueue current(this);
    block();
  }

  bool IsCurrent() const override { return CallerRuns(this); }
};

// ---------------------------------------------------------- delayed blocks

// One thread that holds the After() blocks until their time (installed
// clock) and then submits them to their queues. Started on first use.
class DelayScheduler {
 public:
  DelayScheduler() {
    RegisterClockWaker([this] {
      plat::MutexLock lock(mu_);
      cv_.notify_all();
    });
  }

  void Add(int64_t deadline_ns, std::shared_ptr<DispatchQueue> queue, DispatchBlock block) {
    plat::MutexLock lock(mu_);
    items_.emplace(deadline_ns, Item{std::move(queue), std::move(block)});
    if (!thread_.joinable()) thread_ = DeferredThread([this] { Work(); });  // made by the thread starter
    cv_.notify_all();
  }

 private:
  struct Item {
    std::shared_ptr<DispatchQueue> queue;
    DispatchBlock block;
  };

  void Work() {
    NameThread("dispatch-timer");
    plat::MutexLock lock(mu_);
    for (;;) {
      if (items_.empty()) {
        cv_.wait(lock.native());
        continue;
      }
      auto first = items_.begin();
      int64_t wait_ns = NanosUntil(first->first, kMaxWaitNs);
      if (wait_ns > 0) {
        cv_.wait_for(lock.native(), std::chrono::nanoseconds(wait_ns));
        continue;
      }
      Item item = std::move(first->second);
      items_.erase(first);
      lock.Unlock();
      item.queue->Async(std::move(item.block));
      item = Item{};  // a queue released here is destroyed outside the lock
      lock.Lock();
    }
  }

  static constexpr int64_t kMaxWaitNs = 3600LL * 1000000000LL;

  plat::Mutex mu_;
  std::condition_variable cv_;
  std::multimap<int64_t, Item> items_ GUARDED_BY(mu_);  // equal deadlines keep submission order
  DeferredThread thread_ GUARDED_BY(mu_);  // never joined: the scheduler lives as long as the process
};

DelayScheduler& TheScheduler() {
  static plat::NoDestructor<DelayScheduler> scheduler;
  return *scheduler;
}

}  // namespace

void DispatchQueue::After(double seconds, DispatchBlock block) {
  if (!block) return;
  if (!(seconds > 0)) {
    Async(std::move(block));
    return;
  }
  int64_t delay_ns = seconds > 1e9 ? INT64_MAX / 4 : static_cast<int64_t>(seconds * 1e9);
  TheScheduler().Add(GetClock().MonotonicNanos() + delay_ns, shared_from_this(), std::move(block));
}

std::shared_ptr<DispatchQueue> MainQueue() {
  static const plat::NoDestructor<std::shared_ptr<DispatchQueue>> queue(
      std::make_shared<MainDispatchQueue>());
  return *queue;
}

std::shared_ptr<DispatchQueue> GlobalQueue(QoS qos) {
  static const plat::NoDestructor<std::array<std::shared_ptr<DispatchQueue>, kQoSLevels>> queues([] {
    std::array<std::shared_ptr<DispatchQueue>, kQoSLevels> q;
    const char* labels[kQoSLevels] = {"global.background", "global.utility", "global.default",
                                      "global.user-initiated", "global.user-interactive"};
    for (size_t i = 0; i < kQoSLevels; ++i) {
      q[i] = std::make_shared<GlobalDispatchQueue>(labels[i], static_cast<QoS>(i));
    }
    return q;
  }());
  size_t level = qos == QoS::kUnspecified ? static_cast<size_t>(QoS::kDefault) : static_cast<size_t>(qos);
  return (*queues)[level];
}

std::shared_ptr<DispatchQueue> CreateSerialQueue(const std::string& label, QoS qos) {
  return std::make_shared<SerialDispatchQueue>(label, qos);
}

DispatchWorkItem::DispatchWorkItem(DispatchBlock block) : state_(std::make_shared<State>(std::move(block))) {}

void DispatchWorkItem::operator()() const {
  if (!state_ || state_->cancelled.load(std::memory_order_acquire) || !state_->block) return;
  state_->block();
}

void DispatchWorkItem::Cancel() const {
  if (state_) state_->cancelled.store(true, std::memory_order_release);
}

bool DispatchWorkItem::IsCancelled() const {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

}  // namespace tarvo::plat
