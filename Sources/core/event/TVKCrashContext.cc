/*
 * Stores each field as a fixed run of atomic 64-bit words plus a length, where -1 means nil.
 * Writers serialize on the mutex and bump the sequence before and after their stores, so the
 * counter is odd mid-change. Read copies every field and retries while the counter was odd or
 * moved.
 */
#include "core/event/TVKCrashContext.h"

#include <cstring>

#include "Platform/foundation/no_destructor.h"

namespace {
// Bounded: a writer that crashed in the middle of a change must not hold
// the crash handler for ever; the last copy is then taken as it is.
constexpr int kReadAttempts = 8;
}  // namespace

TVKCrashContext& TVKCrashContext::shared() {
  static plat::NoDestructor<TVKCrashContext> instance;
  return *instance;
}

TVKCrashContext::TVKCrashContext() {
  // Every field starts at -1, so a fresh context reads as all nil rather than as empty strings.
  for (auto& length : length_) length.store(-1, std::memory_order_relaxed);
}

void TVKCrashContext::Store(Field field, const TVKOptionalString& value) {
  if (!value) {
    length_[field].store(-1, std::memory_order_relaxed);
    return;
  }
  // Cut at kCapacity - 1 bytes so the reader always has room for the NUL: a 300-byte value keeps
  // its first 255.
  const size_t length = value->size() < kCapacity - 1 ? value->size() : kCapacity - 1;
  uint64_t buffer[kWords] = {};
  std::memcpy(buffer, value->data(), length);
  for (size_t i = 0; i < kWords; ++i) words_[field][i].store(buffer[i], std::memory_order_relaxed);
  length_[field].store(static_cast<int32_t>(length), std::memory_order_relaxed);
}

void TVKCrashContext::set(Field field, const TVKOptionalString& value) { setMany({{field, value}}); }

void TVKCrashContext::setMany(std::initializer_list<std::pair<Field, TVKOptionalString>> values) {
  plat::MutexLock lock(mu_);
  sequence_.fetch_add(1, std::memory_order_acq_rel);  // odd: a change is under way
  for (const auto& [field, value] : values) Store(field, value);
  sequence_.fetch_add(1, std::memory_order_release);
}

void TVKCrashContext::refreshTopEvent(
    const std::function<std::pair<TVKOptionalString, TVKOptionalString>()>& top) {
  plat::MutexLock lock(mu_);
  // Called before the counter goes odd, so readers are not held in retries while top runs.
  const auto ids = top();
  sequence_.fetch_add(1, std::memory_order_acq_rel);
  Store(kTraceId, ids.first);
  Store(kSpanId, ids.second);
  sequence_.fetch_add(1, std::memory_order_release);
}

void TVKCrashContext::setOptionsPresent(bool present) { options_present_.store(present); }

void TVKCrashContext::Read(Snapshot* out) const {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    for (int f = 0; f < kFieldCount; ++f) {
      const int32_t length = length_[f].load(std::memory_order_relaxed);
      out->present[f] = length >= 0;
      uint64_t buffer[kWords];
      for (size_t i = 0; i < kWords; ++i) buffer[i] = words_[f][i].load(std::memory_order_relaxed);
      std::memcpy(out->text[f], buffer, kCapacity);
      // A nil field or a length at or past capacity gives an empty string.
      const size_t end = length >= 0 && static_cast<size_t>(length) < kCapacity ? static_cast<size_t>(length) : 0;
      out->text[f][end] = '\0';
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t after = sequence_.load(std::memory_order_relaxed);
    // Done once nothing changed and no write was in progress; otherwise the next attempt copies
    // again.
    if (before == after && (before & 1) == 0) break;
  }
  out->options_present = options_present_.load();
}

void TVKCrashContext::ResetForTest() {
  plat::MutexLock lock(mu_);
  sequence_.fetch_add(1, std::memory_order_acq_rel);
  // Clears the text fields only; options_present keeps its value.
  for (int f = 0; f < kFieldCount; ++f) Store(static_cast<Field>(f), std::nullopt);
  sequence_.fetch_add(1, std::memory_order_release);
}
