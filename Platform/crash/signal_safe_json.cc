/*
 * Writes JSON text for the crash path using only fixed buffers and the file layer's raw write.
 * Each emitter first calls Key, which writes the separating comma and the quoted name. Put then
 * either copies into the caller's memory or fills the writer's own buffer, flushing it to the
 * descriptor whenever it is full. The number formatters build digits backwards in a small stack
 * array, so no library formatting is used.
 */
#include "Platform/crash/signal_safe_json.h"

#include <cstring>

#include "Platform/system/file.h"

namespace tarvo::plat::crash {

// Digits come out least significant first and are reversed on copy: 305 gives tmp "503" and out
// "305". The do-while writes "0" for zero, and 20 digits cover any uint64.
size_t FormatUnsigned(uint64_t value, char* out) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = '\0';
  return n;
}

size_t FormatSigned(int64_t value, char* out) {
  if (value >= 0) return FormatUnsigned(static_cast<uint64_t>(value), out);
  out[0] = '-';
  // Negating in unsigned arithmetic keeps INT64_MIN right.
  return 1 + FormatUnsigned(0 - static_cast<uint64_t>(value), out + 1);
}

size_t FormatHex(uint64_t value, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  char tmp[16];
  size_t n = 0;
  do {
    tmp[n++] = kDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  out[0] = '0';
  out[1] = 'x';
  for (size_t i = 0; i < n; ++i) out[2 + i] = tmp[n - 1 - i];
  out[2 + n] = '\0';
  return 2 + n;
}

// Digits are filled from the right as the value shifts four bits each step, so 0xab becomes
// 00000000000000ab.
size_t FormatHex16(uint64_t value, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out[i] = kDigits[value & 0xf];
    value >>= 4;
  }
  out[16] = '\0';
  return 16;
}

size_t FormatSeconds(double value, char* out) {
  size_t n = 0;
  if (value != value) {  // NaN
    std::memcpy(out, "0", 2);
    return 1;
  }
  if (value < 0) {
    out[n++] = '-';
    value = -value;
  }
  if (value > 1e18) value = 1e18;
  // Rounds to the nearest microsecond. For example, 1.25 gives 1250000, so whole is 1 and micros
  // is 250000, written as the six digits 250000 and trimmed to 25, for 1.25. A whole value such as
  // 3.0 skips the point and gives 3.
  uint64_t micros_total = static_cast<uint64_t>(value * 1e6 + 0.5);
  uint64_t whole = micros_total / 1000000;
  uint64_t micros = micros_total % 1000000;
  n += FormatUnsigned(whole, out + n);
  if (micros != 0) {
    char frac[7];
    for (int i = 5; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + micros % 10);
      micros /= 10;
    }
    int len = 6;
    while (len > 0 && frac[len - 1] == '0') --len;
    out[n++] = '.';
    std::memcpy(out + n, frac, static_cast<size_t>(len));
    n += static_cast<size_t>(len);
  }
  out[n] = '\0';
  return n;
}

void SignalSafeJsonWriter::Put(const char* data, size_t len) {
  if (failed_) return;
  if (memory_ != nullptr) {
    // The check compares against the remaining room, so total_ + len cannot wrap. A piece that
    // does not fit is dropped whole, never written in part.
    if (len > capacity_ - total_) {
      failed_ = true;
      return;
    }
    std::memcpy(memory_ + total_, data, len);
    total_ += len;
    return;
  }
  while (len > 0) {
    // A full buffer is flushed before more is copied; if that write fails, the rest of this piece
    // and every later one are dropped.
    if (used_ == sizeof(buffer_) && !Flush()) return;
    size_t take = sizeof(buffer_) - used_;
    if (take > len) take = len;
    std::memcpy(buffer_ + used_, data, take);
    used_ += take;
    data += take;
    len -= take;
  }
}

bool SignalSafeJsonWriter::Flush() {
  if (failed_) return false;
  // In memory mode total_ already grew in Put, so there is nothing to write.
  if (used_ == 0 || memory_ != nullptr) return true;
  size_t written = 0;
  if (plat::file::raw::WriteAll(fd_, buffer_, used_, &written) != 0) {
    failed_ = true;
    return false;
  }
  total_ += used_;
  used_ = 0;
  return true;
}

void SignalSafeJsonWriter::PutEscaped(const char* value, size_t max_len) {
  static const char kHex[] = "0123456789abcdef";
  PutChar('"');
  for (size_t i = 0; i < max_len && value[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': Put("\\\"", 2); break;
      case '\\': Put("\\\\", 2); break;
      case '\n': Put("\\n", 2); break;
      case '\r': Put("\\r", 2); break;
      case '\t': Put("\\t", 2); break;
      default:
        if (c < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
          Put(esc, 6);
        } else {
          PutChar(static_cast<char>(c));
        }
    }
  }
  PutChar('"');
}

void SignalSafeJsonWriter::Key(const char* key) {
  // first_ holds, per depth, whether the current container still has no element, so a comma goes
  // before every element but the first.
  if (!first_[depth_]) PutChar(',');
  first_[depth_] = false;
  if (key != nullptr) {
    PutEscaped(key, static_cast<size_t>(-1));
    PutChar(':');
  }
}

void SignalSafeJsonWriter::BeginObject(const char* key) {
  // Nothing is written for a container past kMaxDepth, not even its key.
  if (depth_ >= kMaxDepth) {
    failed_ = true;
    return;
  }
  Key(key);
  PutChar('{');
  first_[++depth_] = true;
}

void SignalSafeJsonWriter::EndObject() {
  if (depth_ == 0) {
    failed_ = true;
    return;
  }
  --depth_;
  PutChar('}');
}

void SignalSafeJsonWriter::BeginArray(const char* key) {
  if (depth_ >= kMaxDepth) {
    failed_ = true;
    return;
  }
  Key(key);
  PutChar('[');
  first_[++depth_] = true;
}

void SignalSafeJsonWriter::EndArray() {
  if (depth_ == 0) {
    failed_ = true;
    return;
  }
  --depth_;
  PutChar(']');
}

void SignalSafeJsonWriter::String(const char* key, const char* value) {
  StringN(key, value, static_cast<size_t>(-1));
}

void SignalSafeJsonWriter::StringN(const char* key, const char* value, size_t len) {
  Key(key);
  if (value == nullptr) {
    Put("null", 4);
    return;
  }
  PutEscaped(value, len);
}

void SignalSafeJsonWriter::Int(const char* key, int64_t value) {
  char text[24];
  Key(key);
  Put(text, FormatSigned(value, text));
}

void SignalSafeJsonWriter::Uint(const char* key, uint64_t value) {
  char text[24];
  Key(key);
  Put(text, FormatUnsigned(value, text));
}

void SignalSafeJsonWriter::Bool(const char* key, bool value) {
  Key(key);
  if (value)
    Put("true", 4);
  else
    Put("false", 5);
}

void SignalSafeJsonWriter::Double(const char* key, double value) {
  char text[48];
  Key(key);
  Put(text, FormatSeconds(value, text));
}

void SignalSafeJsonWriter::Raw(const char* key, const char* json, size_t len) {
  Key(key);
  Put(json, len);
}

}  // namespace tarvo::plat::crash
