// Shared pieces of the network capture tests: a hub that records every
// ended event (name, attributes as text, which of them are integers) in
// place of exporting it.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/event/TVKTelemetry.h"
#include "core/event/VynEvent.h"
#include "tests/support/recording_telemetry.h"

namespace tvk_network_test {

using Recorded = tarvo_test::RecordedEvent;
using tarvo_test::RecordingTelemetry;

}  // namespace tvk_network_test
