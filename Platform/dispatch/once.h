// Once-only initialisation: DispatchOnce(&token, block) runs `block` the
// first time it is called with `token` and never again; callers that arrive
// while it runs wait until it has finished. A token can be constant-
// initialised as a static (it is trivially destructible). If the block
// throws, the token stays unused, waiters are released and the exception
// continues to the caller.
//
// Thread safety: any thread.
#pragma once

#include <atomic>
#include <functional>
#include <type_traits>

namespace tarvo::plat {

class OnceToken {
 public:
  constexpr OnceToken() = default;
  OnceToken(const OnceToken&) = delete;
  OnceToken& operator=(const OnceToken&) = delete;

  // Whether the block of this token has run to its end.
  bool IsDone() const { return state_.load(std::memory_order_acquire) == kDone; }

 private:
  friend void DispatchOnce(OnceToken* token, const std::function<void()>& block);
  static constexpr int kFresh = 0, kRunning = 1, kDone = 2;
  std::atomic<int> state_{kFresh};
};

static_assert(std::is_trivially_destructible_v<OnceToken>, "a static token must survive static destruction");

void DispatchOnce(OnceToken* token, const std::function<void()>& block);

}  // namespace tarvo::plat
