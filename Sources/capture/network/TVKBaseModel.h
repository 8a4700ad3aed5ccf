// TVKBaseModel is the common part of the event records (the resource record
// here, the view record of view capture and the action record of action
// capture): the view the event belongs to and the session. Each text is
// empty at creation; a record filled from a page item may leave one
// missing, which its reader then fills.
//
// Thread safety: none; a record belongs to one recording.
#pragma once

#include <string>

#include "core/utils/TVKTypes.h"

class TVKBaseModel {
 public:
  const TVKOptionalString& screenId() const { return screen_id_; }
  const TVKOptionalString& screenName() const { return screen_name_; }
  const TVKOptionalString& sessionId() const { return session_id_; }
  void setScreenId(TVKOptionalString v) { screen_id_ = std::move(v); }
  void setScreenName(TVKOptionalString v) { screen_name_ = std::move(v); }
  void setSessionId(TVKOptionalString v) { session_id_ = std::move(v); }

 protected:
  // Each text back to empty, keeping its buffer (records are reused).
  void resetBaseModel() {
    for (TVKOptionalString* text : {&screen_id_, &screen_name_, &session_id_}) {
      if (*text) {
        (*text)->clear();
      } else {
        text->emplace();
      }
    }
  }

 private:
  TVKOptionalString screen_id_ = std::string();
  TVKOptionalString screen_name_ = std::string();
  TVKOptionalString session_id_ = std::string();
};
