// TVKActivityData is the process-wide record of what the user is doing now:
// the current and previous session ids, the current view (screen) id and
// name, and the stack of active events (recorded as active and not yet
// ended). The hub copies session and view into every event; the crash-report
// stamp reads all of it, including the top active event's ids.
//
// Thread safety: every method may be called from any thread. Each string is
// read and replaced whole (the four are published together, so a reader
// never sees a torn value); the stack has its own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/event/TVKPublished.h"
#include "core/event/TVKStack.h"
#include "core/utils/TVKTypes.h"

class VynEvent;

class TVKActivityData {
 public:
  struct Strings {
    TVKOptionalString sessionId;
    TVKOptionalString previousSessionId;
    TVKOptionalString screenId;
    TVKOptionalString screenName;
  };

  TVKActivityData() = default;
  // The one instance of the process (never destroyed).
  static TVKActivityData& shared();

  void setSessionId(TVKOptionalString session_id);
  void setPreviousSessionId(TVKOptionalString previous_session_id);
  void setScreenId(TVKOptionalString screen_id);
  void setScreenName(TVKOptionalString screen_name);
  // Replaces the session id and keeps the one it replaces as the previous
  // session id, in one step.
  void startNewSession(std::string session_id);
  TVKOptionalString sessionId() const;
  TVKOptionalString previousSessionId() const;
  TVKOptionalString screenId() const;
  TVKOptionalString screenName() const;
  // All four strings as one consistent copy.
  Strings strings() const;
  // The four strings through this thread's cached snapshot (the hub's hot
  // path); valid until this thread reads another TVKActivityData.
  const Strings& stringsForThisThread() const { return strings_.Read(); }
  // (stringsId(), stringsVersion()) names one snapshot of the strings, so
  // readers can key what they derive from them.
  uint64_t stringsId() const { return strings_.id(); }
  uint64_t stringsVersion() const { return strings_.version(); }

  void pushEvent(std::shared_ptr<VynEvent> event);
  std::shared_ptr<VynEvent> popEvent();
  std::shared_ptr<VynEvent> peekEvent() const;
  // Removes `event` (the same event object, hence the same trace id and
  // span id) from the active stack wherever it sits, in one locked step;
  // answers whether it was there.
  bool removeEvent(const VynEvent& event);
  TVKStack<std::shared_ptr<VynEvent>>& stack() { return stack_; }
  const TVKStack<std::shared_ptr<VynEvent>>& stack() const { return stack_; }

  // Test only: clears the strings and the stack.
  void ResetForTest();

 private:
  void PublishToCrashContext();
  void PublishTopEventToCrashContext();

  TVKPublished<Strings> strings_;
  TVKStack<std::shared_ptr<VynEvent>> stack_;
};
