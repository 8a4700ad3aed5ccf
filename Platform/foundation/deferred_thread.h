// A DeferredThread is a thread that its owner asks for but does not make:
// the process's thread starter makes it. Making a thread costs the thread
// that makes it a stack mapping and a clone of the process's state (on a
// loaded machine, the better part of a millisecond each); asking for one
// costs a queue push. The starter is a short-lived thread of its own: the
// first request while none runs makes it, it makes the requested threads one
// after the other in request order, and it ends when none have come for a
// fifth of a second. For code that needs threads but runs on a thread that
// should not wait for them, as the agent's start does on the host's main
// thread.
//
// Apart from starting a moment later, the thread is what std::thread would
// have made: it runs `body` once, and inherits its name, signal mask and CPU
// affinity from its maker, the starter, which has them from the thread that
// made the starter. A thread that cannot be made is logged at error level;
// its body never runs and join() returns at once. So it is in a fork child
// for a thread the parent asked for and the starter had not made by the
// fork: as with std::thread, the parent's threads do not run in the child.
//
// Ownership: like std::thread, one owner joins or detaches. join() of a
// thread the starter has not reached yet makes it on the joining thread
// first (nothing waits behind the starter's queue). Unlike std::thread, a
// DeferredThread destroyed or assigned over while joinable detaches.
//
// Thread safety: the owner calls join(), detach() and the move operations;
// IsCurrent() may be called from any thread.
//
// A DeferredThreadHold keeps the starter from making threads while it
// lives: work that asks for threads and should not share the machine with
// their start (the host's main thread starting the agent) holds them back
// until it is done. Requests made meanwhile are made when the last hold
// ends, or at the latest kMaxHoldMs after the first hold began, so a hold
// kept too long (or work under it that waits for such a thread) delays
// threads but never loses them or waits for good. join() still makes a
// held thread at once, on the joining thread.
#pragma once

#include <functional>
#include <memory>

namespace tarvo::plat {

class DeferredThread {
 public:
  struct State;

  DeferredThread() = default;
  explicit DeferredThread(std::function<void()> body);
  DeferredThread(DeferredThread&& other) noexcept = default;
  DeferredThread& operator=(DeferredThread&& other) noexcept;
  ~DeferredThread();
  DeferredThread(const DeferredThread&) = delete;
  DeferredThread& operator=(const DeferredThread&) = delete;

  // Whether this object still stands for a thread (asked for, not joined
  // or detached).
  bool joinable() const { return state_ != nullptr; }
  // Waits until the thread has been made and has ended.
  void join();
  // Lets the thread run on its own.
  void detach();
  // Whether the calling thread is this thread.
  bool IsCurrent() const;

 private:
  std::shared_ptr<State> state_;
};

class DeferredThreadHold {
 public:
  // The longest a hold keeps requests back.
  static constexpr int kMaxHoldMs = 100;

  DeferredThreadHold();
  ~DeferredThreadHold();
  DeferredThreadHold(const DeferredThreadHold&) = delete;
  DeferredThreadHold& operator=(const DeferredThreadHold&) = delete;
};

}  // namespace tarvo::plat
