// The lifecycle moments of one view of a controller, stamped by view
// capture from TVKClock::date().
//
// Thread safety: a plain record; used on the main thread.
#pragma once

#include <optional>

#include "core/event/TVKDate.h"

struct TVKViewMetrics {
  std::optional<TVKDate> loadView;
  std::optional<TVKDate> viewDidLoad;
  std::optional<TVKDate> viewWillDisappear;
  std::optional<TVKDate> viewWillAppear;
  std::optional<TVKDate> viewDidDisappear;
  std::optional<TVKDate> viewDidAppear;
};
