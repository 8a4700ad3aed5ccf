/*
 * Answers device facts, caching the device id, model code and screen resolution in one
 * mutex-guarded State, and keeping earlier CPU tick counts there so usage figures are differences
 * between calls. The device id is taken from the keychain when the stored value has a device id's
 * form. Otherwise a new id is built from the vendor identifier or a random UUID and handed to
 * IdStore, whose single background job writes the latest pending id without holding the lock. The
 * first store registers waitUntilStored with atexit; that wait returns at once in a process that
 * queued no write, such as a forked child.
 */
#include "core/device/TVKDeviceHelper.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/process_info.h"
#include "Platform/system/threads.h"
#include "Platform/ui/device.h"
#include "core/device/TVKKeychainHelper.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"
#include "core/utils/TVKUUID.h"

namespace {

// One mutex covers every cached fact and both CPU baselines. deviceId() holds it across the
// keychain read, and concurrent cpuUsage() or appCpuUsage() calls run one after another.
struct State {
  plat::Mutex mu;
  TVKOptionalString device_id GUARDED_BY(mu);
  TVKOptionalString model GUARDED_BY(mu);
  TVKOptionalString resolution GUARDED_BY(mu);
  // cpuUsage(): previous busy and total ticks.
  unsigned long long prev_busy GUARDED_BY(mu) = 0, prev_total GUARDED_BY(mu) = 0;
  // appCpuUsage(): previous per-thread ticks and the time they were read.
  std::map<long, unsigned long long> prev_thread_ticks GUARDED_BY(mu);
  double prev_thread_time GUARDED_BY(mu) = 0;
};

// A function-local static, built on the first call with the language's thread-safe initialisation.
State& TheState() {
  static plat::NoDestructor<State> s;
  return *s;
}

// The device id's keychain write, off the calling thread: the write syncs
// the item to disk, and the host's thread that starts the agent should not
// wait for that. One write runs at a time; a newer id replaces one still
// waiting, so the last id given is the one stored.
struct IdStore {
  plat::Mutex mu;
  std::condition_variable cv;
  std::optional<std::string> pending GUARDED_BY(mu);
  // Stays true from the moment a job is queued until WritePendingIds finds nothing pending. While
  // it is set, StoreDeviceId only replaces pending and queues no second job.
  bool writing GUARDED_BY(mu) = false;  // a write is queued or running
  // The process that queued it: a forked child has no thread running it.
  int64_t writer_process GUARDED_BY(mu) = 0;
};

IdStore& TheIdStore() {
  static plat::NoDestructor<IdStore> s;
  return *s;
}

// Drops the lock around each keychain write, so callers storing or reading ids are not held up.
// Clearing writing and notifying happen under the same lock as the final empty check, so an id
// stored just then is not left unwritten with no job to pick it up.
void WritePendingIds() {
  IdStore& st = TheIdStore();
  plat::MutexLock lock(st.mu);
  while (st.pending) {
    // Taking and resetting pending marks the id as taken. If ids B and then C arrive while A is
    // being written, the next turn writes only C, because B was replaced while waiting.
    const std::string id = std::move(*st.pending);
    st.pending.reset();
    lock.Unlock();
    TVKKeychainHelper::shared().setObject(id, TVKDeviceHelper::kDeviceIdKey);
    lock.Lock();
  }
  st.writing = false;
  st.cv.notify_all();
}

void StoreDeviceId(const std::string& id) {
  // Registers the exit wait once per process, before the first job is queued.
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit(&TVKDeviceHelper::waitUntilStored); });
  IdStore& st = TheIdStore();
  plat::MutexLock lock(st.mu);
  st.pending = id;
  // A job already queued or running will find this newer pending value in its loop, so writes stay
  // one at a time.
  if (st.writing) return;
  st.writing = true;
  // A forked child has a different process id but no copy of the job's thread, so waitUntilStored
  // there returns instead of waiting up to 2 s.
  st.writer_process = plat::ProcessId();
  plat::GlobalQueue(plat::QoS::kUtility)->Async(WritePendingIds);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A device id is sent in every upload's address and every event: printable
// ASCII of a bounded length. A stored value of another form is not ours.
bool IsDeviceIdForm(const std::string& id) {
  // Whether char is signed or not, control bytes, DEL and every byte from 0x80 up fail one of the
  // two tests. So any non-ASCII UTF-8 value is rejected.
  if (id.empty() || id.size() > TVKDeviceHelper::kMaxDeviceIdLength) return false;
  for (char c : id) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

// The lock order is State's mutex, then IdStore's (through StoreDeviceId). WritePendingIds takes
// only IdStore's, so the two never wait on each other in reverse.
std::string TVKDeviceHelper::deviceId() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  if (s.device_id) return *s.device_id;
  std::string stored;
  TVKKeychainHelper::ReadStatus status = TVKKeychainHelper::shared().readObject(kDeviceIdKey, &stored);
  // A kFound value that fails the form test, such as an empty item or one of 200 bytes, falls
  // through and is replaced below.
  if (status == TVKKeychainHelper::ReadStatus::kFound && IsDeviceIdForm(stored)) {
    s.device_id = stored;
    return stored;
  }
  // Without a vendor identifier (Linux has none unless the host sets one)
  // a random one stands in; stored in the keychain it stays stable.
  TVKOptionalString vendor = plat::IdentifierForVendor();
  // The vendor identifier is used as given; the random UUID is upper-cased first. Either one then
  // goes through compactUUID.
  std::string id = TVKUUID::compactUUID(vendor && !vendor->empty() ? *vendor : Upper(TVKUUID::uuid()));
  switch (status) {
    // Nothing is stored here, so the new id lives only in this process's cache.
    case TVKKeychainHelper::ReadStatus::kError:
      // The item may be there and fine; a later run may read it again.
      TVKLogger::error("[DeviceHelper] <deviceId> cannot read the stored device id; this run uses a new one "
                       "and leaves the stored item alone");
      break;
    case TVKKeychainHelper::ReadStatus::kTooLarge:
      TVKLogger::warn("[DeviceHelper] <deviceId> the stored device id is too large; replaced by a new one");
      StoreDeviceId(id);
      break;
    case TVKKeychainHelper::ReadStatus::kFound:
      // An empty stored item is replaced without a log line.
      if (!stored.empty()) {
        TVKLogger::warn("[DeviceHelper] <deviceId> the stored device id (%zu bytes) is not a device id; "
                        "replaced by a new one",
                        stored.size());
      }
      StoreDeviceId(id);
      break;
    case TVKKeychainHelper::ReadStatus::kMissing:
      StoreDeviceId(id);
      break;
  }
  // Cached for every status, including kError, so every later call in this run answers the same
  // id.
  s.device_id = id;
  return id;
}

void TVKDeviceHelper::setDeviceId(const TVKOptionalString& deviceId) {
  // The given id is not put through IsDeviceIdForm; only values read back from the keychain are
  // checked.
  if (!deviceId || deviceId->empty()) return;
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.device_id = deviceId;
  StoreDeviceId(*deviceId);
}

void TVKDeviceHelper::waitUntilStored() {
  IdStore& st = TheIdStore();
  plat::MutexLock lock(st.mu);
  // Also returns when no write was ever queued, because writer_process is then 0.
  if (st.writer_process != plat::ProcessId()) return;
  // The 2 s limit bounds exit even if a keychain write stalls. The predicate runs with mu held
  // again, and AssertHeld states this for the guarded read of writing.
  st.cv.wait_for(lock.native(), std::chrono::seconds(2), [&] {
    st.mu.AssertHeld();
    return !st.writing;
  });
}

std::string TVKDeviceHelper::modelIdentifier() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  if (!s.model) {
    std::optional<plat::KernelIdentity> kernel = plat::GetKernelIdentity();
    // An empty string is cached when uname fails, so the failure is not retried.
    s.model = kernel ? kernel->machine : std::string();
  }
  return *s.model;
}

std::string TVKDeviceHelper::modelName() { return modelNameForCode(modelIdentifier()); }

std::string TVKDeviceHelper::screenResolution() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  // Pixels are points times scale, truncated: 390×844 points at scale 3 give "1170x2532". Being
  // cached, a later screen change is not seen until ResetCachesForTesting.
  if (!s.resolution) {
    plat::ScreenInfo screen = plat::MainScreen();
    char text[64];
    snprintf(text, sizeof text, "%dx%d", static_cast<int>(std::trunc(screen.width_points * screen.scale)),
             static_cast<int>(std::trunc(screen.height_points * screen.scale)));
    s.resolution = text;
  }
  return *s.resolution;
}

// Not cached; the kernel identity is read on each call. The armv7 and armv6 prefix tests come
// before plain "arm", so "armv7l" gives "armv7". An unlisted machine string is returned unchanged,
// for example "riscv64".
std::string TVKDeviceHelper::cpuArch() {
  std::optional<plat::KernelIdentity> kernel = plat::GetKernelIdentity();
  if (!kernel) return std::string();
  const std::string m = kernel->machine;
  if (m == "x86_64") return "x86_64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "x86";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m.rfind("armv7", 0) == 0) return "armv7";
  if (m.rfind("armv6", 0) == 0) return "armv6";
  if (m.rfind("arm", 0) == 0) return "arm";
  return m;
}

float TVKDeviceHelper::appCpuUsage() {
  std::optional<std::vector<long>> tids = plat::ThreadIds();
  if (!tids) return -1;
  const double hz = plat::ClockTicksPerSecond();
  const double now = plat::UptimeSeconds();
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  std::map<long, unsigned long long> current;
  double usage = 0;
  for (long tid : *tids) {
    std::optional<plat::ThreadCpuTicks> cpu = plat::ThreadCpuTime(tid);
    if (!cpu) continue;  // the thread ended meanwhile
    const unsigned long long ticks = cpu->used, start = cpu->start;
    current[tid] = ticks;
    auto prev = s.prev_thread_ticks.find(tid);
    double since, used;
    if (prev != s.prev_thread_ticks.end() && now > s.prev_thread_time) {
      since = now - s.prev_thread_time;
      used = static_cast<double>(ticks - prev->second) / hz;
    } else {
      since = now - static_cast<double>(start) / hz;
      used = static_cast<double>(ticks) / hz;
    }
    if (since > 0) usage += used / since * 100.0;
  }
  // Replacing the map drops ended threads, and also any thread that could not be read this time,
  // which then restarts from its own start.
  s.prev_thread_ticks = std::move(current);
  s.prev_thread_time = now;
  return static_cast<float>(usage);
}

// The first call has baselines of 0, so it gives the share since the counters began. Example: busy
// 300→330 and total 1000→1100 give 30 / 100 = 30 %. A failed read answers 0 and leaves the
// baselines as they were.
float TVKDeviceHelper::cpuUsage() {
  std::optional<plat::SystemCpuTicks> cpu = plat::SystemCpuTime();
  if (!cpu) return 0;
  const unsigned long long user = cpu->user, nice = cpu->nice, system = cpu->system, idle = cpu->idle;
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  const unsigned long long busy = user + system + nice;
  const unsigned long long total = busy + idle;
  const unsigned long long d_busy = busy - s.prev_busy;
  const unsigned long long d_total = total - s.prev_total;
  s.prev_busy = busy;
  s.prev_total = total;
  // Two calls within one tick give d_total 0 and answer 0 instead of dividing by zero; the
  // baselines are already updated.
  if (d_total == 0) return 0;
  return static_cast<float>(static_cast<double>(d_busy) * 100.0 / static_cast<double>(d_total));
}

int TVKDeviceHelper::cpuCount() {
  // Read once per process and cached.
  static const int count = static_cast<int>(plat::ProcessorCount());
  return count;
}

long long TVKDeviceHelper::getSysInfo(unsigned name) {
  // Only the four numbers listed answer a value other than 0; 5 and 24 give the same answer.
  switch (name) {
    case 3:
      return cpuCount();
    case 5:
    case 24:
      return plat::PhysicalMemoryBytes();
    case 7:
      return plat::PageSize();
    default:
      return 0;
  }
}

void TVKDeviceHelper::ResetCachesForTesting() {
  // Waiting first means a deviceId() after the reset reads the keychain only once the earlier id
  // is written there. The model code and the CPU baselines are kept.
  waitUntilStored();
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.device_id.reset();
  s.resolution.reset();
}
