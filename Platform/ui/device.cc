#include "Platform/ui/device.h"

#include <mutex>

#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {
namespace {

struct State {
  std::mutex mu;
  std::optional<std::string> vendor_id;
  ScreenInfo screen;
};

State& TheState() {
  static plat::NoDestructor<State> s;
  return *s;
}

}  // namespace

std::optional<std::string> IdentifierForVendor() {
  std::lock_guard<std::mutex> lock(TheState().mu);
  return TheState().vendor_id;
}

void SetIdentifierForVendor(std::optional<std::string> identifier) {
  std::lock_guard<std::mutex> lock(TheState().mu);
  TheState().vendor_id = std::move(identifier);
}

ScreenInfo MainScreen() {
  std::lock_guard<std::mutex> lock(TheState().mu);
  return TheState().screen;
}

void SetMainScreen(const ScreenInfo& screen) {
  std::lock_guard<std::mutex> lock(TheState().mu);
  TheState().screen = screen;
}

}  // namespace tarvo::plat
