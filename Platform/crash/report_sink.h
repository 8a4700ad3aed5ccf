// ReportSink is the one interface through which every report is written
// (report_layout.h names the keys). It has two back-ends:
//  * SignalSafeJsonWriter (signal_safe_json.h): JSON text into a file
//    descriptor or a fixed memory buffer, with no allocation and no lock;
//    the crash path writes through it;
//  * ValueReportWriter (below): a plat::Value, for reports written in
//    ordinary context (user reports, user and stall dumps), which then go
//    to disk through the file layer's atomic writer.
// The report sections (report_sections.h) are written once, against this
// interface, for both.
//
// Calls follow the JSON structure: a key is given inside objects and is
// null inside arrays and for the top-level value. A sink that cannot take
// a call (too deep, a failed write) remembers it in failed().
//
// Thread safety: a sink belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvo/value.h"

namespace tarvo::plat::crash {

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void BeginObject(const char* key) = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray(const char* key) = 0;
  virtual void EndArray() = 0;
  // A null value is written as JSON null.
  virtual void String(const char* key, const char* value) = 0;
  virtual void Int(const char* key, int64_t value) = 0;
  virtual void Uint(const char* key, uint64_t value) = 0;
  virtual void Bool(const char* key, bool value) = 0;
  virtual void Double(const char* key, double value) = 0;
  // JSON text written elsewhere, taken as the value of `key`; the writer
  // vouches for it.
  virtual void Raw(const char* key, const char* json, size_t len) = 0;
  virtual bool failed() const = 0;
};

// Builds the report as a plat::Value. Raw JSON that does not parse is kept
// as its text. Unsigned numbers above INT64_MAX keep their bits (the
// Value's integers are signed), as the report's readers expect.
class ValueReportWriter final : public ReportSink {
 public:
  ValueReportWriter() = default;
  void BeginObject(const char* key) override;
  void EndObject() override;
  void BeginArray(const char* key) override;
  void EndArray() override;
  void String(const char* key, const char* value) override;
  void Int(const char* key, int64_t value) override;
  void Uint(const char* key, uint64_t value) override;
  void Bool(const char* key, bool value) override;
  void Double(const char* key, double value) override;
  void Raw(const char* key, const char* json, size_t len) override;
  bool failed() const override { return failed_; }

  // The finished top-level value (null until it is complete).
  const plat::Value& value() const { return root_; }
  plat::Value TakeValue() { return std::move(root_); }

 private:
  struct Open {
    std::string key;
    plat::Value value;
  };
  void Put(const char* key, plat::Value value);
  // Ends the innermost container, an object or an array as said.
  void Close(bool object);

  std::vector<Open> open_;
  plat::Value root_;
  bool failed_ = false;
};

}  // namespace tarvo::plat::crash
