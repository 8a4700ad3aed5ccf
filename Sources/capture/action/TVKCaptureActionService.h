// Action capture: each selection of a table-view row or a collection-view
// item becomes one "action" event named after the selected cell, with the
// cell's action name, method information and view path, and the whole
// milliseconds the host's selection handler took. The service hooks
// "setDelegate:" of UITableView and UICollectionView, and through it the
// selection method of every delegate class that is set. Actions reported by
// a cross-platform host are recorded by the pipeline's
// flutterReportAction().
//
// The host's handler runs exactly once per selection, whether capture is on,
// off, or cannot capture (no cell, nil arguments).
//
// Thread safety: selections and setDelegate: calls run on the main thread;
// cross-platform actions on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/ui/ui_table_view.h"
#include "capture/base/TVKCaptureBase.h"
#include "capture/base/TVKCapturePipelineBase.h"

class TVKCaptureActionPipeline : public TVKCapturePipelineBase {
 public:
  using Block = std::function<void()>;
  static std::shared_ptr<TVKCaptureActionPipeline> pipeline(std::shared_ptr<TVKOptions> options,
                                                            std::shared_ptr<TVKTelemetry> otel);
  // The pipeline made last (null before the first).
  static std::shared_ptr<TVKCaptureActionPipeline> shared();
  using TVKCapturePipelineBase::TVKCapturePipelineBase;

  void onTableViewDidSelectRow(const std::shared_ptr<plat::UITableView>& tableView, const plat::IndexPath* indexPath,
                               const Block& invokeOrigin);
  void onCollectionViewDidSelectItem(const std::shared_ptr<plat::UICollectionView>& collectionView,
                                     const plat::IndexPath* indexPath, const Block& invokeOrigin);
  void recordActionEvent(plat::UIView& view, const std::string& actionType, const Block& invokeOrigin);

  static void flutterReportAction(const TVKOptionalString& type, const TVKOptionalString& name,
                                  const TVKOptionalString& info);
  // Stores `indexPath` on `view` as a selection would.
  static void setIndexPathForTest(plat::UIView& view, const plat::IndexPath& indexPath);
};

class TVKCaptureActionService : public TVKCaptureBase {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  // The service made last (null before the first); the hooks report to it.
  static std::shared_ptr<TVKCaptureActionService> shared();
  TVKCaptureActionService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);

  std::string captureName() const override { return "CaptureAction"; }
  TVKOptionalString captureType() const override { return "action"; }
  void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) override;

  static void swizzleUITableView();
  static void swizzleUICollectionView();
  static void swizzleUITableViewDelegate(plat::Class* cls);
  static void swizzleUICollectionViewDelegate(plat::Class* cls);

  void handleTableViewDidSelectRow(const std::shared_ptr<plat::UITableView>& tableView,
                                   const plat::IndexPath* indexPath, const TVKCaptureActionPipeline::Block& invokeOrigin);
  void handleCollectionViewDidSelectItem(const std::shared_ptr<plat::UICollectionView>& collectionView,
                                         const plat::IndexPath* indexPath,
                                         const TVKCaptureActionPipeline::Block& invokeOrigin);

  std::shared_ptr<TVKCaptureActionPipeline> actionPipeline() const;
};
