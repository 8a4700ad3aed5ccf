// A small platform class written the way the platform layer's real classes
// are: each public method is a thin call into runtime dispatch, and the
// built-in behaviour is registered in the class's method table. Used by the
// runtime and method-replacement tests as "the platform class" that host
// subclasses derive from and that hooks replace.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/runtime/runtime.h"

namespace exampleplat {

class ExampleViewController : public plat::Object {
  PLAT_OBJECT(ExampleViewController)
  explicit ExampleViewController(plat::Class* cls = nullptr) : plat::Object(cls) {}

  // "viewDidLoad": void()
  void viewDidLoad();
  // "viewWillAppear:": void(bool)
  void viewWillAppear(bool animated);
  // "title": std::string()
  std::string title();
  // Class method "defaultTitle": std::string()
  static std::string defaultTitle();

  // What ran on this controller, in order ("ExampleViewController.viewDidLoad",
  // or whatever hooks and host overrides record).
  void Record(std::string step);
  std::vector<std::string> trace() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> trace_;  // guarded by mu_
};

}  // namespace exampleplat
