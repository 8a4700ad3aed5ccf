// When the running process started, as the launch measurement needs it.
//
// Thread safety: may be called from any thread.
#pragma once

#include <optional>

namespace tarvo::plat {

// Seconds since the machine booted at which this process started (the
// kernel's start time of the process in /proc/self/stat, in clock ticks);
// comparable with Clock::BootSeconds(). nullopt when it cannot be read.
std::optional<double> ProcessStartBootSeconds();

}  // namespace tarvo::plat
