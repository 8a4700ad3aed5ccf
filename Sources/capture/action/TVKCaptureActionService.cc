/*
 * Turns each table-view row or collection-view item selection into a timed action event. At
 * install the service replaces setDelegate: on UITableView and UICollectionView, and each
 * replacement hooks the selection method of the new delegate's class before passing the delegate
 * on. The selection hook wraps the host's original method in a block and hands it to the current
 * service. The service forwards to its pipeline only when enabled. The pipeline finds the selected
 * cell, stores the index path on it for the naming helpers, and runs the block inside a timed
 * operation of the telemetry event builder; each branch that does not record calls the block
 * directly.
 */
#include "capture/action/TVKCaptureActionService.h"

#include <algorithm>
#include <cctype>

#include "capture/action/UIView+TVKAction.h"
#include "capture/base/TVKLastInstance.h"
#include "capture/view/TVKClassHelper.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKSwizzle.h"

namespace {

// Uppercases the action type for the event title, so "click" becomes "CLICK"; the cast through
// unsigned char keeps toupper defined for bytes above 127.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The selection hook of a delegate class: reports to the current service.
template <typename ListView>
TVKSwizzleImpFactory SelectionHook() {
  // The factory gets the swizzle record of one class, and the block captures it so the original
  // implementation and selector are read at each call.
  return [](std::shared_ptr<TVKSwizzleInfo> info) {
    return plat::ImpWithBlock([info](plat::Object* self, std::shared_ptr<ListView> view, plat::IndexPath path) {
      // The host's own selection method, bound to this call's arguments, so capture can run it
      // inside the timed operation or right away.
      TVKCaptureActionPipeline::Block origin = [info, self, view, path] {
        plat::Invoke<void, std::shared_ptr<ListView>, plat::IndexPath>(info->getOriginalImplementation(), self,
                                                                       info->selector(), view, path);
      };
      // Looked up at each call rather than captured, since the hook lives on the class while
      // services are registered through TVKLastInstance; with no service the host method just
      // runs.
      auto service = TVKCaptureActionService::shared();
      if (!service) {
        origin();
        return;
      }
      // Chosen at compile time from the template argument, so one hook body serves both list
      // kinds.
      if constexpr (std::is_same_v<ListView, plat::UITableView>) {
        service->handleTableViewDidSelectRow(view, &path, origin);
      } else {
        service->handleCollectionViewDidSelectItem(view, &path, origin);
      }
    });
  };
}

// The "setDelegate:" hook of a list view class: hooks the delegate's class,
// then sets the delegate.
TVKSwizzleImpFactory SetDelegateHook(plat::Selector selection, void (*hook_delegate)(plat::Class*)) {
  // The selection selector and the delegate-hooking function are copied into each block, so one
  // factory shape serves table and collection views.
  return [selection, hook_delegate](std::shared_ptr<TVKSwizzleInfo> info) {
    return plat::ImpWithBlock([info, selection, hook_delegate](plat::UIView* self, std::shared_ptr<plat::Object> delegate) {
      // A nil delegate skips hooking but still reaches the original setter, so clearing a delegate
      // keeps working.
      if (delegate) {
        // Asked for the selection method itself, so a delegate that forwards
        // it to another object gets that object's class hooked.
        hook_delegate(TVKClassHelper::findClassWithSelector(selection, delegate.get()));
      }
      // The original setter runs after the hook attempt, so the delegate's class is already hooked
      // before the list view can call it.
      plat::Invoke<void, std::shared_ptr<plat::Object>>(info->getOriginalImplementation(), self, info->selector(),
                                                        std::move(delegate));
    });
  };
}

}  // namespace

// ---- Pipeline ----

std::shared_ptr<TVKCaptureActionPipeline> TVKCaptureActionPipeline::pipeline(std::shared_ptr<TVKOptions> options,
                                                                            std::shared_ptr<TVKTelemetry> otel) {
  // Each call makes a new pipeline and makes it the one shared() returns; the service constructor
  // calls this, so the last service built determines the current pipeline.
  auto p = std::make_shared<TVKCaptureActionPipeline>(std::move(options), std::move(otel));
  TVKLastInstance<TVKCaptureActionPipeline>::set(p);
  return p;
}

std::shared_ptr<TVKCaptureActionPipeline> TVKCaptureActionPipeline::shared() { return TVKLastInstance<TVKCaptureActionPipeline>::get(); }

// The path is retained on the view under TVK_UX_ACTION_INDEXPATH, where StoredIndexPath in the
// naming helpers reads it back.
void TVKCaptureActionPipeline::setIndexPathForTest(plat::UIView& view, const plat::IndexPath& indexPath) {
  view.SetAssociatedObject(TVK_UX_ACTION_INDEXPATH, std::make_shared<plat::IndexPath>(indexPath),
                           plat::AssociationPolicy::kRetainNonatomic);
}

namespace {
// Shared body of both selection handlers; cell_at is the list view's own cell lookup, for example
// &plat::UITableView::cellForRowAtIndexPath.
template <typename ListView, typename Cell>
void OnSelect(TVKCaptureActionPipeline& pipeline, const char* handler, const std::shared_ptr<ListView>& view,
              const plat::IndexPath* path, const TVKCaptureActionPipeline::Block& origin,
              std::shared_ptr<Cell> (ListView::*cell_at)(plat::IndexPath)) {
  TVKLogger::verbose("[CaptureUX] [CaptureHandler] ---- <%s>.<#%p> start, path: %p", handler,
                     static_cast<void*>(view.get()), static_cast<const void*>(path));
  // Without both the list view and the path there is nothing to name, so the host method runs
  // uncaptured.
  if (!view || path == nullptr) {
    origin();
    return;
  }
  std::shared_ptr<Cell> cell = ((*view).*cell_at)(*path);
  // When the lookup gives no cell, the selection is logged and the host method runs uncaptured.
  if (!cell) {
    TVKLogger::warn("[CaptureUX] [CaptureHandler] ---- <%s>.<#%p> cell is nil, path: %p", handler,
                    static_cast<void*>(view.get()), static_cast<const void*>(path));
    origin();
    return;
  }
  // The path must be on the cell before recording, because the action name and method information
  // fall back to it, as in "UITableViewCell(frame={{0, 44},{320, 44}}, index={0, 3})" for a cell
  // without label text.
  TVKCaptureActionPipeline::setIndexPathForTest(*cell, *path);
  pipeline.recordActionEvent(*cell, "click", origin);
  // Removed after the record, so a later naming of the same cell sees no stale index.
  cell->RemoveAssociatedObject(TVK_UX_ACTION_INDEXPATH);
  TVKLogger::verbose("[CaptureUX] [CaptureHandler] ---- <%s>.<#%p> end, path: %p", handler,
                     static_cast<void*>(view.get()), static_cast<const void*>(path));
}
}  // namespace

void TVKCaptureActionPipeline::onTableViewDidSelectRow(const std::shared_ptr<plat::UITableView>& tableView,
                                                       const plat::IndexPath* indexPath, const Block& invokeOrigin) {
  OnSelect(*this, "onTableViewDidSelectRow", tableView, indexPath, invokeOrigin,
           &plat::UITableView::cellForRowAtIndexPath);
}

void TVKCaptureActionPipeline::onCollectionViewDidSelectItem(const std::shared_ptr<plat::UICollectionView>& view,
                                                             const plat::IndexPath* indexPath,
                                                             const Block& invokeOrigin) {
  OnSelect(*this, "onCollectionViewDidSelectItem", view, indexPath, invokeOrigin,
           &plat::UICollectionView::cellForItemAtIndexPath);
}

// Times the host method under kTVKActionDuration and then records the event; without telemetry or
// a builder the host method just runs.
void TVKCaptureActionPipeline::recordActionEvent(plat::UIView& view, const std::string& actionType,
                                                 const Block& invokeOrigin) {
  TVKLogger::verbose("[CaptureUX] [CaptureHandler] ---- <recordActionEvent>.<#%p> start, actionType: %s",
                     static_cast<void*>(&view), actionType.c_str());
  std::shared_ptr<VynEventBuilder> builder;
  if (otel()) {
    // The title uses the accessibility identifier, else the class name, e.g. "Action: CLICK
    // UITableViewCell " with its trailing space.
    const std::string target = view.accessibilityIdentifier().value_or(view.GetClass()->name());
    builder = otel()->obtainEventBuilder("Action: " + Upper(actionType) + " " + target + " ",
                                         {{kTVKEventType, kTVKEventTypeAction},
                                          {kTVKActionType, actionType},
                                          {kTVKActionName, UIViewTVKAction::tvk_actionName(view)},
                                          {kTVKActionInfo, UIViewTVKAction::tvk_actionInfo(view)},
                                          {kTVKActionXPath, UIViewTVKAction::tvk_xpath(view)}});
  }
  // A null builder (no telemetry, or none obtained) means no timing, so the host method runs
  // directly.
  if (!builder) {
    invokeOrigin();
  } else {
    // The host method runs inside the timed operation so its run time becomes the action duration;
    // the event is recorded only after it returns.
    otel()->recordOperation(*builder, kTVKActionDuration, [&](VynEventBuilder&) { invokeOrigin(); });
    otel()->recordEvent(builder, false, true, nullptr, nullptr);
  }
  TVKLogger::verbose("[CaptureUX] [CaptureHandler] ---- <recordActionEvent>.<#%p> start, actionType: %s",
                     static_cast<void*>(&view), actionType.c_str());
}

// Static, so it reads the shared pipeline; type and name are required, info defaults to an empty
// string, and the path is sent empty because no view is passed in.
void TVKCaptureActionPipeline::flutterReportAction(const TVKOptionalString& type, const TVKOptionalString& name,
                                                   const TVKOptionalString& info) {
  auto pipeline = shared();
  if (!pipeline) {
    TVKLogger::warn("[CaptureUX] [CaptureHandler] <flutterReportAction> pipeline is nil");
    return;
  }
  if (!type || !name) {
    TVKLogger::warn("[CaptureUX] [CaptureHandler] <flutterReportAction> type or name is nil");
    return;
  }
  // Without telemetry the report is dropped without a log line, unlike the two cases above.
  if (!pipeline->otel()) return;
  pipeline->otel()->recordEvent(*type, {{kTVKEventType, kTVKEventTypeAction},
                                        {kTVKActionType, *type},
                                        {kTVKActionName, *name},
                                        {kTVKActionInfo, info.value_or("")},
                                        {kTVKActionXPath, ""}});
}

// ---- Service ----

TVKCaptureActionService::TVKCaptureActionService(std::shared_ptr<TVKOptions> options,
                                                 std::shared_ptr<TVKTelemetry> otel)
    : TVKCaptureBase(options, otel, TVKCaptureActionPipeline::pipeline(options, otel)) {}

// Registered the same way as the pipeline, so the selection hooks find this service through
// shared().
std::shared_ptr<TVKCaptureBase> TVKCaptureActionService::captureService(std::shared_ptr<TVKOptions> options,
                                                                        std::shared_ptr<TVKTelemetry> otel) {
  auto service = std::make_shared<TVKCaptureActionService>(std::move(options), std::move(otel));
  TVKLastInstance<TVKCaptureActionService>::set(service);
  return service;
}

std::shared_ptr<TVKCaptureActionService> TVKCaptureActionService::shared() { return TVKLastInstance<TVKCaptureActionService>::get(); }

std::shared_ptr<TVKCaptureActionPipeline> TVKCaptureActionService::actionPipeline() const {
  // The static cast holds because the constructor always passes a TVKCaptureActionPipeline to the
  // base.
  return std::static_pointer_cast<TVKCaptureActionPipeline>(pipeline());
}

// Only the setDelegate: setters are hooked here; delegate classes are hooked later, one by one, as
// delegates are set.
void TVKCaptureActionService::onInstall(const std::shared_ptr<const TVKModuleConfig>&) {
  swizzleUITableView();
  swizzleUICollectionView();
}

void TVKCaptureActionService::swizzleUITableView() {
  static const plat::Selector kSetDelegate("setDelegate:");
  TVKSwizzle::swizzleInstanceMethod(kSetDelegate, plat::UITableView::StaticClass(),
                                    SetDelegateHook(plat::kTableViewDidSelectRow, &swizzleUITableViewDelegate),
                                    TVKSwizzleModeOncePerClassAndSuperclasses, kSetDelegate.key());
}

void TVKCaptureActionService::swizzleUICollectionView() {
  static const plat::Selector kSetDelegate("setDelegate:");
  TVKSwizzle::swizzleInstanceMethod(kSetDelegate, plat::UICollectionView::StaticClass(),
                                    SetDelegateHook(plat::kCollectionViewDidSelectItem, &swizzleUICollectionViewDelegate),
                                    TVKSwizzleModeOncePerClassAndSuperclasses, kSetDelegate.key());
}

void TVKCaptureActionService::swizzleUITableViewDelegate(plat::Class* cls) {
  static const plat::Selector kSel(plat::kTableViewDidSelectRow);
  // Classes that TVKClassHelper::isClass rejects for the selection selector are left unhooked.
  if (!TVKClassHelper::isClass(cls, kSel)) return;
  TVKSwizzle::swizzleInstanceMethod(kSel, cls, SelectionHook<plat::UITableView>(),
                                    TVKSwizzleModeOncePerClassAndSuperclasses, kSel.key());
}

void TVKCaptureActionService::swizzleUICollectionViewDelegate(plat::Class* cls) {
  static const plat::Selector kSel(plat::kCollectionViewDidSelectItem);
  if (!TVKClassHelper::isClass(cls, kSel)) return;
  TVKSwizzle::swizzleInstanceMethod(kSel, cls, SelectionHook<plat::UICollectionView>(),
                                    TVKSwizzleModeOncePerClassAndSuperclasses, kSel.key());
}

void TVKCaptureActionService::handleTableViewDidSelectRow(const std::shared_ptr<plat::UITableView>& tableView,
                                                          const plat::IndexPath* indexPath,
                                                          const TVKCaptureActionPipeline::Block& invokeOrigin) {
  // When not enabled (not installed, or the agent is off) the host method runs without capture;
  // enabled() logs that state at debug level.
  if (enabled()) {
    actionPipeline()->onTableViewDidSelectRow(tableView, indexPath, invokeOrigin);
  } else {
    invokeOrigin();
  }
}

void TVKCaptureActionService::handleCollectionViewDidSelectItem(
    const std::shared_ptr<plat::UICollectionView>& collectionView, const plat::IndexPath* indexPath,
    const TVKCaptureActionPipeline::Block& invokeOrigin) {
  if (enabled()) {
    actionPipeline()->onCollectionViewDidSelectItem(collectionView, indexPath, invokeOrigin);
  } else {
    invokeOrigin();
  }
}
