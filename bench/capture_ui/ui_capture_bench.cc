// Time that view and action capture add on the main thread, per view
// appearance (will/did appear and will/did disappear of one controller: one
// view event opened and ended) and per table-row selection (one action
// event), side by side in one run:
//   Unhooked    a class capture never hooked (the floor),
//   Uninstalled hooks in place, service uninstalled (what a host pays when
//               the module is switched off),
//   Installed   capture on; events go through the hub's processor (sampling,
//               flattening) and the upload bridge into the upload client's
//               open log group (its own threads compress and "send" the
//               groups to a transport that answers at once).
// The target is at most 5 us added per appearance and per action.
#include <benchmark/benchmark.h>

#include <memory>

#include "Platform/foundation/log_sink.h"
#include "Platform/ui/ui_table_view.h"
#include "Platform/ui/ui_view_controller.h"
#include "bench/support/bench_bridge.h"
#include "capture/action/TVKCaptureActionService.h"
#include "capture/view/TVKCaptureViewService.h"
#include "core/config/TVKModuleConfig.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKTelemetry.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKUUID.h"

namespace benchui {

class HookedController : public plat::UIViewController {
  PLAT_OBJECT(HookedController)
  using plat::UIViewController::UIViewController;
};
PLAT_DEFINE_CLASS(HookedController, plat::UIViewController) {}

class UnhookedController : public plat::UIViewController {
  PLAT_OBJECT(UnhookedController)
  using plat::UIViewController::UIViewController;
};
PLAT_DEFINE_CLASS(UnhookedController, plat::UIViewController) {}

class Delegate : public plat::Object {
  PLAT_OBJECT(Delegate)
  Delegate() = default;
  explicit Delegate(plat::Class* cls) : plat::Object(cls) {}
  int64_t runs = 0;
};
PLAT_DEFINE_CLASS(Delegate, plat::Object) {
  builder.Method(plat::kTableViewDidSelectRow,
                 [](Delegate* self, std::shared_ptr<plat::UITableView>, plat::IndexPath) { ++self->runs; });
}

class PlainDelegate : public plat::Object {
  PLAT_OBJECT(PlainDelegate)
  PlainDelegate() = default;
  explicit PlainDelegate(plat::Class* cls) : plat::Object(cls) {}
  int64_t runs = 0;
};
PLAT_DEFINE_CLASS(PlainDelegate, plat::Object) {
  builder.Method(plat::kTableViewDidSelectRow,
                 [](PlainDelegate* self, std::shared_ptr<plat::UITableView>, plat::IndexPath) { ++self->runs; });
}

struct World {
  World() {
    // Switching the services on and off between runs logs; keep the
    // figures readable.
    plat::SetLogSink([](plat::LogLevel, const std::string&) {});
    activity.setSessionId(TVKUUID::uuid() + "-01");
    hub->setActivityData(&activity);
    hub->setProducerFactory([this](const std::string&) { return bridge; });
    hub->initTelemetry("https://collector.bench.test/rum/mobile/upload");
    options->setEnable(true);
    // The floor's delegate is set before any hook exists.
    plain_table->setDelegate(plain_delegate);
    plain_table->setCell({0, 0}, plat::Make<plat::UITableViewCell>());
    view = std::static_pointer_cast<TVKCaptureViewService>(TVKCaptureViewService::captureService(options, hub));
    action = std::static_pointer_cast<TVKCaptureActionService>(TVKCaptureActionService::captureService(options, hub));
    Install(true);
    view->swizzleUIViewController(HookedController::StaticClass());
    table->setCell({1, 2}, plat::Make<plat::UITableViewCell>());
    table->setDelegate(delegate);
  }
  void Install(bool on) {
    if (view->isInstalled() == on) return;
    auto module = TVKModuleConfig::moduleWithVynConfig(plat::Value::MakeObject({{"name", "x"}, {"enable", on}}));
    if (on) {
      view->install(module);
      action->install(module);
    } else {
      view->uninstall(module);
      action->uninstall(module);
    }
  }

  TVKActivityData activity;
  std::shared_ptr<tarvo_bench::BenchBridge> bridge = std::make_shared<tarvo_bench::BenchBridge>();
  std::shared_ptr<TVKTelemetry> hub = TVKTelemetry::telemetry();
  std::shared_ptr<TVKOptions> options = TVKOptions::options();
  std::shared_ptr<TVKCaptureViewService> view;
  std::shared_ptr<TVKCaptureActionService> action;
  std::shared_ptr<plat::UITableView> table = plat::Make<plat::UITableView>();
  std::shared_ptr<Delegate> delegate = plat::Make<Delegate>();
  std::shared_ptr<plat::UITableView> plain_table = plat::Make<plat::UITableView>();
  std::shared_ptr<PlainDelegate> plain_delegate = plat::Make<PlainDelegate>();
};

World& TheWorld() {
  static World* world = new World();  // lives for the benchmark process
  return *world;
}

enum Mode { kUnhooked = 0, kUninstalled = 1, kInstalled = 2 };
const char* ModeName(int64_t m) { return m == kUnhooked ? "Unhooked" : m == kUninstalled ? "Uninstalled" : "Installed"; }

void BM_ViewAppearance(benchmark::State& state) {
  World& w = TheWorld();
  const auto mode = static_cast<Mode>(state.range(0));
  w.Install(mode == kInstalled);
  std::shared_ptr<plat::UIViewController> controller;
  if (mode == kUnhooked) {
    controller = plat::Make<UnhookedController>();
  } else {
    controller = plat::Make<HookedController>();
  }
  controller->view();
  const uint64_t accepted = w.bridge->accepted();
  for (auto _ : state) {
    controller->BeginAppearanceTransition(true);
    controller->BeginAppearanceTransition(false);
  }
  state.SetLabel(ModeName(mode));
  if (mode == kInstalled && w.bridge->accepted() - accepted != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("not every view event reached the upload client");
  }
  w.Install(true);
}
BENCHMARK(BM_ViewAppearance)->Arg(kUnhooked)->Arg(kUninstalled)->Arg(kInstalled);

void BM_TableSelection(benchmark::State& state) {
  World& w = TheWorld();
  const auto mode = static_cast<Mode>(state.range(0));
  w.Install(mode == kInstalled);
  const uint64_t accepted = w.bridge->accepted();
  for (auto _ : state) {
    if (mode == kUnhooked) {
      w.plain_table->selectRowAtIndexPath({0, 0});
    } else {
      w.table->selectRowAtIndexPath({1, 2});
    }
  }
  state.SetLabel(ModeName(mode));
  if (mode == kInstalled && w.bridge->accepted() - accepted != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("not every action event reached the upload client");
  }
  w.Install(true);
}
BENCHMARK(BM_TableSelection)->Arg(kUnhooked)->Arg(kUninstalled)->Arg(kInstalled);

}  // namespace benchui

BENCHMARK_MAIN();
