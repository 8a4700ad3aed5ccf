// VynDeliveryWatch follows chosen events from their export to the
// collector's answer, so that whoever made an event from something kept on
// disk (a crash report) can keep it until the event has arrived.
//
// The watcher names the event by its id (the "event_id" entry, the event's
// span id) before the event ends. The upload bridge tells the watch which
// watched events it handed to its upload client (and sends those at once,
// in a group of their own), and, for every group the client finished,
// whether the collector accepted it; the watch finds its events in the
// group's bytes. Each watched event gets one outcome:
//   kAccepted: a collector answered 2xx for a group that held it;
//   kRefused: the upload client would not take it, or gave its group up.
// An event that never reaches an upload client (not sampled, the agent
// stopped, no upload address) gets none: handedOver() tells the watcher so
// after the event ended, and the watcher forgets it.
//
// Thread safety: every method may be called from any thread. Outcome
// callbacks run on the thread that learned the outcome (an upload client's
// sender thread, or the adding thread for a refusal), never under the
// watch's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/foundation/mutex.h"

class VynDeliveryWatch {
 public:
  enum class Outcome { kAccepted, kRefused };
  using Done = std::function<void(Outcome)>;

  static VynDeliveryWatch& shared();

  // Watches the event with `event_id`; `done` runs once with its outcome.
  void watch(const std::string& event_id, Done done);
  // Whether the watched event was handed to an upload client.
  bool handedOver(const std::string& event_id) const;
  // Stops watching (its `done` never runs).
  void forget(const std::string& event_id);

  // ---- The upload side ----
  // Whether any event is watched (a cheap check before the others).
  bool watching() const { return watched_count_.load(std::memory_order_acquire) > 0; }
  bool isWatched(std::string_view event_id) const;
  // The bridge handed the event to its client (`taken`), or the client
  // refused it (the outcome is then kRefused).
  void added(std::string_view event_id, bool taken);
  // The client finished a group: `accepted` when a collector took it. Every
  // handed-over event whose id occurs in `group_bytes` (the uncompressed
  // group) gets its outcome.
  void groupFinished(bool accepted, std::string_view group_bytes);
  // Whether an event was handed over and waits for its group.
  bool waitingForGroups() const;

 private:
  struct Watched {
    Done done;
    bool handed_over = false;
  };
  void Finish(std::vector<std::pair<Done, Outcome>>& finished);

  mutable plat::Mutex mu_;
  std::map<std::string, Watched, std::less<>> watched_ GUARDED_BY(mu_);
  size_t handed_over_ GUARDED_BY(mu_) = 0;
  std::atomic<size_t> watched_count_{0};
};
