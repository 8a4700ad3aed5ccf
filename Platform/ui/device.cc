/*
 * Keeps the host-set vendor identifier and main screen in one lazily built, mutex-guarded State.
 * Each getter returns a copy taken under the lock, so a reader never sees a value another thread
 * is halfway through writing.
 */
#include "Platform/ui/device.h"

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

namespace plat {
namespace {

struct State {
  plat::Mutex mu;
  std::optional<std::string> vendor_id GUARDED_BY(mu);
  ScreenInfo screen GUARDED_BY(mu);
};

State& TheState() {
  static plat::NoDestructor<State> s;
  return *s;
}

}  // namespace

std::optional<std::string> IdentifierForVendor() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  return s.vendor_id;
}

void SetIdentifierForVendor(std::optional<std::string> identifier) {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  // Passing nullopt clears the identifier back to absent.
  s.vendor_id = std::move(identifier);
}

ScreenInfo MainScreen() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  return s.screen;
}

void SetMainScreen(const ScreenInfo& screen) {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.screen = screen;
}

}  // namespace plat
