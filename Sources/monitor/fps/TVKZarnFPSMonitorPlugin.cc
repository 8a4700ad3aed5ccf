/*
 * Measures frame pacing on the main thread with a display link and saves the call stacks behind
 * slow stretches. Each frame callback compares the gap since the previous frame with
 * maxFrameInterval and adds slow time to the current recorder. When that slow time passes a limit,
 * the callback marks the recorder for dumping, tells its sampling thread to exit and starts a
 * fresh recorder. stopDisplayLink closes the last stretch the same way and reports the elapsed
 * time and weighted drop to the delegate. Saved reports come back through Impl::onFPSReportSaved,
 * are filtered on the plugin's serial queue and go out as issues on the main queue; a successful
 * upload deletes the file only when it lies in the plugin's own dump folder.
 */
#include "tarvo/zarn/TVKZarnFPSMonitorPlugin.h"

#include <cmath>

#include "Platform/crash/crash_reporter.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/file.h"
#include "monitor/fps/TVKZarnFPSLog.h"
#include "monitor/fps/TVKZarnFPSMonitorPluginImpl.h"
#include "monitor/shared/TVKZarnDumpInterface.h"
#include "tarvo/zarn/TVKZarnIssue.h"

namespace {

constexpr char kTag[] = "FPSMonitor";
constexpr char kQueueLabel[] = "vexil.fpsmonitor";
// A recorder's stretch begins just after the frame that started it.
constexpr double kBeginOffsetSeconds = 0.0001;

// Locks the weak owner and downcasts without a type check. The result is null once the plugin is
// gone. owner is only ever set from weak_from_this() in start, so the object is this plugin.
std::shared_ptr<TVKZarnFPSMonitorPlugin> Plugin(const std::weak_ptr<TVKZarnPlugin>& owner) {
  return std::static_pointer_cast<TVKZarnFPSMonitorPlugin>(owner.lock());
}

// Where the plugin's dumps live.
std::string OwnDumpFolder() { return TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(kTVKZarnFPSDumpType); }

// False when text is shorter than suffix, so "a.json" never matches "-2014.json" and no negative
// offset reaches compare.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The path of one of the plugin's own dump files, or "" when `path` names
// anything else: another folder (by any spelling, links resolved), a folder,
// a link, or a file not named like a frame-rate dump.
std::string OwnDumpFile(const std::string& path) {
  // The last slash separates folder from file name. A bare name such as "x-2014.json" has no
  // folder to check and is refused.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !EndsWith(name, "-2014.json")) return "";
  std::string folder, own;
  // A file directly under the root gives an empty prefix, which is replaced by "/". Both folders
  // are resolved before comparing, so two spellings of the same folder compare equal.
  if (!plat::file::ResolvePath(slash == 0 ? "/" : path.substr(0, slash), &folder).ok()) return "";
  if (!plat::file::ResolvePath(OwnDumpFolder(), &own).ok() || folder != own) return "";
  // The result is rebuilt from the resolved own folder and the bare name, not from the caller's
  // spelling of the path.
  const std::string file = own + "/" + name;
  return plat::file::IsRegularFile(file) ? file : "";
}

}  // namespace

// Example: d = 80, m = 40, p = 2.5 gives 40 * 2^2.5 ≈ 226.3. A frame just over m weighs about its
// own length. The negated test also sends a NaN m to the plain d.
double tvk_zarn_fps_weighted_drop(double d, double m, double p) {
  if (!(m > 0)) return d;
  return m * std::pow(d / m, p);
}

TVKZarnFPSMonitorConfig::~TVKZarnFPSMonitorConfig() = default;

// A slow stretch dumps while still slow once its slow time passes 1 * 500 = 500 ms, or at its
// first normal frame if it passed 120 ms. Frames slower than 40 ms count as slow.
std::shared_ptr<TVKZarnFPSMonitorConfig> TVKZarnFPSMonitorConfig::defaultConfigurationForScroll() {
  auto c = std::make_shared<TVKZarnFPSMonitorConfig>();
  c->trackingType = 1;
  c->autoUpload = true;
  c->dumpInterval = 1;
  c->dumpMaxCount = 500;
  c->maxFrameInterval = 40.0;
  c->maxDumpTimestamp = 120.0;
  c->powFactor = 2.5;
  return c;
}

// Here the in-stretch limit is 2 * 500 = 1000 ms and the end-of-stretch limit is 800 ms. Tracking
// type 2 also asks for CPU usage, and the report is not uploaded automatically.
std::shared_ptr<TVKZarnFPSMonitorConfig> TVKZarnFPSMonitorConfig::defaultConfigurationForTransition() {
  auto c = std::make_shared<TVKZarnFPSMonitorConfig>();
  c->trackingType = 2;
  c->autoUpload = false;
  c->dumpInterval = 2;
  c->dumpMaxCount = 500;
  c->maxFrameInterval = 40.0;
  c->maxDumpTimestamp = 800.0;
  c->powFactor = 2.5;
  return c;
}

TVKZarnFPSMonitorPluginDelegate::~TVKZarnFPSMonitorPluginDelegate() = default;

// Runs on the writing thread and does nothing there but queue the block. The block holds only a
// weak owner, so a queued report does not keep the plugin alive.
void TVKZarnFPSMonitorPlugin::Impl::onFPSReportSaved(const std::shared_ptr<TVKZarnFPSRecorder>& recorder) {
  std::weak_ptr<TVKZarnPlugin> weak = owner;
  m_pluginReportQueue->Async([weak, recorder] {
    auto self = Plugin(weak);
    if (!self) return;
    // impl stays valid for the block because self owns it. m_sceneMaxTimeDict is touched only on
    // this serial queue.
    Impl& impl = *self->impl_;
    // uploadReportOnStrategy:
    if (!recorder->autoUpload) return;
    // Without a strategy delegate all three gates are skipped and the report goes on.
    if (auto strategy = self->reportDelegate()) {
      if (strategy->isReportLagLimit(*self)) {
        FPS_INFO("report lag limit");
        return;
      }
      if (!strategy->isCanAutoReportLag(*self)) {
        FPS_INFO("can not auto report lag");
        return;
      }
      if (!strategy->isNetworkAllowAutoReportLag(*self)) {
        FPS_INFO("report lag, network not allow");
        return;
      }
    }
    // Per scene, a report goes on only if its slow time is at least the largest one sent so far.
    // Example: with a scene maximum of 300 ms, a 250 ms report is dropped, while 300 ms passes and
    // keeps the maximum at 300.
    const double slow = recorder->dumpTimeTotal.load();
    auto it = impl.m_sceneMaxTimeDict.find(recorder->scene);
    const double scene_max = it == impl.m_sceneMaxTimeDict.end() ? 0 : it->second;
    if (scene_max > slow) {
      FPS_INFO("no upload for dumpTimestamp < sceneMaxTime, record id: %d, scene: %s", recorder->recordID,
               recorder->scene.c_str());
      return;
    }
    // The maximum is raised before the issue is posted, so a later upload failure does not lower
    // it.
    impl.m_sceneMaxTimeDict[recorder->scene] = slow;
    // uploadReport:
    auto issue = std::make_shared<TVKZarnIssue>();
    issue->issueID = recorder->reportID();
    issue->issueTag = kTag;
    issue->filePath = recorder->reportPath();
    issue->dataType = TVKZarnIssue::kDataTypeFile;
    FPS_INFO("uploadReport: %s, scene: %s", issue->description().c_str(), recorder->scene.c_str());
    // reportIssue is always called on the main queue, again through the weak owner.
    plat::MainQueue()->Async([weak, issue] {
      if (auto plugin = Plugin(weak)) plugin->reportIssue(issue);
    });
  });
}

// The serial queue exists from construction. owner stays empty until start succeeds.
TVKZarnFPSMonitorPlugin::TVKZarnFPSMonitorPlugin() : impl_(std::make_shared<Impl>()) {
  impl_->m_pluginReportQueue = plat::CreateSerialQueue(kQueueLabel);
}

TVKZarnFPSMonitorPlugin::~TVKZarnFPSMonitorPlugin() {
  // A stretch still measuring: its link stops (it holds only a weak
  // reference to the plugin) and its sampling thread ends without a dump.
  if (impl_->m_displayLink) impl_->m_displayLink->Invalidate();
  if (impl_->m_currRecorder) impl_->m_currRecorder->setShouldExit();
}

std::string TVKZarnFPSMonitorPlugin::tag() { return kTag; }
std::optional<std::string> TVKZarnFPSMonitorPlugin::getTag() const { return tag(); }

// Both delegates are held weakly, so lock() returns null once the host releases them. mu keeps the
// get and set on different threads from racing.
std::shared_ptr<TVKZarnFPSMonitorPluginDelegate> TVKZarnFPSMonitorPlugin::delegate() const {
  plat::MutexLock lock(impl_->mu);
  return impl_->delegate.lock();
}

void TVKZarnFPSMonitorPlugin::setDelegate(const std::weak_ptr<TVKZarnFPSMonitorPluginDelegate>& delegate) {
  plat::MutexLock lock(impl_->mu);
  impl_->delegate = delegate;
}

std::shared_ptr<TVKZarnReportStrategyDelegate> TVKZarnFPSMonitorPlugin::reportDelegate() const {
  plat::MutexLock lock(impl_->mu);
  return impl_->reportDelegate.lock();
}

void TVKZarnFPSMonitorPlugin::setReportDelegate(const std::weak_ptr<TVKZarnReportStrategyDelegate>& delegate) {
  plat::MutexLock lock(impl_->mu);
  impl_->reportDelegate = delegate;
}

namespace {

// Null when the plugin has no configuration or one of another type. start and every measuring
// method refuse to work then.
std::shared_ptr<TVKZarnFPSMonitorConfig> ConfigOf(const TVKZarnPlugin& plugin) {
  return std::dynamic_pointer_cast<TVKZarnFPSMonitorConfig>(plugin.pluginConfig());
}

// The sampling period in ms that also weighs a sample: at least 1.
int64_t EffectiveInterval(const TVKZarnFPSMonitorConfig& config) {
  // Example: a dumpInterval of 0 or -3 gives 1.
  return config.dumpInterval > 0 ? config.dumpInterval : 1;
}

}  // namespace

// The main-thread check, the configuration check and the base start must all pass, in that order.
// If any fails, start returns false before owner is set.
bool TVKZarnFPSMonitorPlugin::start() {
  if (!plat::IsMainThread()) {
    FPS_ERROR("start must be called on the main thread");
    return false;
  }
  if (!ConfigOf(*this)) {
    FPS_ERROR("start without a frame-rate configuration");
    return false;
  }
  if (!TVKZarnPlugin::start()) return false;
  // Its issues name its dumps' files: they stay where they are written when
  // the agent takes its own names for them.
  plat::crash::CrashReporter::Shared().KeepOriginalsIn(
      TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(kTVKZarnFPSDumpType));
  // owner is set only after the base start succeeds. Until then startDisplayLink finds it expired
  // and refuses.
  impl_->owner = weak_from_this();
  init_fps_monitor(impl_);
  return true;
}

// Only the base plugin stops here; a running stretch goes on until stopDisplayLink.
void TVKZarnFPSMonitorPlugin::stop() { TVKZarnPlugin::stop(); }

namespace {

// Replaces the current recorder with a new one built from the configuration. Record ids count up
// from 0 for the plugin's lifetime. A recorder it replaces keeps running until its own exit flag
// is set.
void CreateFPSThread(TVKZarnFPSMonitorPlugin::Impl& impl, const TVKZarnFPSMonitorConfig& config, double now) {
  auto recorder = std::make_shared<TVKZarnFPSRecorder>(config.dumpMaxCount, config.dumpInterval);
  recorder->scene = impl.m_scene;
  recorder->recordID = impl.m_nextRecordID++;
  recorder->autoUpload = config.autoUpload;
  recorder->dumpInterval = config.dumpInterval;
  recorder->dumpTimeTotal = 0;
  recorder->dumpTimeBegin = now + kBeginOffsetSeconds;
  impl.m_currRecorder = recorder;
  create_fps_dumping_thread(recorder);
}

// The end is in seconds. Example: begin 10.0 and slow 250 ms log an end of 10.25.
void LogDiff(const TVKZarnFPSRecorder& r) {
  const double slow = r.dumpTimeTotal.load();
  const double begin = r.dumpTimeBegin.load();
  FPS_INFO("diff %lf exceed, begin: %lf, end: %lf, scene: %s, you can see more detail in record id: %d", slow, begin,
           begin + slow / 1000.0, r.scene.c_str(), r.recordID);
}

// Only tracking type 2 adds the CPU usage request to the dump.
void MarkDump(TVKZarnFPSRecorder& r, const TVKZarnFPSMonitorConfig& config) {
  LogDiff(r);
  r.shouldDump = true;
  if (config.trackingType == 2) r.shouldDumpCpuUsage = true;
}

}  // namespace

// Needs the main thread, a frame-rate configuration and a successful start, because owner is set
// there.
void TVKZarnFPSMonitorPlugin::startDisplayLink(const std::string& scene) {
  auto config = ConfigOf(*this);
  if (!plat::IsMainThread() || !config || impl_->owner.expired()) {
    FPS_ERROR("startDisplayLink needs a started plugin on the main thread");
    return;
  }
  // A running stretch is closed through stopDisplayLink, which also reports it to the delegate
  // before the new one begins.
  if (impl_->m_displayLink) stopDisplayLink();  // one stretch at a time
  FPS_INFO("startDisplayLink");
  std::weak_ptr<TVKZarnPlugin> weak = impl_->owner;
  // The callback captures only the weak owner. Once the plugin is gone, the link invalidates
  // itself on its next frame.
  impl_->m_displayLink = plat::DisplayLink::Create([weak](plat::DisplayLink& link) {
    if (auto self = Plugin(weak)) {
      self->onFrameCallback();
    } else {
      link.Invalidate();
    }
  });
  impl_->m_displayLink->AddToRunLoop(plat::RunLoop::Current(), plat::kRunLoopCommonModes);
  const double now = plat::FrameClockSeconds();
  // Gaps are measured from this moment, and the weighted drop restarts at zero for each display
  // link.
  impl_->m_beginTime = impl_->m_lastTime = now;
  impl_->m_dropTime = 0;
  impl_->m_scene = scene;
  CreateFPSThread(*impl_, *config, now);
}

// The frame gap decides among three cases. A slow gap adds to the stretch and may dump it early. A
// normal frame after a stretch longer than maxDumpTimestamp dumps it. Any other normal frame
// discards the stretch and moves its begin to now. Example with scroll defaults: gaps of 60 ms
// then 16 ms give a total of 60, which is not above 120, so the total is reset.
void TVKZarnFPSMonitorPlugin::onFrameCallback() {
  Impl& impl = *impl_;
  auto config = ConfigOf(*this);
  if (!config || !impl.m_currRecorder) return;
  const double now = plat::FrameClockSeconds();
  const double d = (now - impl.m_lastTime) * 1000.0;
  TVKZarnFPSRecorder& r = *impl.m_currRecorder;
  bool dump = false;
  if (d > config->maxFrameInterval) {
    r.dumpTimeTotal = r.dumpTimeTotal.load() + d;
    // Example: d = 60, m = 40, p = 2.5 adds 40 * 1.5^2.5 ≈ 110.2 to m_dropTime.
    impl.m_dropTime += tvk_zarn_fps_weighted_drop(d, config->maxFrameInterval, config->powFactor);
    dump = r.dumpTimeTotal.load() > static_cast<double>(EffectiveInterval(*config) * config->dumpMaxCount);
  } else if (r.dumpTimeTotal.load() > config->maxDumpTimestamp) {
    dump = true;
  } else {
    r.dumpTimeTotal = 0;
    r.dumpTimeBegin = now + kBeginOffsetSeconds;
  }
  if (dump) {
    MarkDump(r, *config);
    r.setShouldExit();  // its sampling thread hands the stacks on
    // The next stretch starts at this frame under a new record id, while the marked recorder is
    // dumped by its own thread.
    CreateFPSThread(impl, *config, now);
  }
  // Updated in every case, so each gap is measured from the frame just before it.
  impl.m_lastTime = now;
}

void TVKZarnFPSMonitorPlugin::stopDisplayLink() {
  Impl& impl = *impl_;
  auto config = ConfigOf(*this);
  if (!impl.m_displayLink || !impl.m_currRecorder || !config) {
    FPS_INFO("stopDisplayLink without a stretch");
    return;
  }
  FPS_INFO("stopDisplayLink");
  const double now = plat::FrameClockSeconds();
  const double d = (now - impl.m_lastTime) * 1000.0;
  TVKZarnFPSRecorder& r = *impl.m_currRecorder;
  if (d > config->maxFrameInterval) {
    r.dumpTimeTotal = r.dumpTimeTotal.load() + d;
    impl.m_dropTime += tvk_zarn_fps_weighted_drop(d, config->maxFrameInterval, config->powFactor);
  }
  if (r.dumpTimeTotal.load() > config->maxDumpTimestamp) MarkDump(r, *config);
  r.setShouldExit();
  impl.m_currRecorder.reset();
  impl.m_displayLink->Invalidate();
  impl.m_displayLink.reset();
  // delegate() takes mu, so this call must not run while mu is held.
  if (auto d = delegate()) d->onFPSMonitorPluginReport(*this, (now - impl.m_beginTime) * 1000.0, impl.m_dropTime, impl.m_scene);
}

// Handles only issues tagged with this plugin's tag. A failed upload keeps its file. A successful
// one removes the file only when OwnDumpFile maps the issue's path to a regular file in the
// plugin's dump folder.
void TVKZarnFPSMonitorPlugin::reportIssueCompleteWithIssue(const std::shared_ptr<TVKZarnIssue>& issue, bool success) {
  if (!issue || issue->issueTag != kTag) {
    FPS_ERROR("the issue is not my duty");
    return;
  }
  if (!success) {
    FPS_INFO("report issue failed: %s", issue->description().c_str());
    return;  // the file stays for a later try
  }
  FPS_INFO("report issue success: %s", issue->description().c_str());
  const std::string file = OwnDumpFile(issue->filePath);
  if (file.empty()) {
    FPS_ERROR("not deleting %s: not a dump of this plugin", issue->filePath.c_str());
    return;
  }
  // A failed removal is only logged, so the file stays where it is.
  const plat::file::FileStatus status = plat::file::Remove(file);
  if (!status.ok()) FPS_ERROR("delete dump fail: %s", status.message().c_str());
}
