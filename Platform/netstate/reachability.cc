/*
 * Answers whether a usable network interface exists and watches for changes. GetFlags returns a
 * process-wide override when one is set, and otherwise scans the interface list. Monitor::Start
 * opens a netlink route socket and an eventfd, registers its Impl in the registry and starts a
 * thread running Impl::Run. Run waits on both descriptors and drains them. It then re-reads the
 * flags and posts the callback to the queue only when they differ from the last flags seen.
 * SetFlagsOverride writes the eventfd of each registered monitor so an override reaches them. Stop
 * unregisters the monitor, clears running and alive, wakes the thread, joins it and closes the
 * descriptors.
 */
#include "Platform/netstate/reachability.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/deferred_thread.h"
#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat::reachability {

// Owned by Monitor::impl_. The watch thread holds only a raw pointer, so Stop joins the thread
// before it releases the Impl.
struct Monitor::Impl {
  plat::Mutex mu;
  std::shared_ptr<DispatchQueue> queue GUARDED_BY(mu);
  Callback callback GUARDED_BY(mu);
  // Run checks this after every wake-up, so clearing it and then writing wake_fd ends the loop.
  std::atomic<bool> running{false};
  // Shared with queued deliveries, which may run after the monitor is gone.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  DeferredThread thread;  // made by the thread starter; the socket below listens from Start() on
  int netlink_fd = -1;
  int wake_fd = -1;
  // Holds the flags last delivered, or the starting point. A nullopt reading never replaces it, so
  // a failed read delivers nothing.
  std::optional<uint32_t> last;  // only the watch thread touches it (once started)
  bool read_first = false;       // read the flags before the first wait

  void Deliver(uint32_t flags);
  void Run();
};

namespace {

// Monitors are inserted in Start before their thread exists and erased in Stop before their
// descriptors close. Both steps happen under mu, and SetFlagsOverride writes wake_fd under the
// same lock, so it never writes to a closed descriptor.
struct Registry {
  plat::Mutex mu;
  std::optional<uint32_t> override_flags GUARDED_BY(mu);
  std::set<Monitor::Impl*> monitors GUARDED_BY(mu);
};

Registry& TheRegistry() {
  static plat::NoDestructor<Registry> r;
  return *r;
}

bool IsWwanInterface(const std::string& name) {
  for (const char* prefix : {"wwan", "rmnet", "ppp"}) {
    // rfind at position 0 is a prefix test; for example "rmnet_data0" matches. A missing uevent
    // file yields false.
    if (name.rfind(prefix, 0) == 0) return true;
  }
  std::ifstream uevent("/sys/class/net/" + name + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line == "DEVTYPE=wwan") return true;
  }
  return false;
}

// Counts only IPv4 and IPv6 addresses on interfaces that are up, running and not loopback. For
// example, eth0 plus wwan0 gives kReachable, wwan0 alone gives kReachable|kIsWWAN, and nothing
// usable gives 0. A getifaddrs failure gives nullopt.
std::optional<uint32_t> ReadInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  bool other = false, wwan = false;
  // An interface is listed once per address: its kind is looked up once.
  std::vector<std::pair<std::string, bool>> kinds;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name) continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    const unsigned flags = a->ifa_flags;
    if ((flags & IFF_LOOPBACK) || !(flags & IFF_UP) || !(flags & IFF_RUNNING)) continue;
    auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == a->ifa_name; });
    // Caches the kind per interface name so the sysfs file is read once, not once per address.
    if (kind == kinds.end()) kind = kinds.insert(kinds.end(), {a->ifa_name, IsWwanInterface(a->ifa_name)});
    if (kind->second) {
      wwan = true;
    } else {
      other = true;
      break;  // reachable, not only by wireless WAN: the answer is known
    }
  }
  freeifaddrs(list);
  if (other) return kReachable;
  if (wwan) return kReachable | kIsWWAN;
  return 0u;
}

}  // namespace

std::optional<uint32_t> GetFlags() {
  {
    plat::MutexLock lock(TheRegistry().mu);
    // The override is read under the lock; the interface scan runs after the lock is released.
    if (TheRegistry().override_flags) return TheRegistry().override_flags;
  }
  return ReadInterfaces();
}

void SetFlagsOverride(std::optional<uint32_t> flags) {
  std::vector<Monitor::Impl*> monitors;
  {
    plat::MutexLock lock(TheRegistry().mu);
    TheRegistry().override_flags = flags;
    monitors.assign(TheRegistry().monitors.begin(), TheRegistry().monitors.end());
    // Wake each watch thread; it re-reads the flags and delivers a change.
    for (auto* m : monitors) {
      uint64_t one = 1;
      // An eventfd write adds to its counter, so several writes made before the thread reads
      // collapse into one wake-up.
      ssize_t n = write(m->wake_fd, &one, sizeof one);
      (void)n;
    }
  }
}

// Copies the queue and callback under mu because Stop clears them. The closure checks alive when
// it runs, so a delivery still queued when Stop clears alive does nothing.
void Monitor::Impl::Deliver(uint32_t flags) {
  std::shared_ptr<DispatchQueue> q;
  Callback cb;
  {
    plat::MutexLock lock(mu);
    q = queue;
    cb = callback;
  }
  if (!q || !cb) return;
  q->Async([cb, flags, alive = alive] {
    if (alive->load()) cb(flags);
  });
}

void Monitor::Impl::Run() {
  char buf[8192];
  // The netlink socket is bound already: a change after this read wakes
  // the loop below.
  if (read_first) {
    std::optional<uint32_t> flags = GetFlags();
    if (flags && flags != last) {
      last = flags;
      Deliver(*flags);
    }
  }
  while (running.load()) {
    pollfd fds[2] = {{netlink_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Waits without a timeout: only netlink traffic or the eventfd ends the wait.
    int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR ends the thread, and no further changes are delivered.
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t value;
      // Reading resets the counter to zero so the next poll blocks again.
      ssize_t n = read(wake_fd, &value, sizeof value);
      (void)n;
    }
    if (fds[0].revents & POLLIN) {
      // Message contents are discarded; the flags are re-read from the interface list instead.
      while (recv(netlink_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    }
    // Stop clears running before it writes the eventfd, so this check prevents a delivery after
    // Stop.
    if (!running.load()) break;
    std::optional<uint32_t> flags = GetFlags();
    if (flags && flags != last) {
      last = flags;
      Deliver(*flags);
    }
  }
}

Monitor::Monitor() = default;

Monitor::~Monitor() { Stop(); }

bool Monitor::Start(std::shared_ptr<DispatchQueue> queue, Callback callback, std::optional<uint32_t> known) {
  // Calling Start again replaces any earlier watch.
  Stop();
  auto impl = std::make_shared<Impl>();
  impl->netlink_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (impl->netlink_fd < 0) return false;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // Subscribes to link changes and to IPv4 and IPv6 address changes.
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(impl->netlink_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(impl->netlink_fd);
    return false;
  }
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    close(impl->netlink_fd);
    return false;
  }
  {
    plat::MutexLock lock(impl->mu);  // not shared yet; taken for the analysis
    impl->queue = std::move(queue);
    impl->callback = std::move(callback);
  }
  impl->read_first = known.has_value();
  // Example: with known = kReachable, a first reading of 0 on the thread delivers 0. Without
  // known, the flags are read here and only later changes are delivered.
  impl->last = known ? known : GetFlags();
  impl->running.store(true);
  {
    plat::MutexLock lock(TheRegistry().mu);
    // Registered before the thread starts, so an override set after Start returns reaches this
    // monitor.
    TheRegistry().monitors.insert(impl.get());
  }
  Impl* raw = impl.get();
  impl->thread = DeferredThread([raw] { raw->Run(); });
  impl_ = std::move(impl);
  return true;
}

void Monitor::Stop() {
  if (!impl_) return;
  {
    plat::MutexLock lock(TheRegistry().mu);
    // Unregistered first, so SetFlagsOverride stops writing to this eventfd before it closes.
    TheRegistry().monitors.erase(impl_.get());
  }
  impl_->running.store(false);
  impl_->alive->store(false);
  uint64_t one = 1;
  ssize_t n = write(impl_->wake_fd, &one, sizeof one);
  (void)n;
  // Joined before the descriptors close, so the thread never polls a closed descriptor.
  if (impl_->thread.joinable()) impl_->thread.join();
  close(impl_->netlink_fd);
  close(impl_->wake_fd);
  {
    plat::MutexLock lock(impl_->mu);
    impl_->callback = nullptr;
    impl_->queue = nullptr;
  }
  impl_.reset();
}

}  // namespace tarvo::plat::reachability
