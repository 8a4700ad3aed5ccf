/*
 * Implements the example platform class: each public method sends its selector through runtime
 * dispatch instead of running code directly, so host subclasses, replaced methods and runtime-made
 * classes all take effect. The class definition registers the built-in implementations in the
 * method table, and every one of them reports what ran through Record, which appends to a trace
 * guarded by a mutex.
 */
#include "tests/platform_runtime/example_view_controller.h"

namespace exampleplat {

// The selector text must match the name registered below exactly, including any trailing colon.
void ExampleViewController::viewDidLoad() { plat::Send<void>(this, "viewDidLoad"); }

void ExampleViewController::viewWillAppear(bool animated) {
  plat::Send<void>(this, "viewWillAppear:", animated);
}

std::string ExampleViewController::title() { return plat::Send<std::string>(this, "title"); }

std::string ExampleViewController::defaultTitle() {
  // A class method is sent to the class object, so its implementation is looked up on the
  // metaclass.
  return plat::Send<std::string>(StaticClass(), "defaultTitle");
}

void ExampleViewController::Record(std::string step) {
  // Hooks and overrides may record from any thread, so every append takes the lock.
  std::lock_guard<std::mutex> lock(mu_);
  trace_.push_back(std::move(step));
}

std::vector<std::string> ExampleViewController::trace() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy made under the lock, so callers never read the vector while it is changing.
  return trace_;
}

PLAT_DEFINE_CLASS(ExampleViewController, plat::Object) {
  builder.Method("viewDidLoad",
                 [](ExampleViewController* self) { self->Record("ExampleViewController.viewDidLoad"); });
  builder.Method("viewWillAppear:", [](ExampleViewController* self, bool animated) {
    // The argument is recorded as a YES or NO suffix, e.g.
    // "ExampleViewController.viewWillAppear:NO" for false.
    self->Record(std::string("ExampleViewController.viewWillAppear:") + (animated ? "YES" : "NO"));
  });
  builder.Method("title", [](ExampleViewController*) -> std::string { return "platform"; });
  builder.ClassMethod("defaultTitle", [](plat::Class*) -> std::string { return "Untitled"; });
}

}  // namespace exampleplat
