/*
 * Runs a remote configuration client behind a C interface. Setters fill an options object under
 * one process-wide recursive lock, vyn_config_init checks and installs it, and vyn_config_start
 * launches a pull thread that sleeps until vyn_config_request_now sets its trigger. Each pull
 * sends a packed request through the host's HTTP function and drops entries that are not JSON
 * objects. It then merges the answer into a copy of the current set, writes the cache, swaps the
 * copy in and passes a package to the changed callback. Stop ends the thread by bumping a
 * generation counter.
 */
#include "core/config/vyn_config.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/deferred_thread.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/value.h"
#include "Platform/system/file.h"
#include "core/config/vyn_config_builder.h"
#include "core/native/vyn_logger.h"
#include "core/native/vyn_path.h"
#include "core/native/vyn_sync.h"
#include "core/config/vyn_config_model.h"
#include "core/config/vyn_config_persistent.h"
#include "core/utils/NSData+TVK.h"
#include "core/utils/TVKTypes.h"

namespace {

// Process-wide state; the mutex is never destroyed, so no static destructor
// can run while a thread still uses it.
plat::RecursiveMutex& OptionsLock() {
  // The lock is recursive, so a thread that already holds it can take it again. NoDestructor keeps
  // it usable during process exit.
  static plat::NoDestructor<plat::RecursiveMutex> lock;
  return *lock;
}

}  // namespace

// Each options object has one manager, made with it and freed with it unless vyn_config_init has
// installed the options.
struct vyn_config_options_s {
  explicit vyn_config_options_s(vyn_config_manager* m) : manager(m) {}

  // Only vyn_config_init reads these. It installs this logger, or the default one, as the global
  // logger, so setting it after init does nothing.
  vyn_config_logger_function logger GUARDED_BY(OptionsLock()) = nullptr;
  void* logger_user GUARDED_BY(OptionsLock()) = nullptr;
  std::string storage_path GUARDED_BY(OptionsLock());
  // Tells "never set" apart from "set to an empty path". Init creates a default folder only in the
  // first case and runs without a cache file in the second.
  bool has_storage_path GUARDED_BY(OptionsLock()) = false;
  std::string cache_path GUARDED_BY(OptionsLock());
  std::string endpoint GUARDED_BY(OptionsLock());
  std::string workspace GUARDED_BY(OptionsLock());
  std::string service GUARDED_BY(OptionsLock());
  // Sent in every request; init rejects an empty value with code 5.
  std::string agent_type GUARDED_BY(OptionsLock()) = "rum";
  std::vector<std::string> config_types GUARDED_BY(OptionsLock());
  // With nullopt, pulls send VYN_CONFIG_DEFAULT_INSTANCE_ID.
  TVKOptionalString instance_id GUARDED_BY(OptionsLock());
  vyn_config_http_function http_function GUARDED_BY(OptionsLock()) = nullptr;
  vyn_config_manager* manager GUARDED_BY(OptionsLock()) = nullptr;
  // Copied at the start of each pull, so a new callback takes effect from the next pull.
  vyn_config_changed_function changed GUARDED_BY(OptionsLock()) = nullptr;
  void* user GUARDED_BY(OptionsLock()) = nullptr;
  // From vyn_config_start until vyn_config_stop; read by the pull thread.
  std::atomic<bool> running{false};
};

struct vyn_config_manager {
  vyn_config_options_s* options = nullptr;  // constant after init

  // The condition waits on trigger and generation. Lives as long as the
  // manager, which outlives its thread (joined before free).
  plat::Mutex mu;
  // Waited on through mu's native lock; update_now and every generation bump notify it.
  std::condition_variable cv;
  // update_now sets this and the thread clears it before it pulls. Several requests made during
  // one pull therefore lead to just one more pull.
  bool trigger GUARDED_BY(mu) = false;
  // Bumped by every start and stop: a thread whose generation is no longer
  // current ends even if a later start set running again.
  uint64_t generation GUARDED_BY(mu) = 0;

  // vyn_config_stop moves this handle out, a later start detaches it and manager_free joins it;
  // each of them holds the options lock.
  plat::DeferredThread thread GUARDED_BY(OptionsLock());

  // The pull thread builds the next set on a copy and swaps it in; readers
  // copy under this lock.
  plat::Mutex set_mu;
  // Null until the cache file is read or a pull succeeds. The manager owns it and
  // vyn_config_manager_free frees it.
  vyn_config_base* current GUARDED_BY(set_mu) = nullptr;
};

namespace {

// Takes the options lock unless this thread runs a signal handler (the
// guard then answers false and locking is skipped, as everywhere in the
// client). Nothing in the agent enters a signal handler, so in practice the
// lock is always taken, and the analysis is told so: the guard's own bodies
// are not analysed (it cannot follow a conditional lock).
class SCOPED_CAPABILITY OptionsGuard {
 public:
  // locked_ records whether this guard took the lock, so the release undoes exactly what the
  // constructor did.
  OptionsGuard() ACQUIRE(OptionsLock()) NO_THREAD_SAFETY_ANALYSIS
      : locked_(vyn_sync__block_for_signal_handler()) {
    if (locked_) OptionsLock().Lock();
  }
  ~OptionsGuard() RELEASE() { unlock(); }
  OptionsGuard(const OptionsGuard&) = delete;
  OptionsGuard& operator=(const OptionsGuard&) = delete;
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (locked_) OptionsLock().Unlock();
    // Clearing locked_ makes the destructor do nothing after an explicit unlock(); vyn_config_stop
    // relies on that.
    locked_ = false;
  }

 private:
  bool locked_;
};

// Set by a successful vyn_config_init. vyn_config_options_free then refuses to free these options,
// and only vyn_config_TestOnlyReset clears the pointer.
vyn_config_options_s* g_options GUARDED_BY(OptionsLock()) = nullptr;
bool g_initialized GUARDED_BY(OptionsLock()) = false;
// Each request takes the next number. The first is 1, because fetch_add returns the value before
// the increment.
std::atomic<uint64_t> g_seq_number{0};

// A snapshot of the options a pull needs, taken under the options lock.
struct PullSettings {
  // These are copies, so the HTTP call and the callback run without the options lock and see one
  // consistent set of settings even if a setter runs meanwhile.
  std::string endpoint, workspace, service, agent_type, instance_id, cache_path;
  std::vector<std::string> types;
  vyn_config_http_function http = nullptr;
  vyn_config_changed_function changed = nullptr;
  void* user = nullptr;
};

// Writes through a pointer to member and stores a null text as "". For example, setting the
// service to NULL makes init fail with 4.
void SetText(vyn_config_options_s* options, std::string vyn_config_options_s::*field, const char* text) {
  if (options == nullptr) return;
  OptionsGuard lock;
  options->*field = text != nullptr ? text : "";
}

// Creates every folder along `path` (mode 0700); 0 when it is a folder
// afterwards.
int CreateDirAll(const std::string& path) {
  // Returns 1 when the path cannot be built; otherwise it returns vyn_path__create_dir_all's
  // result.
  vyn_path* p = vyn_path__from_str(path.c_str());
  if (p == nullptr) return 1;
  int result = vyn_path__create_dir_all(p);
  vyn_path__free(p);
  return result;
}

void DefaultLogger(int32_t level, const char* format, va_list args, void* user) {
  vyn_logger__defaultlogger(level, format, args, user);
}

char* CopyText(const char* text) { return text == nullptr ? nullptr : strdup(text); }

// A package of copies of `set` (NULL when memory fails).
vyn_config_package_s* MakePackage(const vyn_config_base* set) {
  // calloc leaves every pointer null and count at 0, so vyn_config_package_free can release a
  // half-built package at any step.
  auto* package = static_cast<vyn_config_package_s*>(calloc(1, sizeof(vyn_config_package_s)));
  if (package == nullptr) return nullptr;
  if (set->opaque != nullptr) package->opaque = CopyText(set->opaque->text);
  if (set->count > 0) {
    package->configs = static_cast<vyn_config_s*>(calloc(static_cast<size_t>(set->count), sizeof(vyn_config_s)));
    if (package->configs == nullptr) {
      vyn_config_package_free(package);
      return nullptr;
    }
    // count grows with each filled entry, so it matches the number of entries the package owns at
    // every step.
    for (int32_t i = 0; i < set->count; ++i) {
      package->configs[i].type = CopyText(set->configs[i]->type);
      package->configs[i].version = set->configs[i]->version;
      package->configs[i].content = CopyText(set->configs[i]->content);
      package->count = i + 1;
    }
  }
  return package;
}

// The manager's current set, read from the cache file when there is none.
vyn_config_base* CurrentSetLocked(vyn_config_manager* manager, const std::string& cache_path)
    REQUIRES(manager->set_mu) {
  // A loaded or pulled set is kept. The cache file is read only while the manager has no set, so a
  // failed read is tried again on the next call.
  if (manager->current != nullptr) return manager->current;
  if (cache_path.empty()) return nullptr;  // running without a cache file
  vyn_config_base* set = vyn_config_base_new();
  if (set == nullptr) return nullptr;
  // A missing file is logged at info and an existing but unreadable one at warning. In both cases
  // the partly filled set is freed and nullptr is returned.
  if (!vyn_config_persistent_read(cache_path.c_str(), set)) {
    // No file yet is a first run, not a fault.
    const int32_t level = plat::file::Exists(cache_path) ? VYN_LOG_WARN : VYN_LOG_INFO;
    VYN_LOG(level, "[get_config] Failed to read config from persistent storage: %s", cache_path.c_str());
    vyn_config_base_free(set);
    return nullptr;
  }
  VYN_LOG(VYN_LOG_INFO, "[get_config] Successfully loaded config from persistent storage with %d configs",
                  static_cast<int>(set->count));
  // The manager takes ownership, and later gets and pulls start from this set.
  manager->current = set;
  return set;
}

// Both must hold. Stop clears running, and the generation check ends a thread left from an earlier
// start even after running becomes true again.
bool Running(vyn_config_manager* manager, uint64_t generation) REQUIRES(manager->mu) {
  return manager->options->running.load() && manager->generation == generation;
}

// The first pull happens only after a trigger, so start alone does not send a request.
void PullThread(vyn_config_manager* manager, uint64_t generation) {
  VYN_LOG(VYN_LOG_INFO, "[config_pull_thread] Config manager update thread started");
  if (manager->options == nullptr) {
    VYN_LOG(VYN_LOG_ERROR, "[config_pull_thread] Options is null, exiting thread");
    return;
  }
  for (;;) {
    plat::MutexLock lock(manager->mu);
    // Looping on the condition covers spurious wake-ups. A trigger set before the thread first
    // waits is seen at once.
    while (Running(manager, generation) && !manager->trigger) {
      VYN_LOG(VYN_LOG_DEBUG, "[config_pull_thread] Waiting for trigger signal");
      manager->cv.wait(lock.native());
      VYN_LOG(VYN_LOG_DEBUG, "[config_pull_thread] wake up");
    }
    // Stopping wins over a pending trigger, which is then dropped.
    if (!Running(manager, generation)) break;
    manager->trigger = false;
    // The pull runs without mu, so update_now and stop are not held up by a slow HTTP call.
    lock.Unlock();
    VYN_LOG(VYN_LOG_DEBUG, "[config_pull_thread] Pulling config from server");
    vyn_config_manager_pull_config(manager);
    VYN_LOG(VYN_LOG_DEBUG, "[config_pull_thread] Waiting for next pull cycle");
  }
  VYN_LOG(VYN_LOG_INFO, "[config_pull_thread] Running flag is false, exiting thread");
  VYN_LOG(VYN_LOG_INFO, "[config_pull_thread] Cleaning up thread resources");
  VYN_LOG(VYN_LOG_INFO, "[config_pull_thread] Config manager update thread exited");
}

// A configuration document: UTF-8 text holding a JSON object within the
// nesting guard.
bool IsConfigDocument(const char* content) {
  if (content == nullptr) return false;
  std::string_view text(content);
  // Both checks run before parsing, so invalid UTF-8 or nesting that is too deep never reaches the
  // parser.
  if (!NSDataTVK::tvk_isValidUTF8(text) || NSDataTVK::tvk_jsonNestingExceeds(text)) return false;
  std::optional<plat::Value> parsed = plat::Value::ParseJson(text);
  return parsed && parsed->is_object();
}

// Takes out of an answer's set, keeping the order of the rest, every entry
// whose content is not a configuration document (removals, version -1,
// carry no document and stay), so a broken entry is neither merged nor
// cached and the entry in use is kept.
void DropEntriesThatAreNotDocuments(vyn_config_base* set) {
  // Compacts the array in place. For example, [A v3 object, B v4 "[1]", C -1] frees B and leaves
  // [A, C] with count 2.
  int32_t kept = 0;
  for (int32_t i = 0; i < set->count; ++i) {
    vyn_config_info* entry = set->configs[i];
    if (entry->version != -1 && !IsConfigDocument(entry->content)) {
      VYN_LOG(VYN_LOG_WARN, "[pull_config] Rejected config %s version %ld: its content is not a JSON object",
              entry->type, static_cast<long>(entry->version));
      vyn_config_info_free(entry);
      continue;
    }
    set->configs[kept++] = entry;
  }
  // Clears the slots past the kept entries so that no freed pointer stays in the array.
  for (int32_t i = kept; i < set->count; ++i) set->configs[i] = nullptr;
  set->count = kept;
}

}  // namespace

extern "C" {

// The manager's helpers run under the options lock (the header is C and
// cannot say so).
void vyn_config_manager_free(vyn_config_manager* manager) REQUIRES(OptionsLock());
void vyn_config_manager_init(vyn_config_manager* manager, vyn_config_options_s* options) REQUIRES(OptionsLock());
void vyn_config_manager_start(vyn_config_manager* manager) REQUIRES(OptionsLock());

// ---- options ----------------------------------------------------------------

vyn_config_options_s* vyn_config_options_new(void) {
  // The manager is made first, so an options object never exists without one.
  vyn_config_manager* manager = vyn_config_manager_new();
  if (manager == nullptr) return nullptr;
  auto* options = new (std::nothrow) vyn_config_options_s(manager);
  if (options == nullptr) delete manager;  // new: no thread, no set
  return options;
}

void vyn_config_options_free(vyn_config_options_s* options) {
  if (options == nullptr) return;
  OptionsGuard lock;
  // Installed options live for the process; freeing them would leave g_options pointing at freed
  // memory.
  if (options == g_options) return;  // installed: lives for the process
  vyn_config_manager_free(options->manager);
  delete options;
}

void vyn_config_options_set_endpoint(vyn_config_options_s* options, const char* endpoint) {
  if (options == nullptr) return;
  std::string text = endpoint != nullptr ? endpoint : "";
  if (!text.empty() && text.rfind("https://", 0) != 0 && text.rfind("http://", 0) != 0) text = "https://" + text;
  OptionsGuard lock;
  options->endpoint = std::move(text);
}

void vyn_config_options_set_workspace(vyn_config_options_s* options, const char* workspace) {
  SetText(options, &vyn_config_options_s::workspace, workspace);
}

void vyn_config_options_set_service(vyn_config_options_s* options, const char* service) {
  SetText(options, &vyn_config_options_s::service, service);
}

void vyn_config_options_set_agent_type(vyn_config_options_s* options, const char* agent_type) {
  SetText(options, &vyn_config_options_s::agent_type, agent_type);
}

void vyn_config_options_set_instance_id(vyn_config_options_s* options, const char* instance_id) {
  if (options == nullptr) return;
  OptionsGuard lock;
  // NULL goes back to the default instance id used by pulls.
  if (instance_id != nullptr) options->instance_id = instance_id;
  else options->instance_id.reset();
}

void vyn_config_options_set_storage_path(vyn_config_options_s* options, const char* path) {
  // NULL keeps the earlier choice. An empty string counts as a choice and means no cache file.
  if (options == nullptr || path == nullptr) return;
  OptionsGuard lock;
  options->storage_path = path;
  options->has_storage_path = true;
}

void vyn_config_options_set_cache_path(vyn_config_options_s* options, const char* path) {
  // vyn_config_init replaces cache_path with storage_path + "/config.dat", or with "" when
  // storage_path is empty, so a value set here does not survive init.
  if (path == nullptr) return;
  SetText(options, &vyn_config_options_s::cache_path, path);
}

void vyn_config_options_set_config_type(vyn_config_options_s* options, const char* const* types, int count) {
  if (options == nullptr) return;
  std::vector<std::string> copies;
  // NULL entries are skipped, and a NULL array or a count of 0 or less gives no types. The list is
  // built before the lock is taken.
  for (int i = 0; types != nullptr && i < count; ++i) {
    if (types[i] != nullptr) copies.emplace_back(types[i]);
  }
  OptionsGuard lock;
  options->config_types = std::move(copies);
}

void vyn_config_options_set_http_function(vyn_config_options_s* options, vyn_config_http_function function) {
  if (options == nullptr) return;
  OptionsGuard lock;
  options->http_function = function;
}

void vyn_config_options_set_user_params(vyn_config_options_s* options, void* user) {
  if (options == nullptr) return;
  OptionsGuard lock;
  options->user = user;
}

void vyn_config_options_set_logger(vyn_config_options_s* options, vyn_config_logger_function logger, void* user) {
  if (options == nullptr) return;
  OptionsGuard lock;
  options->logger = logger;
  options->logger_user = user;
}

void vyn_config_register_config_changed(vyn_config_options_s* options, vyn_config_changed_function callback) {
  // A NULL callback is refused rather than stored; use vyn_config_unregister_config_changed to
  // clear it.
  if (options == nullptr || callback == nullptr) {
    VYN_LOG(VYN_LOG_WARN, "[register_config_changed] Configuration changed function is NULL or options is NULL");
    return;
  }
  OptionsGuard lock;
  options->changed = callback;
}

void vyn_config_unregister_config_changed(vyn_config_options_s* options) {
  if (options == nullptr) {
    VYN_LOG(VYN_LOG_WARN, "[unregister_config_changed] options is NULL");
    return;
  }
  OptionsGuard lock;
  options->changed = nullptr;
}

// ---- lifecycle --------------------------------------------------------------

int vyn_config_init(vyn_config_options_s* options) {
  // Returns 0 on success and 1 for NULL options. It returns -1 when already initialized, 2 to 5
  // for an empty endpoint, workspace, service or agent type, and 6 when the default storage folder
  // cannot be created.
  VYN_LOG(VYN_LOG_INFO, "[config_init] Starting config initialization");
  if (options == nullptr) {
    VYN_LOG(VYN_LOG_ERROR, "[config_init] Options parameter is NULL");
    return 1;
  }
  OptionsGuard lock;
  if (g_initialized) {
    VYN_LOG(VYN_LOG_INFO, "[config_init] Config has already been initialized");
    return -1;
  }
  // The logger is installed before the checks so that their errors reach it. It stays installed
  // even when init then fails.
  vyn_logger__set_global(options->logger != nullptr ? options->logger : &DefaultLogger, options->logger_user);
  if (options->endpoint.empty()) {
    VYN_LOG(VYN_LOG_ERROR, "[config_init] Endpoint should not be null or empty");
    return 2;
  }
  if (options->workspace.empty()) {
    VYN_LOG(VYN_LOG_ERROR, "[config_init] Workspace should not be null or empty");
    return 3;
  }
  if (options->service.empty()) {
    VYN_LOG(VYN_LOG_ERROR, "[config_init] Service should not be null or empty");
    return 4;
  }
  if (options->agent_type.empty()) {
    VYN_LOG(VYN_LOG_ERROR, "[config_init] Agent type should not be null or empty");
    return 5;
  }
  if (options->has_storage_path && options->storage_path.empty()) {
    // Never a cache file relative to the working folder or at "/config.dat".
    VYN_LOG(VYN_LOG_INFO, "[config_init] Empty storage path: running without a cache file");
  } else if (options->has_storage_path) {
    VYN_LOG(VYN_LOG_INFO, "[config_init] Provided storage path: %s", options->storage_path.c_str());
  } else {
    VYN_LOG(VYN_LOG_INFO, "[config_init] Storage path is NULL, creating default storage path");
    // This path is relative to the working folder. For example, workspace "w" and service "s" give
    // "w/s/storage" and a cache file "w/s/storage/config.dat".
    std::string path = options->workspace + "/" + options->service + "/" + "storage";
    if (CreateDirAll(path) != 0) {
      VYN_LOG(VYN_LOG_ERROR, "[config_init] Failed to create default storage directory");
      return 6;
    }
    VYN_LOG(VYN_LOG_INFO, "[config_init] Successfully created default storage directory");
    options->storage_path = path;
    options->has_storage_path = true;
    VYN_LOG(VYN_LOG_INFO, "[config_init] Storage path: %s", path.c_str());
  }
  options->cache_path = options->storage_path.empty() ? std::string() : options->storage_path + "/config.dat";
  // The manager gets its options before g_options is set, and start needs g_options, so a running
  // thread always has options.
  vyn_config_manager_init(options->manager, options);
  g_options = options;
  g_initialized = true;
  VYN_LOG(VYN_LOG_INFO, "[config_init] Config initialization completed successfully");
  return 0;
}

void vyn_config_start(void) {
  VYN_LOG(VYN_LOG_INFO, "[config_start] Starting config service");
  OptionsGuard lock;
  if (g_options == nullptr) {
    VYN_LOG(VYN_LOG_ERROR, "[config_start] Options is NULL, cannot start config service");
    return;
  }
  if (g_options->running.load()) {
    VYN_LOG(VYN_LOG_ERROR, "[config_start] Config manager is started");
    return;
  }
  // running is set before the thread exists, so the thread's first Running check passes.
  g_options->running.store(true);
  vyn_config_manager_start(g_options->manager);
  VYN_LOG(VYN_LOG_INFO, "[config_start] Config service started successfully");
}

void vyn_config_stop(void) {
  VYN_LOG(VYN_LOG_INFO, "[config_stop] Stopping config service");
  OptionsGuard lock;
  if (g_options == nullptr) {
    VYN_LOG(VYN_LOG_ERROR, "[config_stop] Options is NULL, cannot stop config service");
    return;
  }
  // running is cleared even when there is no thread, so later request_now calls are ignored until
  // the next start.
  g_options->running.store(false);
  vyn_config_manager* manager = g_options->manager;
  if (!manager->thread.joinable()) {
    VYN_LOG(VYN_LOG_DEBUG, "[config_manager_stop] Config manager is stopped");
    VYN_LOG(VYN_LOG_INFO, "[config_stop] Config service stopped successfully");
    return;
  }
  VYN_LOG(VYN_LOG_INFO, "[config_manager_stop] Stopping config manager");
  {
    plat::MutexLock mu(manager->mu);
    // The new generation ends this thread even if a start sets running again before the thread
    // wakes.
    ++manager->generation;
    manager->cv.notify_all();
  }
  // Moving the handle out under the options lock leaves manager->thread empty for a concurrent
  // start.
  plat::DeferredThread thread = std::move(manager->thread);
  // The join happens without the options lock: the pull thread's callback
  // may itself ask for a pull or read the set, which takes that lock.
  lock.unlock();
  // A stop made on the pull thread itself, such as from the changed callback, cannot join that
  // thread and detaches it instead.
  if (thread.IsCurrent()) {
    thread.detach();  // stop from the changed callback: the loop ends after it
  } else {
    thread.join();
  }
  VYN_LOG(VYN_LOG_INFO, "[config_manager_stop] Config manager stopped");
  VYN_LOG(VYN_LOG_INFO, "[config_stop] Config service stopped successfully");
}

void vyn_config_request_now(void) {
  VYN_LOG(VYN_LOG_INFO, "[config_request] Starting config request");
  OptionsGuard lock;
  if (g_options == nullptr) {
    VYN_LOG(VYN_LOG_ERROR, "[config_request] Options is NULL, cannot start config request");
    return;
  }
  if (!g_options->running.load()) {
    VYN_LOG(VYN_LOG_DEBUG, "[config_request] Config manager is not running");
    return;
  }
  vyn_config_manager_update_now(g_options->manager);
  VYN_LOG(VYN_LOG_INFO, "[config_request] Config manager update successfully");
}

// Returns the number of entries copied into *package, which the caller frees with
// vyn_config_package_free. It returns 0 with *package NULL when not initialized, when there is no
// set or an empty set, and when memory fails.
int vyn_config_get(const char* const* types, vyn_config_package_s** package, int count) {
  (void)types;
  (void)count;
  if (package == nullptr) return 0;
  *package = nullptr;
  OptionsGuard lock;
  int answer = 0;
  if (g_options != nullptr) {
    vyn_config_manager* manager = g_options->manager;
    // Taken inside the options lock. The shown code takes these locks in the order options first,
    // then set_mu.
    plat::MutexLock set_lock(manager->set_mu);
    // May load the cache file here, so a get made before any pull can answer from the cached set.
    vyn_config_base* set = CurrentSetLocked(manager, g_options->cache_path);
    if (set != nullptr && set->count > 0) {
      *package = MakePackage(set);
      if (*package != nullptr) answer = (*package)->count;
    }
  }
  VYN_LOG(VYN_LOG_DEBUG, "[config_get] Config get operation completed");
  return answer;
}

void vyn_config_free(vyn_config_s* configs, int count) {
  if (configs == nullptr) return;
  // Only type and content are owned per entry; count must be the number of filled entries.
  for (int i = 0; i < count; ++i) {
    free(configs[i].type);
    free(configs[i].content);
  }
  free(configs);
}

void vyn_config_package_free(vyn_config_package_s* package) {
  if (package == nullptr) return;
  vyn_config_free(package->configs, package->count);
  free(package->opaque);
  free(package);
}

vyn_config_http_response* vyn_config_http_response_new(void) {
  // Status stays 0 and body stays null until the HTTP function fills them, so an untouched
  // response fails the 2xx check.
  return static_cast<vyn_config_http_response*>(calloc(1, sizeof(vyn_config_http_response)));
}

void vyn_config_http_response_free(vyn_config_http_response* response) {
  if (response == nullptr) return;
  free(response->error_message);
  free(response->body);
  free(response);
}

// ---- manager ----------------------------------------------------------------

vyn_config_manager* vyn_config_manager_new(void) { return new (std::nothrow) vyn_config_manager; }

void vyn_config_manager_free(vyn_config_manager* manager) {
  if (manager == nullptr) return;
  // Same handshake as vyn_config_stop: bump the generation and wake the thread, then join it, or
  // detach it when called on that thread.
  if (manager->thread.joinable()) {
    {
      plat::MutexLock mu(manager->mu);
      ++manager->generation;
      manager->cv.notify_all();
    }
    if (manager->thread.IsCurrent()) manager->thread.detach();
    else manager->thread.join();
  }
  {
    plat::MutexLock set_lock(manager->set_mu);
    vyn_config_base_free(manager->current);
  }
  delete manager;
}

void vyn_config_manager_init(vyn_config_manager* manager, vyn_config_options_s* options) {
  if (manager == nullptr) return;
  plat::MutexLock mu(manager->mu);
  manager->options = options;
  // A trigger left from before init is dropped.
  manager->trigger = false;
}

// Caller holds the options lock.
void vyn_config_manager_start(vyn_config_manager* manager) {
  if (manager == nullptr) return;
  VYN_LOG(VYN_LOG_INFO, "[config_manager_start] Starting config manager thread");
  // A thread left by an earlier stop, such as one detached from its own callback, carries an old
  // generation and exits on its own. Detaching frees the handle for the new thread.
  if (manager->thread.joinable()) manager->thread.detach();  // a thread already told to end
  uint64_t generation;
  {
    plat::MutexLock mu(manager->mu);
    // The new thread gets this generation, and any older thread now fails Running.
    generation = ++manager->generation;
  }
  // Made by the thread starter: the caller (the host's start) does not wait for a new thread.
  manager->thread = plat::DeferredThread([manager, generation] { PullThread(manager, generation); });
  VYN_LOG(VYN_LOG_INFO, "[config_manager_start] Config manager thread started");
}

void vyn_config_manager_stop(vyn_config_manager* manager) {
  (void)manager;
  // Stops the global service, whichever manager is passed.
  vyn_config_stop();
}

void vyn_config_manager_update_now(vyn_config_manager* manager) {
  if (manager == nullptr) return;
  plat::MutexLock mu(manager->mu);
  // Only sets the flag and wakes the thread; the pull itself runs on the pull thread.
  manager->trigger = true;
  manager->cv.notify_all();
  VYN_LOG(VYN_LOG_INFO, "[config_manager_update] Wake up pull thread");
}

// Opaque data is taken from every answer, even one with no entries. Entries are merged only when
// changed is non-zero. For example, current {A v2, C v1} with answer {A v3, B v1, C -1} gives {A
// v3, B v1}.
void vyn_config_manager_merge_configs(int changed, vyn_config_base* current, const vyn_config_base* answer) {
  if (current == nullptr || answer == nullptr) return;
  if (answer->opaque != nullptr) {
    VYN_LOG(VYN_LOG_DEBUG, "[merge_configs] Updating opaque data");
    vyn_config_base_set_opaque(current, answer->opaque);
  }
  if (!changed) {
    VYN_LOG(VYN_LOG_DEBUG, "[merge_configs] No changes, skip merge configs");
    return;
  }
  for (int32_t i = 0; i < answer->count; ++i) {
    const vyn_config_info* entry = answer->configs[i];
    int32_t at = vyn_config_base_find(current, entry->type);
    // Version -1 marks a removal: the entry is dropped if present and nothing is added.
    if (entry->version == -1) {
      VYN_LOG(VYN_LOG_INFO, "[merge_configs] Removing config with invalid version: %s", entry->type);
      if (at >= 0) vyn_config_base_remove_at(current, at);
      continue;
    }
    if (at >= 0) {
      vyn_config_info* existing = current->configs[at];
      // Any different version replaces the entry, lower versions included; an equal version is
      // left alone.
      if (existing->version == entry->version) {
        VYN_LOG(VYN_LOG_DEBUG, "[merge_configs] Config %s version %ld is equal to current %ld", entry->type,
                        static_cast<long>(entry->version), static_cast<long>(existing->version));
        continue;
      }
      VYN_LOG(VYN_LOG_INFO, "[merge_configs] Updating config %s from version %ld to %ld", entry->type,
                      static_cast<long>(existing->version), static_cast<long>(entry->version));
      vyn_config_info* copy = vyn_config_info_new(entry->type, entry->version, entry->content);
      // A failed copy keeps the old entry.
      if (copy == nullptr) continue;  // out of memory: keep the old entry
      vyn_config_info_free(existing);
      current->configs[at] = copy;
      continue;
    }
    VYN_LOG(VYN_LOG_INFO, "[merge_configs] Adding new config: %s, version: %ld", entry->type,
                    static_cast<long>(entry->version));
    if (vyn_config_base_add_config_info(current, entry->type, entry->version, entry->content) != 0) {
      VYN_LOG(VYN_LOG_ERROR, "[merge_configs] Failed to add config %s: out of memory", entry->type);
    }
  }
  VYN_LOG(VYN_LOG_INFO, "[merge_configs] Config merge completed, final config count: %d",
                  static_cast<int>(current->count));
}

void vyn_config_manager_pull_config(vyn_config_manager* manager) {
  VYN_LOG(VYN_LOG_INFO, "[pull_config] Starting config pull operation");
  // The settings are copied under the options lock, and the lock is released before any file or
  // network work.
  PullSettings s;
  {
    OptionsGuard lock;
    vyn_config_options_s* options = manager != nullptr ? manager->options : nullptr;
    if (options == nullptr) {
      VYN_LOG(VYN_LOG_ERROR, "[pull_config] Options is null");
      return;
    }
    if (options->http_function == nullptr) {
      VYN_LOG(VYN_LOG_ERROR, "[pull_config] HTTP function is null");
      return;
    }
    s.endpoint = options->endpoint;
    s.workspace = options->workspace;
    s.service = options->service;
    s.agent_type = options->agent_type;
    s.instance_id = options->instance_id.value_or(VYN_CONFIG_DEFAULT_INSTANCE_ID);
    s.cache_path = options->cache_path;
    s.types = options->config_types;
    s.http = options->http_function;
    s.changed = options->changed;
    s.user = options->user;
  }

  // The pull works on a private copy of the current set.
  vyn_config_base* work = nullptr;
  // Tells a missing set apart from a failed copy of an existing one.
  bool had_set = false;
  {
    plat::MutexLock set_lock(manager->set_mu);
    vyn_config_base* current = CurrentSetLocked(manager, s.cache_path);
    had_set = current != nullptr;
    work = vyn_config_base_copy(current);
    if (had_set && work == nullptr) return;  // out of memory
  }

  vyn_config_request* request = vyn_config_request_new();
  uint8_t* payload = nullptr;
  size_t payload_length = 0;
  if (request != nullptr) {
    // The number is taken even if packing later fails, so numbers can be skipped.
    request->seq_number = g_seq_number.fetch_add(1) + 1;
    request->instance_id = strdup(s.instance_id.c_str());
    request->agent_type = strdup(s.agent_type.c_str());
    vyn_config_request_add_attribute(request, "workspace", s.workspace.c_str());
    vyn_config_request_add_attribute(request, "service", s.service.c_str());
    for (const std::string& type : s.types) {
      int32_t at = vyn_config_base_find(work, type.c_str());
      // Each configured type is listed with the version held in the working copy, or -1 when the
      // copy has none.
      if (vyn_config_base_add_config_info(request->config, type.c_str(),
                                          at >= 0 ? work->configs[at]->version : -1, nullptr) != 0) {
        VYN_LOG(VYN_LOG_ERROR, "[pull_config] Failed to add config %s to the request: out of memory", type.c_str());
      }
    }
    if (work != nullptr) {
      vyn_config_base_set_opaque(request->config, work->opaque);
    } else {
      vyn_config_opaque* unknown = vyn_config_opaque_new(-1, -1);
      vyn_config_base_set_opaque(request->config, unknown);
      vyn_config_opaque_free(unknown);
    }
    VYN_LOG(VYN_LOG_DEBUG, "[pull_config] Building request with seq_number: %lu, agent_type: %s",
                    static_cast<unsigned long>(request->seq_number), s.agent_type.c_str());
    payload = static_cast<uint8_t*>(malloc(VYN_CONFIG_REQUEST_BUFFER_SIZE));
    if (payload != nullptr) payload_length = vyn_config_pack_request(request, payload, VYN_CONFIG_REQUEST_BUFFER_SIZE);
  }
  vyn_config_request_free(request);
  // A pack result of 0 in the fixed buffer of VYN_CONFIG_REQUEST_BUFFER_SIZE bytes is handled like
  // a failed allocation.
  if (payload == nullptr || payload_length == 0) {
    VYN_LOG(VYN_LOG_ERROR, "[pull_config] Failed to allocate payload buffer");
    free(payload);
    vyn_config_base_free(work);
    return;
  }
  std::string url = s.endpoint + TVK_HTTP_CONFIG_PATH;

  vyn_config_http_response* http = vyn_config_http_response_new();
  if (http == nullptr) {
    VYN_LOG(VYN_LOG_ERROR, "[pull_config] Failed to create HTTP response object");
    free(payload);
    vyn_config_base_free(work);
    return;
  }
  // The response is read as soon as this call returns, so the host's function must fill status and
  // body before it returns.
  s.http(url.c_str(), nullptr, 2, payload, payload_length, http);
  free(payload);

  // A failed call leaves both the current set and the cache file as they were.
  if (http->status < 200 || http->status > 299) {
    VYN_LOG(VYN_LOG_WARN, "[pull_config] HTTP request failed with status code: %d", http->status);
    vyn_config_http_response_free(http);
    vyn_config_base_free(work);
    return;
  }
  vyn_config_response* response = vyn_config_response_new();
  if (response == nullptr) {
    VYN_LOG(VYN_LOG_ERROR, "[pull_config] Failed to create config response object");
    vyn_config_http_response_free(http);
    vyn_config_base_free(work);
    return;
  }
  if (!vyn_config_parse_response(http->body, http->body_length, response)) {
    VYN_LOG(VYN_LOG_ERROR, "[pull_config] Failed to parse config response");
    vyn_config_response_free(response);
    vyn_config_http_response_free(http);
    vyn_config_base_free(work);
    return;
  }
  // Runs before changed is computed, so an answer whose entries are all rejected counts as
  // unchanged but still updates the opaque data.
  DropEntriesThatAreNotDocuments(response->config);
  int changed = response->config->count > 0 ? 1 : 0;
  if (!changed) VYN_LOG(VYN_LOG_INFO, "[pull_config] No configs updated in response");
  VYN_LOG(VYN_LOG_INFO, "[pull_config] Received %d config updates from server",
                  static_cast<int>(response->config->count));
  // A first successful pull with no cached set starts from an empty set.
  if (work == nullptr) {
    VYN_LOG(VYN_LOG_INFO, "[pull_config] Creating new config model");
    work = vyn_config_base_new();
    if (work == nullptr) {
      vyn_config_response_free(response);
      vyn_config_http_response_free(http);
      return;
    }
    work->flag = 1;
  }
  vyn_config_manager_merge_configs(changed, work, response->config);
  // The cache is written before the swap, and a failed write does not stop the new set from being
  // used.
  if (!s.cache_path.empty() && vyn_config_persistent_write(work, s.cache_path.c_str()) == 0) {
    VYN_LOG(VYN_LOG_INFO, "[pull_config] Config cached successfully");
  }
  // Built from work before the swap, because after the swap work holds the old set.
  vyn_config_package_s* package = s.changed != nullptr ? MakePackage(work) : nullptr;
  {
    plat::MutexLock set_lock(manager->set_mu);
    // Readers under set_mu see either the old set or the fully merged new one.
    std::swap(manager->current, work);
  }
  // After the swap this frees the previous set, or nothing when there was none.
  vyn_config_base_free(work);  // the set replaced
  if (package != nullptr) {
    // Called with no lock held, so the callback may call vyn_config_get, vyn_config_request_now or
    // vyn_config_stop.
    s.changed(changed, package->count, package, s.user);
    vyn_config_package_free(package);
  }
  vyn_config_response_free(response);
  vyn_config_http_response_free(http);
  VYN_LOG(VYN_LOG_INFO, "[pull_config] Config pull operation completed successfully");
}

// These two hand the options lock to a C caller across the call boundary,
// which the analysis cannot follow.
vyn_config_options_s* vyn_config__options_lock(void) NO_THREAD_SAFETY_ANALYSIS {
  // Leaves the options lock held for the C caller, who must call vyn_config__options_unlock. The
  // result is NULL before init.
  if (vyn_sync__block_for_signal_handler()) OptionsLock().Lock();
  return g_options;
}

void vyn_config__options_unlock(void) NO_THREAD_SAFETY_ANALYSIS {
  if (vyn_sync__block_for_signal_handler()) OptionsLock().Unlock();
}

void vyn_config_TestOnlyReset(void) {
  // Stop runs before the guard is taken here, because it takes the options lock itself and may
  // join the pull thread.
  vyn_config_stop();
  OptionsGuard lock;
  vyn_config_options_s* options = g_options;
  g_options = nullptr;
  g_initialized = false;
  // The first request after a reset is numbered 1 again.
  g_seq_number.store(0);
  if (options != nullptr) {
    vyn_config_manager_free(options->manager);
    delete options;
  }
  // The global logger is cleared, so the next init installs its own.
  vyn_logger__set_global(nullptr, nullptr);
}

}  // extern "C"
