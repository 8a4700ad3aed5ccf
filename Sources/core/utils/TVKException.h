// TVKException is the agent's exception type: a name ("TVKException"), a
// reason and (always empty here) user information.
//
// Thread safety: instances are immutable; the class functions may be called
// from any thread.
#pragma once

#include <exception>
#include <string>

#include "Platform/foundation/value.h"

class TVKException : public std::exception {
 public:
  static constexpr const char* kName = "TVKException";

  // A new exception named "TVKException" with `reason` and no user information.
  static TVKException exception(const std::string& reason);
  // Throws exception(reason).
  [[noreturn]] static void raiseWithReason(const std::string& reason);

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  // Null: the agent's exceptions carry no user information.
  const plat::Value& userInfo() const { return user_info_; }
  // The reason.
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  explicit TVKException(std::string reason) : name_(kName), reason_(std::move(reason)) {}

  std::string name_;
  std::string reason_;
  plat::Value user_info_;
};
