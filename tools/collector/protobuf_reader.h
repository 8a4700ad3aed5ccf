// ProtoReader walks a Protocol Buffers wire-format buffer field by field,
// checking every length against the bytes that are really there. It never
// reads outside the buffer it was given and never allocates.
//
// Thread safety: one reader per thread; the buffer must outlive the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/collector/status.h"

namespace collector {

enum class WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

class ProtoReader {
 public:
  explicit ProtoReader(std::string_view data) : data_(data) {}

  bool AtEnd() const { return pos_ >= data_.size(); }
  size_t offset() const { return pos_; }

  // Reads a field key. Fails on a truncated key, field number 0, a field
  // number above 2^29-1 or an unknown wire type (6, 7).
  Status ReadKey(uint32_t* field, WireType* type);
  // Reads an unsigned varint of at most 10 bytes; the tenth byte may only
  // carry the 64th bit.
  Status ReadVarint(uint64_t* value, size_t* encoded_length = nullptr);
  // Reads a length-delimited payload (32-bit length, then that many bytes).
  Status ReadBytes(std::string_view* value);
  // Skips one field's value of the given wire type. Groups are not used by
  // any message of ours and are refused.
  Status SkipValue(WireType type);

  // Reads a varint value for `field`, checking that the wire type matches.
  Status ReadVarintField(uint32_t field, WireType type, uint64_t* value,
                         size_t* encoded_length = nullptr);
  // Reads a length-delimited value for `field`, checking the wire type.
  Status ReadBytesField(uint32_t field, WireType type, std::string_view* value);

 private:
  Status Fail(const std::string& what) const;

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace collector
