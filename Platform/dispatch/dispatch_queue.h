// Dispatch queues: the main queue (its tasks run on the main thread, in the
// passes of the main run loop), serial queues (each with a thread of its own,
// started with its first queued work, that runs its tasks one at a time in
// submission order) and the global
// concurrent queues (a small shared pool of threads, one queue per quality of
// service; higher qualities are picked first).
//
// Sync() runs the block on the CALLING thread while it holds the queue's
// exclusion: on a serial queue it waits until every task submitted before it
// has finished and no other task starts until the block returns. The one
// exception is the main queue, whose blocks always run on the main thread:
// Sync() from another thread posts the block and waits for it; on the main
// thread it runs the block at once. Sync() on a serial queue from a block
// already running on that queue would wait for itself forever: it is
// refused with a log line and the block runs inline instead.
//
// After() uses the installed plat::Clock, so tests drive delays with a
// FakeClock and plat::NotifyClockChanged(). A block that throws is not
// caught: as on the platform, an uncaught exception ends the process (where
// the crash reporter sees it).
//
// Thread safety: every function may be called from any thread. A serial
// queue's thread is joined when its last reference goes (after its queued
// tasks have run); pending After() blocks keep the queue alive.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "Platform/foundation/visibility.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

using DispatchBlock = std::function<void()>;

// Quality of service of global queues and serial queues (the latter only
// record it: changing thread priorities needs privileges on Linux).
enum class QoS { kBackground = 0, kUtility = 1, kDefault = 2, kUserInitiated = 3, kUserInteractive = 4,
                 kUnspecified = 5 };

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  virtual ~DispatchQueue() = default;

  const std::string& label() const { return label_; }
  QoS qos() const { return qos_; }

  // Submits `block` to run later.
  virtual void Async(DispatchBlock block) = 0;
  // Runs `block` under the queue's exclusion and returns when it is done.
  virtual void Sync(const DispatchBlock& block) = 0;
  // Submits `block` `seconds` from now (installed clock; <= 0: at once).
  void After(double seconds, DispatchBlock block);
  // Whether the calling thread is running a block of this queue right now
  // (for the main queue: whether it is the main thread).
  virtual bool IsCurrent() const = 0;

 protected:
  DispatchQueue(std::string label, QoS qos) : label_(std::move(label)), qos_(qos) {}

 private:
  // Constant after construction.
  const std::string label_;
  const QoS qos_;
};

// The main queue (label "main"); never destroyed.
std::shared_ptr<DispatchQueue> MainQueue();
// The global concurrent queue of a quality of service (kUnspecified means
// kDefault); never destroyed.
std::shared_ptr<DispatchQueue> GlobalQueue(QoS qos = QoS::kDefault);
// A new serial queue. Its thread is named after the label (first 15 bytes)
// and starts with the queue's first Async() or After() block, or a Sync()
// that has to wait: a queue that never gets such work costs no thread.
std::shared_ptr<DispatchQueue> CreateSerialQueue(const std::string& label, QoS qos = QoS::kUnspecified);

// A block that can be cancelled before it starts. Copies share one state, and
// a copy is itself a DispatchBlock, so it can be submitted anywhere a block
// goes. Running a cancelled item does nothing; cancelling a running item lets
// it finish.
class DispatchWorkItem {
 public:
  DispatchWorkItem() = default;
  explicit DispatchWorkItem(DispatchBlock block);

  void operator()() const;
  void Cancel() const;
  bool IsCancelled() const;
  // Whether this item was made from a block (a default-made item is empty).
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    explicit State(DispatchBlock b) : block(std::move(b)) {}
    const DispatchBlock block;
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
