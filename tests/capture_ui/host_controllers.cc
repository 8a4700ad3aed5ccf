// The host library of the UI capture tests (see host_controllers.h). Its
// undefined symbols (the runtime, the UI classes, the clock) resolve against
// the test program that opens it.
#include "host_controllers.h"

#include "Platform/runloop/main_thread.h"

namespace tvk_ui_test {
namespace {

// Class method "new": instances are made here, where the class's code is.
template <typename T>
void AddNew(plat::ClassBuilder<T>& builder) {
  builder.ClassMethod("new", [](plat::Class* cls) -> std::shared_ptr<plat::Object> {
    // Called on T's own class, the constructor gets nullptr; called through any other class, that
    // class is passed on to the instance.
    return std::make_shared<T>(cls == T::StaticClass() ? nullptr : cls);
  });
}

}  // namespace

PLAT_DEFINE_CLASS(HostRootController, plat::UIViewController) {
  AddNew(builder);
  builder.Method("loadView", [](HostRootController* self) {
    plat::SendSuper<void>(HostRootController::StaticClass(), self, "loadView");
    // The fake clock advances only after the superclass's loadView returns, so a measurement
    // around this step sees kLoadViewSeconds (30 ms) more. With any other clock nothing advances.
    if (auto* fake = dynamic_cast<plat::FakeClock*>(&plat::GetClock())) fake->Advance(kLoadViewSeconds);
  });
  builder.Method("viewWillAppear:", [](HostRootController* self, bool animated) {
    plat::SendSuper<void, bool>(HostRootController::StaticClass(), self, "viewWillAppear:", animated);
    // As in loadView, super runs first and then the fake clock moves kWillAppearSeconds (5 ms).
    if (auto* fake = dynamic_cast<plat::FakeClock*>(&plat::GetClock())) fake->Advance(kWillAppearSeconds);
  });
  builder.Method("viewDidAppear:", [](HostRootController* self, bool animated) {
    // Counted before super is called, once per call.
    ++self->did_appear_calls;
    plat::SendSuper<void, bool>(HostRootController::StaticClass(), self, "viewDidAppear:", animated);
  });
}

PLAT_DEFINE_CLASS(HostChildController, plat::UIViewController) {
  AddNew(builder);
  builder.Method("viewDidLoad", [](HostChildController* self) {
    plat::SendSuper<void>(HostChildController::StaticClass(), self, "viewDidLoad");
  });
}

PLAT_DEFINE_CLASS(HostDetailController, plat::UIViewController) { AddNew(builder); }

PLAT_DEFINE_CLASS(HostAppDelegate, plat::Object) {
  AddNew(builder);
  builder.Method("window", [](HostAppDelegate* self) {
    ++self->window_reads;
    // Both counters are atomic because this getter can run off the main thread; the second counts
    // only those reads.
    if (!plat::IsMainThread()) ++self->window_reads_off_main;
    return self->window;
  });
}

PLAT_DEFINE_CLASS(HostSelectionDelegate, plat::Object) {
  AddNew(builder);
  // The handler is shared by the table and collection selection methods, so either selection bumps
  // the same run count and advances the fake clock by handler_seconds.
  auto run = [](HostSelectionDelegate* self) {
    ++self->runs;
    if (auto* fake = dynamic_cast<plat::FakeClock*>(&plat::GetClock())) fake->Advance(self->handler_seconds);
  };
  builder.Method(plat::kTableViewDidSelectRow,
                 [run](HostSelectionDelegate* self, std::shared_ptr<plat::UITableView>, plat::IndexPath) { run(self); });
  builder.Method(plat::kCollectionViewDidSelectItem,
                 [run](HostSelectionDelegate* self, std::shared_ptr<plat::UICollectionView>, plat::IndexPath) {
                   run(self);
                 });
}

PLAT_DEFINE_CLASS(HostForwardingDelegate, plat::Object) {
  AddNew(builder);
  // Returns the stored target as is, which may be null.
  builder.Method(plat::kForwardingTargetForSelector,
                 [](HostForwardingDelegate* self, plat::Selector) { return self->target; });
  // As forwarding delegates do: it responds to what its target responds to.
  builder.Method(plat::kRespondsToSelector, [](HostForwardingDelegate* self, plat::Selector sel) {
    // Selectors this class itself implements answer true first; otherwise the answer comes from
    // the target, and a null target answers false.
    if (self->GetClass()->InstancesRespondToSelector(sel)) return true;
    return self->target != nullptr && plat::RespondsToSelector(self->target.get(), sel);
  });
}

}  // namespace tvk_ui_test
