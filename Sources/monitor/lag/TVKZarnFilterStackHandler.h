// The daily dump counter of the lag monitor: a persisted pool of counts per
// stack feature with the time its counting period began ("stackfeat.dat" in
// the dump folder, JSON {"stack_feat": {"<feature>": count},
// "stack_feat_time": seconds since 2001-01-01 UTC}).
//
// A counting period lasts 86400 s. It is checked when the handler loads and
// again at every addStackFeat, so a long-running process starts a new period
// once a day instead of counting on past its daily limit.
//
// Thread safety: a handler is used by one thread (the lag monitor's). Saves
// write a private copy on one serial background queue, in order, so an older
// copy never replaces a newer one on disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Seconds between 1970-01-01 and the platform reference date 2001-01-01.
inline constexpr double kTVKZarnReferenceDateOffset = 978307200.0;
inline constexpr double kTVKZarnStackFeatPeriodSeconds = 86400.0;

struct QXStackFeatPool {
  std::map<uint64_t, uint64_t> stackFeatDict;
  double featStackTime = 0;  // seconds since 2001-01-01 UTC

  // An empty pool whose period begins now.
  static QXStackFeatPool New();
  // Adds 1 to the feature's count and answers the new count.
  uint64_t addStackFeat(uint64_t feature);
  std::string Encode() const;
  // Nullopt-like: a pool with time 0 when the text cannot be read.
  static QXStackFeatPool Decode(const std::string& text);
};

class TVKZarnFilterStackHandler {
 public:
  // Loads the pool from getStackFeatFilePath (a new period when it is
  // missing, unreadable or older than a day).
  TVKZarnFilterStackHandler();

  // Counts one more dump of `feature` and saves; answers the new count.
  uint64_t addStackFeat(uint64_t feature);

  void loadStackFeat();
  void saveStackFeat();
  const QXStackFeatPool& stackFeatPool() const { return *stackFeatPool_; }

  // Waits until every save handed to the background queue is written.
  static void WaitForSavesForTesting();

 private:
  // A new pool when the current period is over (or never began).
  void RollOverIfDue();

  std::unique_ptr<QXStackFeatPool> stackFeatPool_;
};
