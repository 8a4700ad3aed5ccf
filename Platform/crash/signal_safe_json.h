// SignalSafeJsonWriter writes JSON text to a file descriptor through a
// fixed buffer it owns. It allocates nothing, takes no lock and calls only
// write(2) (through plat::file::raw), so a crash handler may use it.
//
// Nesting is limited to kMaxDepth; deeper containers and every write after
// a failed write(2) are dropped and leave failed() set. The caller checks
// failed() before it treats the file as complete.
//
// Thread safety: one writer belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo::plat::crash {

class SignalSafeJsonWriter {
 public:
  static constexpr int kMaxDepth = 16;

  explicit SignalSafeJsonWriter(int fd) : fd_(fd) {}
  SignalSafeJsonWriter(const SignalSafeJsonWriter&) = delete;
  SignalSafeJsonWriter& operator=(const SignalSafeJsonWriter&) = delete;

  // `key` is null inside arrays and for the top-level value.
  void BeginObject(const char* key);
  void EndObject();
  void BeginArray(const char* key);
  void EndArray();
  void String(const char* key, const char* value);
  // Up to `len` bytes of `value` (stops early at a NUL).
  void StringN(const char* key, const char* value, size_t len);
  void Int(const char* key, int64_t value);
  void Uint(const char* key, uint64_t value);
  void Bool(const char* key, bool value);
  // A double as decimal text with up to six fractional digits.
  void Double(const char* key, double value);
  // Already encoded JSON, copied as it is (the caller vouches for it).
  void Raw(const char* key, const char* json, size_t len);

  // Writes what is buffered. False when any write failed.
  bool Flush();
  bool failed() const { return failed_; }
  size_t bytes_written() const { return total_; }

 private:
  void Key(const char* key);
  void Put(const char* data, size_t len);
  void PutChar(char c) { Put(&c, 1); }
  void PutEscaped(const char* value, size_t max_len);

  int fd_;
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
