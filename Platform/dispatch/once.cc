/*
 * A token moves from fresh to running by compare-and-swap. A destructor guard then moves it to
 * done, or back to fresh when the block throws, and wakes all waiters. A thread that loses the
 * swap, or is woken, loops and reads the state again.
 */
#include "Platform/dispatch/once.h"

namespace tarvo::plat {

void DispatchOnce(OnceToken* token, const std::function<void()>& block) {
  if (token == nullptr) return;
  for (;;) {
    int state = token->state_.load(std::memory_order_acquire);
    if (state == OnceToken::kDone) return;
    if (state == OnceToken::kRunning) {
      token->state_.wait(OnceToken::kRunning, std::memory_order_acquire);
      continue;
    }
    if (!token->state_.compare_exchange_strong(state, OnceToken::kRunning, std::memory_order_acq_rel)) continue;
    struct Finish {
      OnceToken* token;
      int final_state = OnceToken::kFresh;  // kFresh unless the block returned
      ~Finish() {
        token->state_.store(final_state, std::memory_order_release);
        token->state_.notify_all();
      }
    } finish{token};
    if (block) block();
    finish.final_state = OnceToken::kDone;
    return;
  }
}

}  // namespace tarvo::plat
