#include "core/event/TVKActivityData.h"

#include <utility>

#include "Platform/foundation/no_destructor.h"
#include "core/event/VynEvent.h"
#include "core/utils/TVKTypes.h"

TVKActivityData& TVKActivityData::shared() {
  static plat::NoDestructor<TVKActivityData> instance;
  return *instance;
}

void TVKActivityData::setSessionId(TVKOptionalString v) {
  strings_.Update([&](Strings& s) { s.sessionId = std::move(v); });
}
void TVKActivityData::setPreviousSessionId(TVKOptionalString v) {
  strings_.Update([&](Strings& s) { s.previousSessionId = std::move(v); });
}
void TVKActivityData::setScreenId(TVKOptionalString v) {
  strings_.Update([&](Strings& s) { s.screenId = std::move(v); });
}
void TVKActivityData::setScreenName(TVKOptionalString v) {
  strings_.Update([&](Strings& s) { s.screenName = std::move(v); });
}
void TVKActivityData::startNewSession(std::string session_id) {
  strings_.Update([&](Strings& s) {
    s.previousSessionId = std::move(s.sessionId);
    s.sessionId = std::move(session_id);
  });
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

void TVKActivityData::pushEvent(std::shared_ptr<VynEvent> event) { stack_.push(std::move(event)); }
std::shared_ptr<VynEvent> TVKActivityData::popEvent() { return stack_.pop(); }
std::shared_ptr<VynEvent> TVKActivityData::peekEvent() const { return stack_.peek(); }

bool TVKActivityData::removeEvent(const VynEvent& event) {
  if (stack_.isEmptyFast()) return false;
  // Compared by identity: an event's ids never change after it started, and
  // taking another event's lock while holding the stack's could deadlock
  // with a processor that ends an event from inside onEnd().
  return stack_.removeLast([&](const std::shared_ptr<VynEvent>& e) { return e.get() == &event; });
}

void TVKActivityData::ResetForTest() {
  strings_.Set(Strings{});
  stack_.clear();
}
