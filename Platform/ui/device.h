// The device and its main screen, as the agent asks about them. Linux has no
// per-vendor device identifier and no notion of a phone screen, so both are
// values the host sets; until then the vendor identifier is absent and the
// screen is 0 x 0 points at scale 1, refreshed 60 times a second.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>

namespace tarvo::plat {

// The identifier for the vendor, upper-case hyphenated UUID text, or nullopt
// when not available.
std::optional<std::string> IdentifierForVendor();
void SetIdentifierForVendor(std::optional<std::string> identifier);

struct ScreenInfo {
  double width_points = 0;
  double height_points = 0;
  double scale = 1;
  // Frames per second the screen shows at most (the display link's rate).
  int maximum_frames_per_second = 60;
};
ScreenInfo MainScreen();
void SetMainScreen(const ScreenInfo& screen);

}  // namespace tarvo::plat
