// SignalSafeJsonWriter is the signal-safe back-end of ReportSink
// (report_sink.h): it writes JSON text either to a file descriptor, through
// a fixed buffer it owns, or into a fixed memory buffer of the caller's. It
// allocates nothing, takes no lock and calls only write(2) (through
// plat::file::raw), so a crash handler may use it.
//
// Nesting is limited to kMaxDepth; deeper containers, every write after a
// failed write(2) and text that does not fit the memory buffer are dropped
// and leave failed() set. The caller checks failed() before it treats the
// output as complete.
//
// Thread safety: one writer belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/crash/report_sink.h"

namespace tarvo::plat::crash {

class SignalSafeJsonWriter final : public ReportSink {
 public:
  static constexpr int kMaxDepth = 16;

  // Writes to `fd` (Flush() writes what is buffered).
  explicit SignalSafeJsonWriter(int fd) : fd_(fd) {}
  // Writes into `memory` (`capacity` bytes, not NUL-terminated); size()
  // tells how much.
  SignalSafeJsonWriter(char* memory, size_t capacity) : memory_(memory), capacity_(capacity) {}
  SignalSafeJsonWriter(const SignalSafeJsonWriter&) = delete;
  SignalSafeJsonWriter& operator=(const SignalSafeJsonWriter&) = delete;

  void BeginObject(const char* key) override;
  void EndObject() override;
  void BeginArray(const char* key) override;
  void EndArray() override;
  void String(const char* key, const char* value) override;
  // Up to `len` bytes of `value` (stops early at a NUL).
  void StringN(const char* key, const char* value, size_t len);
  void Int(const char* key, int64_t value) override;
  void Uint(const char* key, uint64_t value) override;
  void Bool(const char* key, bool value) override;
  // A double as decimal text with up to six fractional digits.
  void Double(const char* key, double value) override;
  void Raw(const char* key, const char* json, size_t len) override;

  // Writes what is buffered (nothing to do for memory). False when any
  // write failed.
  bool Flush();
  bool failed() const override { return failed_; }
  // Bytes written to the descriptor, or held in memory.
  size_t bytes_written() const { return total_; }

 private:
  void Key(const char* key);
  void Put(const char* data, size_t len);
  void PutChar(char c) { Put(&c, 1); }
  void PutEscaped(const char* value, size_t max_len);

  int fd_ = -1;
  char* memory_ = nullptr;
  size_t capacity_ = 0;
  bool failed_ = false;
  int depth_ = 0;
  bool first_[kMaxDepth + 1] = {true};
  size_t used_ = 0;
  size_t total_ = 0;
  char buffer_[4096];
};

// Decimal text of `value` into `out` (at least 24 bytes); answers the length.
size_t FormatUnsigned(uint64_t value, char* out);
size_t FormatSigned(int64_t value, char* out);
// "0x" and lower-case hexadecimal digits, no padding (at least 19 bytes).
size_t FormatHex(uint64_t value, char* out);
// Exactly 16 lower-case hexadecimal digits (at least 17 bytes).
size_t FormatHex16(uint64_t value, char* out);
// Seconds with up to six fractional digits, trailing zeros dropped
// ("1700000000.25", "3"); at least 40 bytes.
size_t FormatSeconds(double value, char* out);

}  // namespace tarvo::plat::crash
