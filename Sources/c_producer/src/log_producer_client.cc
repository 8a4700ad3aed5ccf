// Producer client interface. See log_producer_client.h.
#include "c_producer/src/log_producer_client.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "c_producer/src/log_api.h"
#include "c_producer/src/log_persistent_manager.h"
#include "c_producer/src/log_producer_manager.h"
#include "c_producer/src/log_producer_runs.h"

// The handle handed to callers; it only points at the client, and destroy_log_producer frees it
// while the client itself stays allocated as a tombstone.
struct _log_producer {
  log_producer_client *root_client;
};

namespace {

// Reached through client->private_data; destroy_log_producer tears down the producer manager, then
// the persistent manager, then the config, and frees this struct.
struct producer_client_private {
  log_producer_manager *producer_manager;
  log_producer_config *producer_config;
  log_persistent_manager *persistent_manager;  // null without persistence
};

// Destroyed clients stay allocated (a few bytes each) so that a late add on
// a stale pointer reads a clear valid flag instead of freed memory. They are
// kept reachable from this never-destroyed list.
struct Tombstones {
  std::mutex mu;
  std::vector<log_producer_client *> clients;
};
// NoDestructor keeps the list and its mutex from ever being destroyed, so a client destroyed late
// in process exit still has a list to join.
Tombstones &Graveyard() {
  static plat::NoDestructor<Tombstones> t;
  return *t;
}

// The acquire load pairs with the release store in create_log_producer: a thread that reads 1 also
// sees private_data and the manager set up. After destroy stores 0, new calls stop here, and since
// tombstones are never freed the load itself reads live memory.
bool Valid(log_producer_client *client) {
  return client != nullptr && __atomic_load_n(&client->valid_flag, __ATOMIC_ACQUIRE) == 1;
}

// Only after Valid(): private_data is null once the client is destroyed.
log_producer_manager *Manager(log_producer_client *client) {
  return static_cast<producer_client_private *>(client->private_data)->producer_manager;
}

// The store that adds go through, or null (persistence off, or the store
// found inconsistent and bypassed).
log_persistent_manager *Persistent(log_producer_client *client) {
  log_persistent_manager *pm =
      static_cast<producer_client_private *>(client->private_data)->persistent_manager;
  // Once is_invalid is set, every add goes straight to the producer manager, bypassing the store.
  return pm != nullptr && !pm->is_invalid.load(std::memory_order_relaxed) ? pm : nullptr;
}

// Checks an array of signed 32-bit lengths: none negative (none needed when
// there are no pairs). Such an array is read as the unsigned lengths it holds
// (the same values; a signed and the unsigned type may alias), so an add
// copies nothing.
bool NonNegative(int32_t pair_count, const int32_t *in) {
  // A zero or negative count accepts a null array; with two pairs, lengths {3, -1} are rejected.
  if (pair_count <= 0) return true;
  if (in == nullptr) return false;
  for (int32_t i = 0; i < pair_count; ++i) {
    if (in[i] < 0) return false;
  }
  return true;
}

log_producer_result AddInt32(log_producer_client *client, uint32_t time_sec, int32_t pair_count,
                             char **keys, int32_t *key_lens, char **values, int32_t *value_lens,
                             int flush) {
  // Every length is checked before the reinterpret casts below, so a length of -1 is never read as
  // 4294967295.
  if (!Valid(client)) return LOG_PRODUCER_INVALID;
  if (pair_count < 0) return LOG_PRODUCER_INVALID;
  if (!NonNegative(pair_count, key_lens) || !NonNegative(pair_count, value_lens)) {
    return LOG_PRODUCER_INVALID;
  }
  if (log_persistent_manager *pm = Persistent(client)) {
    // The builder runs inside the store's add and captures by reference, so it reads the caller's
    // arrays during this call only.
    return log_persistent_manager_add_log(pm, Manager(client), flush, [&](log_group_builder *b) {
      return add_log_full_int32(b, time_sec, pair_count, keys, reinterpret_cast<const uint32_t *>(key_lens), values,
                                reinterpret_cast<const uint32_t *>(value_lens));
    });
  }
  return log_producer_manager_add_log_int32(Manager(client), time_sec, pair_count, keys,
                                            reinterpret_cast<const uint32_t *>(key_lens), values,
                                            reinterpret_cast<const uint32_t *>(value_lens), flush, -1);
}

}  // namespace

extern "C" {

log_producer *create_log_producer(log_producer_config *config,
                                  log_producer_send_done_function send_done_function,
                                  void *user_param) {
  // An invalid config answers null before anything is allocated.
  if (!log_producer_config_is_valid(config)) return nullptr;
  auto *producer = static_cast<log_producer *>(std::calloc(1, sizeof(log_producer)));
  auto *client = static_cast<log_producer_client *>(std::calloc(1, sizeof(log_producer_client)));
  auto *priv = static_cast<producer_client_private *>(std::calloc(1, sizeof(producer_client_private)));
  // One check covers any of the three allocations failing; free on null does nothing, so all three
  // are freed unconditionally.
  if (producer == nullptr || client == nullptr || priv == nullptr) {
    std::free(producer);
    std::free(client);
    std::free(priv);
    return nullptr;
  }
  priv->producer_config = config;
  priv->producer_manager = create_log_producer_manager(config);
  if (priv->producer_manager == nullptr) {
    std::free(producer);
    std::free(client);
    std::free(priv);
    return nullptr;
  }
  // Set before any log can reach a sender; the threads read them only when
  // a buffer is handed over through a queue.
  {
    plat::MutexLock lock(priv->producer_manager->lock);
    priv->producer_manager->send_done_function = send_done_function;
    priv->producer_manager->user_param = user_param;
  }
  // A store that cannot be created is not fatal: the producer runs with persistent_manager null
  // and keeps logs in memory only.
  if (log_producer_persistent_config_is_enabled(config)) {
    const char *project = config->project ? config->project : "";
    const char *logstore = config->logstore ? config->logstore : "";
    priv->persistent_manager = create_log_persistent_manager(config);
    if (priv->persistent_manager == nullptr) {
      obx_error_log("project %s, logstore %s, create log persistent manager failed, logs are kept in memory only",
                    project, logstore);
    } else {
      {
        // The store's uuid report hook is installed under the manager's lock before recover runs,
        // so reports for replayed logs have somewhere to go.
        plat::MutexLock lock(priv->producer_manager->lock);
        priv->producer_manager->uuid_send_done_function = on_log_persistent_manager_send_done_uuid;
        priv->producer_manager->uuid_user_param = priv->persistent_manager;
      }
      int rc = log_persistent_manager_recover(priv->persistent_manager, priv->producer_manager);
      // A failed recover is only logged; the store stays attached and new adds still go through
      // it.
      if (rc != 0) {
        obx_error_log("project %s, logstore %s, recover log persistent manager failed, result %d",
                      project, logstore, rc);
      } else {
        obx_info_log("project %s, logstore %s, recover log persistent manager success", project,
                     logstore);
      }
    }
  }
  // Both pointers are set before the release store of valid_flag, so no thread passing Valid()
  // finds them unset.
  client->private_data = priv;
  producer->root_client = client;
  obx_debug_log("create producer client success, config : %s",
                config->logstore ? config->logstore : "");
  __atomic_store_n(&client->valid_flag, 1, __ATOMIC_RELEASE);
  return producer;
}

void destroy_log_producer(log_producer *producer) {
  if (producer == nullptr) return;
  log_producer_client *client = producer->root_client;
  // The handle is freed at once; only the client outlives this call.
  std::free(producer);
  if (client == nullptr) return;
  // Cleared before any teardown, so calls arriving after this point return LOG_PRODUCER_INVALID
  // instead of reaching the managers being destroyed.
  __atomic_store_n(&client->valid_flag, 0, __ATOMIC_RELEASE);
  auto *priv = static_cast<producer_client_private *>(client->private_data);
  client->private_data = nullptr;
  if (priv != nullptr) {
    destroy_log_producer_manager(priv->producer_manager);
    // After the manager: its last reports (sent, or left for the next
    // start) reach the store before the store writes its checkpoint.
    destroy_log_persistent_manager(priv->persistent_manager);
    // The config goes last, after both managers that were built from it.
    destroy_log_producer_config(priv->producer_config);
    std::free(priv);
  }
  // The client is never freed; it is kept in the graveyard under its mutex.
  Tombstones &graveyard = Graveyard();
  std::lock_guard<std::mutex> lock(graveyard.mu);
  try {
    graveyard.clients.push_back(client);
  } catch (...) {
    // Out of memory: leaking the tombstone is the safe choice.
  }
}

log_producer_client *get_log_producer_client(log_producer *producer) {
  return producer ? producer->root_client : nullptr;
}

void log_producer_client_network_recover(log_producer_client *client) {
  if (!Valid(client)) return;
  log_producer_manager *manager = Manager(client);
  // The flag is set before the notify, and the notify is made under sleep_lock, so a sender thread
  // that checks the flag under that lock and then waits cannot miss the wakeup.
  manager->networkRecover.store(1);
  std::lock_guard<std::mutex> lock(manager->sleep_lock);
  manager->sleep_cond.notify_all();
}

log_producer_result log_producer_client_add_log(log_producer_client *client, int32_t kv_count, ...) {
  if (!Valid(client)) return LOG_PRODUCER_INVALID;
  if (kv_count < 0) return LOG_PRODUCER_INVALID;
  // Arguments are read as alternating key and value; an odd count drops the last one, so 5 gives 2
  // pairs.
  int32_t pairs = kv_count / 2;
  std::vector<char *> keys, values;
  std::vector<size_t> key_lens, value_lens;
  try {
    keys.resize(static_cast<size_t>(pairs));
    values.resize(static_cast<size_t>(pairs));
    key_lens.resize(static_cast<size_t>(pairs));
    value_lens.resize(static_cast<size_t>(pairs));
  } catch (...) {
    // Allocation failure is answered as a dropped log rather than thrown through this C interface.
    return LOG_PRODUCER_DROP_ERROR;
  }
  va_list ap;
  va_start(ap, kv_count);
  for (int32_t i = 0; i < pairs; ++i) {
    keys[i] = va_arg(ap, char *);
    values[i] = va_arg(ap, char *);
    key_lens[i] = keys[i] ? std::strlen(keys[i]) : 0;
    // A null key or value is passed on with length 0.
    value_lens[i] = values[i] ? std::strlen(values[i]) : 0;
  }
  va_end(ap);
  // Flush is always 0 on this path, and the time is stamped by the call below.
  return log_producer_client_add_log_with_len(client, pairs, keys.data(), key_lens.data(),
                                              values.data(), value_lens.data(), 0);
}

log_producer_result log_producer_client_add_log_with_len(log_producer_client *client,
                                                         int32_t pair_count, char **keys,
                                                         size_t *key_lens, char **values,
                                                         size_t *value_lens, int flush) {
  // Unlike AddInt32, pair_count and the size_t lengths are passed on without checks.
  if (!Valid(client)) return LOG_PRODUCER_INVALID;
  // The time is taken once, before choosing the path, so both paths stamp the log alike.
  const uint32_t now = LOG_GET_TIME();
  if (log_persistent_manager *pm = Persistent(client)) {
    return log_persistent_manager_add_log(pm, Manager(client), flush, [&](log_group_builder *b) {
      return add_log_full(b, now, pair_count, keys, key_lens, values, value_lens);
    });
  }
  return log_producer_manager_add_log(Manager(client), now, pair_count, keys, key_lens, values,
                                      value_lens, flush, -1);
}

log_producer_result log_producer_client_add_log_with_len_int32(log_producer_client *client,
                                                               int32_t pair_count, char **keys,
                                                               int32_t *key_lens, char **values,
                                                               int32_t *value_lens, int flush) {
  // The two int32 entry points differ only in where time_sec comes from: the clock here, the
  // caller in the next.
  return AddInt32(client, LOG_GET_TIME(), pair_count, keys, key_lens, values, value_lens, flush);
}

log_producer_result log_producer_client_add_log_with_len_time_int32(
    log_producer_client *client, uint32_t time_sec, int32_t pair_count, char **keys,
    int32_t *key_lens, char **values, int32_t *value_lens, int flush) {
  return AddInt32(client, time_sec, pair_count, keys, key_lens, values, value_lens, flush);
}

log_producer_result log_producer_client_add_log_with_array(log_producer_client *client,
                                                           uint32_t logTime, size_t logItemCount,
                                                           const char *logItemsBuf,
                                                           const uint32_t *logItemsSize, int flush) {
  if (!Valid(client)) return LOG_PRODUCER_INVALID;
  // The same routing as the other adds: through the store when one is in use, otherwise directly
  // to the producer manager.
  if (log_persistent_manager *pm = Persistent(client)) {
    return log_persistent_manager_add_log(pm, Manager(client), flush, [&](log_group_builder *b) {
      return add_log_full_v2(b, logTime, logItemCount, logItemsBuf, logItemsSize);
    });
  }
  return log_producer_manager_add_log_with_array(Manager(client), logTime, logItemCount,
                                                 logItemsBuf, logItemsSize, flush, -1);
}

log_producer_result log_producer_client_add_log_raw(log_producer_client *client, char *logBuf,
                                                    size_t logSize, int flush) {
  if (!Valid(client)) return LOG_PRODUCER_INVALID;
  if (log_persistent_manager *pm = Persistent(client)) {
    return log_persistent_manager_add_log(pm, Manager(client), flush, [&](log_group_builder *b) {
      return add_log_raw(b, logBuf, logSize);
    });
  }
  return log_producer_manager_add_log_raw(Manager(client), logBuf, logSize, flush, -1);
}

log_producer_result log_producer_client_add_raw_log_buffer(log_producer_client *client,
                                                           size_t log_bytes,
                                                           size_t compressed_bytes,
                                                           const unsigned char *raw_buf) {
  if (!Valid(client)) return LOG_PRODUCER_INVALID;
  // Raw buffers always go straight to the producer manager, even when a store is in use, so they
  // are never written to the ring.
  return log_producer_manager_send_raw_buffer(Manager(client), log_bytes, compressed_bytes,
                                              raw_buf);
}

}  // extern "C"

// Declared outside extern "C", so this add has C++ linkage; it routes like the others.
log_producer_result log_producer_client_add_log_runs(log_producer_client *client, uint32_t time_sec,
                                                     const log_pair_run *runs, size_t run_count,
                                                     int flush) {
  if (!Valid(client)) return LOG_PRODUCER_INVALID;
  if (log_persistent_manager *pm = Persistent(client)) {
    return log_persistent_manager_add_log(pm, Manager(client), flush, [&](log_group_builder *b) {
      return add_log_runs(b, time_sec, runs, run_count);
    });
  }
  return log_producer_manager_add_log_runs(Manager(client), time_sec, runs, run_count, flush, -1);
}

struct _log_producer_manager *log_producer_client_manager_for_testing(log_producer_client *client) {
  // Null for a destroyed or null client.
  return Valid(client) ? Manager(client) : nullptr;
}

struct _log_persistent_manager *log_producer_client_persistent_for_testing(
    log_producer_client *client) {
  // Answers the store even when it is marked invalid, unlike Persistent(), so tests can inspect a
  // bypassed store.
  return Valid(client)
             ? static_cast<producer_client_private *>(client->private_data)->persistent_manager
             : nullptr;
}
