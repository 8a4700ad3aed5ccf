/*
 * Keeps the session and view strings in a TVKPublished snapshot and the active events in a
 * TVKStack. Every change that affects the crash stamp is followed by a publish to TVKCrashContext,
 * done by the shared instance only. setPreviousSessionId does not publish, because the stamp
 * carries only the session id and the screen id and name. Stack changes republish the top event's
 * trace and span ids.
 */
#include "core/event/TVKActivityData.h"

#include <utility>

#include "Platform/foundation/no_destructor.h"
#include "core/event/TVKCrashContext.h"
#include "core/event/VynEvent.h"
#include "core/utils/TVKTypes.h"

TVKActivityData& TVKActivityData::shared() {
  static plat::NoDestructor<TVKActivityData> instance;
  return *instance;
}

void TVKActivityData::setSessionId(TVKOptionalString v) {
  strings_.Update([&](Strings& s) { s.sessionId = std::move(v); });
  PublishToCrashContext();
}
void TVKActivityData::setPreviousSessionId(TVKOptionalString v) {
  strings_.Update([&](Strings& s) { s.previousSessionId = std::move(v); });
}
void TVKActivityData::setScreenId(TVKOptionalString v) {
  strings_.Update([&](Strings& s) { s.screenId = std::move(v); });
  PublishToCrashContext();
}
void TVKActivityData::setScreenName(TVKOptionalString v) {
  strings_.Update([&](Strings& s) { s.screenName = std::move(v); });
  PublishToCrashContext();
}
void TVKActivityData::startNewSession(std::string session_id) {
  strings_.Update([&](Strings& s) {
    // The old session id becomes the previous one even when it was nullopt. Starting sessions A
    // and then B leaves previous A and current B.
    s.previousSessionId = std::move(s.sessionId);
    s.sessionId = std::move(session_id);
  });
  PublishToCrashContext();
}

TVKOptionalString TVKActivityData::sessionId() const { return strings_.Read().sessionId; }
TVKOptionalString TVKActivityData::previousSessionId() const {
  return strings_.Read().previousSessionId;
}
TVKOptionalString TVKActivityData::screenId() const { return strings_.Read().screenId; }
TVKOptionalString TVKActivityData::screenName() const {
  return strings_.Read().screenName;
}
TVKActivityData::Strings TVKActivityData::strings() const { return strings_.Read(); }

void TVKActivityData::pushEvent(std::shared_ptr<VynEvent> event) {
  stack_.push(std::move(event));
  PublishTopEventToCrashContext();
}
std::shared_ptr<VynEvent> TVKActivityData::popEvent() {
  auto top = stack_.pop();
  PublishTopEventToCrashContext();
  return top;
}
std::shared_ptr<VynEvent> TVKActivityData::peekEvent() const { return stack_.peek(); }

bool TVKActivityData::removeEvent(const VynEvent& event) {
  // An empty stack answers false without running the removal.
  if (stack_.isEmptyFast()) return false;
  // Compared by identity: an event's ids never change after it started, and
  // taking another event's lock while holding the stack's could deadlock
  // with a processor that ends an event from inside onEnd().
  const bool removed = stack_.removeLast([&](const std::shared_ptr<VynEvent>& e) { return e.get() == &event; });
  // Republished only when the stack changed.
  if (removed) PublishTopEventToCrashContext();
  return removed;
}

// The crash-report stamp reads these values from a lock-free copy (a crash
// may happen while this object's locks are held); only the process-wide
// instance feeds it.
void TVKActivityData::PublishToCrashContext() {
  if (this != &shared()) return;
  const Strings s = strings_.Read();
  TVKCrashContext::shared().setMany({{TVKCrashContext::kSessionId, s.sessionId},
                                     {TVKCrashContext::kScreenId, s.screenId},
                                     {TVKCrashContext::kScreenName, s.screenName}});
}

void TVKActivityData::PublishTopEventToCrashContext() {
  if (this != &shared()) return;
  TVKCrashContext::shared().refreshTopEvent([this]() -> std::pair<TVKOptionalString, TVKOptionalString> {
    // The ids are read from the stack's top inside this function; an empty stack gives two
    // nullopts.
    auto top = stack_.peek();
    if (!top) return {std::nullopt, std::nullopt};
    return {top->traceIdHexString(), top->spanIdHexString()};
  });
}

void TVKActivityData::ResetForTest() {
  // Publishing the emptied values keeps the crash context in step with the reset.
  strings_.Set(Strings{});
  stack_.clear();
  PublishToCrashContext();
  PublishTopEventToCrashContext();
}
