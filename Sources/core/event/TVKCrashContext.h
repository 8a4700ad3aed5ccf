// TVKCrashContext is a copy of the context a crash report is stamped with
// (session, view, open event, network, user, channel, environment), kept
// current by the code that changes those values (TVKActivityData,
// TVKOptions' shared instance, TVKNetworkHelper), and readable without a
// lock: the report callback runs inside a crash handler, where the failing
// thread may hold any lock of the process (the activity stack's, the
// allocator's).
//
// Writers take the context's mutex and publish through a sequence counter;
// Read() copies words with atomic loads into a caller's plain buffer and
// retries a bounded number of times while a write is under way (a writer
// that crashed mid-write cannot make it wait for ever). Values longer than
// a field's capacity are cut at that length.
//
// Thread safety: the setters may be called from any thread; Read() may be
// called from any thread and from a signal handler (no lock, no allocation).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/foundation/mutex.h"
#include "core/utils/TVKTypes.h"

class TVKCrashContext {
 public:
  enum Field : int {
    kSessionId,
    kScreenId,
    kScreenName,
    kNetIp,
    kNetModel,
    kUserId,
    kUserName,
    kChannel,
    kEnv,
    kTraceId,
    kSpanId,
    kFieldCount
  };
  static constexpr size_t kCapacity = 256;  // bytes per field, NUL included

  // A plain copy of every field; `present[f]` is false for a nil value.
  struct Snapshot {
    bool present[kFieldCount];
    bool options_present;
    char text[kFieldCount][kCapacity];
  };

  static TVKCrashContext& shared();
  TVKCrashContext();

  void set(Field field, const TVKOptionalString& value);
  // Sets several fields as one change.
  void setMany(std::initializer_list<std::pair<Field, TVKOptionalString>> values);
  // Publishes the ids of the open event answered by `top` (called under the
  // context's mutex, so the last change of the stack is the one kept).
  void refreshTopEvent(const std::function<std::pair<TVKOptionalString, TVKOptionalString>()>& top);
  void setOptionsPresent(bool present);

  // Copies the current values. Async-signal-safe.
  void Read(Snapshot* out) const;

  // Test only: clears every field.
  void ResetForTest();

 private:
  void Store(Field field, const TVKOptionalString& value) REQUIRES(mu_);

  static constexpr size_t kWords = kCapacity / sizeof(uint64_t);
  plat::Mutex mu_;
  std::atomic<uint64_t> sequence_{0};
  std::atomic<bool> options_present_{false};
  std::atomic<int32_t> length_[kFieldCount] = {};  // -1: nil
  std::atomic<uint64_t> words_[kFieldCount][kWords] = {};
};
