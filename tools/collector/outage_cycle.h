// The outage cycle of tarvo-collector --outage-cycle SECONDS: the collector
// serves normally, then answers 500 to every upload, then 429, then refuses
// connections, each phase SECONDS long, and starts over.
#pragma once

#include <cstdint>

namespace collector {

enum class OutagePhase { kServing, kAnswer500, kAnswer429, kRefusing };

inline constexpr int kOutagePhaseCount = 4;

// The phase `elapsed_ms` after the start of a cycle whose phases last
// `phase_ms` each (> 0).
inline OutagePhase OutagePhaseAt(int64_t elapsed_ms, int64_t phase_ms) {
  if (elapsed_ms < 0 || phase_ms <= 0) return OutagePhase::kServing;
  return static_cast<OutagePhase>((elapsed_ms / phase_ms) % kOutagePhaseCount);
}

// The upload status to force in `phase` (0: normal service).
inline int OutageUploadStatus(OutagePhase phase) {
  switch (phase) {
    case OutagePhase::kAnswer500: return 500;
    case OutagePhase::kAnswer429: return 429;
    default: return 0;
  }
}

inline const char* OutagePhaseName(OutagePhase phase) {
  switch (phase) {
    case OutagePhase::kServing: return "serving";
    case OutagePhase::kAnswer500: return "answering-500";
    case OutagePhase::kAnswer429: return "answering-429";
    case OutagePhase::kRefusing: return "refusing";
  }
  return "serving";
}

}  // namespace collector
