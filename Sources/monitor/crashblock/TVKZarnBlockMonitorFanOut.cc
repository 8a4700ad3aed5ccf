/*
 * A single process-wide delegate for the lag monitor that forwards each notice to every joined
 * crash-block monitor. Monitors are held by weak_ptr in monitors_, guarded by mu_. join() adds one
 * unless it is already present. Alive() drops expired entries and hands back strong references, so
 * the forwarding loops run outside the lock and no monitor can be destroyed in the middle of a
 * call. Two notices also feed the reboot-cause analyzer first, but only while it reports inUse().
 * For custom user information the first non-empty answer wins, in join order.
 */
#include "monitor/crashblock/TVKZarnBlockMonitorFanOut.h"

#include "Platform/foundation/no_destructor.h"
#include "monitor/crashblock/TVKZarnCrashBlockMonitor.h"
#include "monitor/reboot/TVKZarnAppRebootAnalyzer.h"

const std::shared_ptr<TVKZarnBlockMonitorFanOut>& TVKZarnBlockMonitorFanOut::shared() {
  // The shared_ptr itself is never destroyed, so the returned reference stays valid for the whole
  // process, exit included.
  static plat::NoDestructor<std::shared_ptr<TVKZarnBlockMonitorFanOut>> fan_out(
      std::make_shared<TVKZarnBlockMonitorFanOut>());
  return *fan_out;
}

void TVKZarnBlockMonitorFanOut::join(const std::weak_ptr<TVKZarnCrashBlockMonitor>& monitor) {
  // A monitor that is already gone is not added.
  auto joining = monitor.lock();
  if (!joining) return;
  plat::MutexLock lock(mu_);
  // Comparing locked pointers makes a second join of the same monitor a no-op, so a monitor
  // enabled twice still hears each notice once. An expired entry locks to null and never matches
  // the non-null joining pointer.
  for (const auto& known : monitors_)
    if (known.lock() == joining) return;
  monitors_.push_back(monitor);
}

std::vector<std::shared_ptr<TVKZarnCrashBlockMonitor>> TVKZarnBlockMonitorFanOut::Alive() {
  std::vector<std::shared_ptr<TVKZarnCrashBlockMonitor>> alive;
  plat::MutexLock lock(mu_);
  // Prunes and collects in one pass, keeping insertion order: with entries A (alive), B (expired)
  // and C (alive), monitors_ becomes [A, C] and the result is {A, C}.
  std::erase_if(monitors_, [&](const std::weak_ptr<TVKZarnCrashBlockMonitor>& weak) {
    auto monitor = weak.lock();
    if (!monitor) return true;
    alive.push_back(std::move(monitor));
    return false;
  });
  // The strong pointers keep each monitor alive until the caller's loop ends, even if its owner
  // lets go meanwhile. The loop runs without mu_, so a monitor that joins during it hears only
  // later notices.
  return alive;
}

void TVKZarnBlockMonitorFanOut::onBlockMonitorEnterNextCheckWithDumpType(TVKZarnBlockMonitorMgr& mgr, uint32_t type) {
  // The analyzer receives the predicate's answer for every checked type: true for 2001 and 2003,
  // false for any other type.
  if (TVKZarnAppRebootAnalyzer::inUse()) {
    TVKZarnAppRebootAnalyzer::isForegroundMainThreadBlock(TVKZarnCrashBlockMonitor::p_isDumpTypeRelatedToFOOM(type));
  }
  for (const auto& monitor : Alive()) monitor->onBlockMonitorEnterNextCheckWithDumpType(mgr, type);
}

void TVKZarnBlockMonitorFanOut::onBlockMonitorGetDumpFile(TVKZarnBlockMonitorMgr& mgr,
                                                         const std::optional<std::string>& path, uint32_t type) {
  // Only dumps of type 2001 or 2003 have their path recorded by the analyzer; a missing path is
  // passed as an empty string.
  if (TVKZarnAppRebootAnalyzer::inUse() && TVKZarnCrashBlockMonitor::p_isDumpTypeRelatedToFOOM(type)) {
    TVKZarnAppRebootAnalyzer::setDumpFileName(path.value_or(""));
  }
  for (const auto& monitor : Alive()) monitor->onBlockMonitorGetDumpFile(mgr, path, type);
}

void TVKZarnBlockMonitorFanOut::onBlockMonitorBeginDump(TVKZarnBlockMonitorMgr& mgr, uint32_t type,
                                                       uint64_t block_time, uint32_t runloop_threshold) {
  // Notices without analyzer work are passed unchanged to each live monitor, in join order.
  for (const auto& monitor : Alive()) monitor->onBlockMonitorBeginDump(mgr, type, block_time, runloop_threshold);
}

void TVKZarnBlockMonitorFanOut::onBlockMonitorDumpTypeFilter(TVKZarnBlockMonitorMgr& mgr, uint32_t type,
                                                            uint32_t filter) {
  for (const auto& monitor : Alive()) monitor->onBlockMonitorDumpTypeFilter(mgr, type, filter);
}

std::optional<plat::Value> TVKZarnBlockMonitorFanOut::onBlockMonitorGetCustomUserInfoForDumpType(
    TVKZarnBlockMonitorMgr& mgr, uint32_t type) {
  for (const auto& monitor : Alive()) {
    // Stops at the first monitor whose delegate answers with a value; later monitors are not asked
    // about this type.
    if (auto info = monitor->onBlockMonitorGetCustomUserInfoForDumpType(mgr, type)) return info;
  }
  // With no monitors, or none answering, there is no custom info.
  return std::nullopt;
}

void TVKZarnBlockMonitorFanOut::onBlockMonitorCurrentCPUTooHigh(TVKZarnBlockMonitorMgr& mgr) {
  for (const auto& monitor : Alive()) monitor->onBlockMonitorCurrentCPUTooHigh(mgr);
}

void TVKZarnBlockMonitorFanOut::onBlockMonitorIntervalCPUTooHigh(TVKZarnBlockMonitorMgr& mgr) {
  for (const auto& monitor : Alive()) monitor->onBlockMonitorIntervalCPUTooHigh(mgr);
}

void TVKZarnBlockMonitorFanOut::onBlockMonitorThermalStateElevated(TVKZarnBlockMonitorMgr& mgr) {
  for (const auto& monitor : Alive()) monitor->onBlockMonitorThermalStateElevated(mgr);
}

void TVKZarnBlockMonitorFanOut::onBlockMonitorMainThreadBlock(TVKZarnBlockMonitorMgr& mgr) {
  for (const auto& monitor : Alive()) monitor->onBlockMonitorMainThreadBlock(mgr);
}

void TVKZarnBlockMonitorFanOut::onBlockMonitorMemoryExcessive(TVKZarnBlockMonitorMgr& mgr) {
  for (const auto& monitor : Alive()) monitor->onBlockMonitorMemoryExcessive(mgr);
}

void TVKZarnBlockMonitorFanOut::onBlockMonitorRunloopHangDetected(TVKZarnBlockMonitorMgr& mgr, uint64_t hang) {
  for (const auto& monitor : Alive()) monitor->onBlockMonitorRunloopHangDetected(mgr, hang);
}
