// A DispatchGroup counts outstanding work: Enter() before, Leave() after
// (Async() does both around a block). Wait() blocks until the count is zero;
// Notify() submits a block to a queue once it is.
//
// Time-outs use the installed plat::Clock (see clock_wake.h). A Leave()
// without a matching Enter() is logged and ignored.
//
// Thread safety: every method may be called from any thread. Blocks
// submitted through Async() keep the group's state alive, so the handle may
// be destroyed while they run.
#pragma once

#include <memory>

#include "Platform/dispatch/dispatch_queue.h"

namespace tarvo::plat {

class DispatchGroup {
 public:
  DispatchGroup();
  DispatchGroup(const DispatchGroup&) = delete;
  DispatchGroup& operator=(const DispatchGroup&) = delete;

  void Enter();
  void Leave();
  // Submits `block` to `queue` as part of the group.
  void Async(const std::shared_ptr<DispatchQueue>& queue, DispatchBlock block);
  // Waits until every entry has left, at most `timeout_seconds` (negative:
  // without limit). Answers false on time-out.
  bool Wait(double timeout_seconds = -1);
  // Submits `block` to `queue` when the count is (or next becomes) zero.
  void Notify(const std::shared_ptr<DispatchQueue>& queue, DispatchBlock block);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::plat
