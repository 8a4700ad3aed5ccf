// TVKZarnReportStrategyDelegate is implemented by the host to throttle the
// uploads of the crash-block and frame-rate plugins, which hold it weakly
// as their report delegate. Every answer is asked at the moment a plugin
// decides; which ones each plugin asks, and in which order, is its own.
//
// Thread safety: called on the plugin's working thread (the main thread
// for the crash-block plugin).
#pragma once

#include <string>
#include <vector>

#include "tarvo/export.h"
#include "tarvo/value.h"

class TVKZarnPlugin;

class TARVO_EXPORT TVKZarnReportStrategyDelegate {
 public:
  virtual ~TVKZarnReportStrategyDelegate();

  // True when no further crash report may be uploaded now.
  virtual bool isReportCrashLimit(TVKZarnPlugin& plugin) = 0;
  // True when no further lag report may be uploaded now.
  virtual bool isReportLagLimit(TVKZarnPlugin& plugin) = 0;
  // True when lag reports may be uploaded automatically.
  virtual bool isCanAutoReportLag(TVKZarnPlugin& plugin) = 0;
  // True when the current network allows an automatic lag upload.
  virtual bool isNetworkAllowAutoReportLag(TVKZarnPlugin& plugin) = 0;
  // True when the host's custom lag strategies are to be tried.
  virtual bool isReportSupportCustomLagStrategy() = 0;
  // True when the quota of `strategy` is used up.
  virtual bool isReportCustomLagLimit(TVKZarnPlugin& plugin, const tarvo::plat::Value& strategy) = 0;
  // True when `strategy` allows an automatic upload now.
  virtual bool isCanCustomAutoReportLag(TVKZarnPlugin& plugin, const tarvo::plat::Value& strategy) = 0;
  // The lag report IDs that `strategy` selects.
  virtual std::vector<std::string> tryGetVexilReportCustomLagLimitReportIDs(const tarvo::plat::Value& strategy) = 0;
};
