// Status is the collector's small error value: ok, or a message that says
// what was wrong with the input (it ends up in a 400 answer and a log line).
// Thread safety: a plain value type.
#pragma once

#include <string>
#include <utility>

namespace collector {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), false); }

  bool ok() const { return ok_; }
  const std::string& message() const { return message_; }

  // Prefixes the message with where the error was found ("log 3: ...").
  Status Within(const std::string& context) const {
    return ok_ ? *this : Error(context + ": " + message_);
  }

 private:
  Status(std::string message, bool ok) : ok_(ok), message_(std::move(message)) {}
  bool ok_ = true;
  std::string message_;
};

}  // namespace collector
