/*
 * Keeps, under one mutex, a map from each watched event id to its callback and a handed-over flag.
 * watch() registers an id, added() marks it handed over or refuses it, groupFinished() resolves
 * handed-over events found in a finished group, and forget() drops one. handed_over_ counts the
 * entries whose flag is set, and watched_count_ mirrors the map size for the lock-free watching().
 * Callbacks are collected under the lock and run after it is released.
 */
#include "core/event/VynDeliveryWatch.h"

#include <utility>

#include "Platform/foundation/no_destructor.h"

VynDeliveryWatch& VynDeliveryWatch::shared() {
  static plat::NoDestructor<VynDeliveryWatch> watch;
  return *watch;
}

void VynDeliveryWatch::watch(const std::string& event_id, Done done) {
  plat::MutexLock lock(mu_);
  auto [it, inserted] = watched_.try_emplace(event_id);
  // Watching an id again replaces its callback and clears its flag, so the handed-over count is
  // lowered first to stay exact.
  if (!inserted && it->second.handed_over) --handed_over_;
  it->second = Watched{std::move(done), false};
  watched_count_.store(watched_.size(), std::memory_order_release);
}

bool VynDeliveryWatch::handedOver(const std::string& event_id) const {
  plat::MutexLock lock(mu_);
  const auto it = watched_.find(event_id);
  return it != watched_.end() && it->second.handed_over;
}

void VynDeliveryWatch::forget(const std::string& event_id) {
  plat::MutexLock lock(mu_);
  const auto it = watched_.find(event_id);
  if (it == watched_.end()) return;
  if (it->second.handed_over) --handed_over_;
  watched_.erase(it);
  watched_count_.store(watched_.size(), std::memory_order_release);
}

bool VynDeliveryWatch::isWatched(std::string_view event_id) const {
  plat::MutexLock lock(mu_);
  return watched_.find(event_id) != watched_.end();
}

void VynDeliveryWatch::added(std::string_view event_id, bool taken) {
  std::vector<std::pair<Done, Outcome>> finished;
  {
    plat::MutexLock lock(mu_);
    const auto it = watched_.find(event_id);
    if (it == watched_.end()) return;
    if (taken) {
      // The check stops a second report for the same event from counting it twice.
      if (!it->second.handed_over) ++handed_over_;
      it->second.handed_over = true;
      return;
    }
    if (it->second.handed_over) --handed_over_;
    finished.emplace_back(std::move(it->second.done), Outcome::kRefused);
    watched_.erase(it);
    watched_count_.store(watched_.size(), std::memory_order_release);
  }
  Finish(finished);
}

void VynDeliveryWatch::groupFinished(bool accepted, std::string_view group_bytes) {
  std::vector<std::pair<Done, Outcome>> finished;
  {
    plat::MutexLock lock(mu_);
    for (auto it = watched_.begin(); it != watched_.end();) {
      // An event matches when its id occurs anywhere in the group's bytes. Events not yet handed
      // over stay waiting even if their id appears.
      if (!it->second.handed_over || group_bytes.find(it->first) == std::string_view::npos) {
        ++it;
        continue;
      }
      --handed_over_;
      finished.emplace_back(std::move(it->second.done), accepted ? Outcome::kAccepted : Outcome::kRefused);
      it = watched_.erase(it);
    }
    watched_count_.store(watched_.size(), std::memory_order_release);
  }
  Finish(finished);
}

bool VynDeliveryWatch::waitingForGroups() const {
  plat::MutexLock lock(mu_);
  return handed_over_ > 0;
}

void VynDeliveryWatch::Finish(std::vector<std::pair<Done, Outcome>>& finished) {
  // Runs outside the lock, so a callback may call back into the watch; empty callbacks are
  // skipped.
  for (auto& [done, outcome] : finished)
    if (done) done(outcome);
}
