// Puts the process in UTC for the life of the scope, so local-time texts
// are predictable.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

class UtcZone {
 public:
  UtcZone() {
    if (const char* tz = getenv("TZ")) old_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};
