/*
 * Implements ProtoReader's bounded reads over a string_view with the single cursor pos_.
 * ReadVarint is the primitive that ReadKey, ReadBytes and the varint case of SkipValue call. The
 * *Field methods only check the wire type before delegating. Fail appends the current offset.
 * ReadVarint rewinds to the varint's first byte before failing, while other failures report the
 * position after whatever was already consumed.
 */
#include "tools/collector/protobuf_reader.h"

namespace collector {

Status ProtoReader::Fail(const std::string& what) const {
  return Status::Error(what + " at byte " + std::to_string(pos_));
}

Status ProtoReader::ReadVarint(uint64_t* value, size_t* encoded_length) {
  uint64_t result = 0;
  size_t start = pos_;
  // Ten 7-bit groups cover 64 bits: the first nine carry 63 bits and the tenth may carry only bit
  // 63, which is why a tenth byte above 1 fails.
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= data_.size()) {
      pos_ = start;
      return Fail("truncated varint");
    }
    uint8_t byte = static_cast<uint8_t>(data_[pos_++]);
    if (i == 9 && byte > 1) {
      pos_ = start;
      return Fail("varint longer than 64 bits");
    }
    // Example: the bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 44 + 256 = 300, with an encoded
    // length of 2.
    result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      if (encoded_length) *encoded_length = pos_ - start;
      return Status::Ok();
    }
  }
  pos_ = start;
  return Fail("varint longer than 10 bytes");
}

Status ProtoReader::ReadKey(uint32_t* field, WireType* type) {
  uint64_t key = 0;
  if (Status s = ReadVarint(&key); !s.ok()) return s;
  uint64_t number = key >> 3;
  uint8_t wire = key & 7;
  // The key is a 64-bit varint, so key >> 3 can exceed the protobuf maximum field number of
  // 2^29-1.
  if (number == 0 || number > 0x1FFFFFFF) return Fail("invalid field number " + std::to_string(number));
  // Wire types 3 and 4 pass here and are refused later by SkipValue.
  if (wire > 5) return Fail("invalid wire type " + std::to_string(wire));
  *field = static_cast<uint32_t>(number);
  *type = static_cast<WireType>(wire);
  return Status::Ok();
}

Status ProtoReader::ReadBytes(std::string_view* value) {
  uint64_t length = 0;
  if (Status s = ReadVarint(&length); !s.ok()) return s;
  if (length > 0xFFFFFFFFu) return Fail("length above 32 bits");
  // The remaining bytes are compared by subtraction, which cannot wrap because every advance of
  // pos_ is checked against the size.
  if (length > data_.size() - pos_) {
    return Fail("length " + std::to_string(length) + " runs past the end (" +
                std::to_string(data_.size() - pos_) + " bytes left)");
  }
  *value = data_.substr(pos_, static_cast<size_t>(length));
  pos_ += static_cast<size_t>(length);
  return Status::Ok();
}

Status ProtoReader::SkipValue(WireType type) {
  switch (type) {
    case WireType::kVarint: {
      uint64_t ignored;
      return ReadVarint(&ignored);
    }
    case WireType::kFixed64:
    case WireType::kFixed32: {
      size_t n = type == WireType::kFixed64 ? 8 : 4;
      // The same subtraction check keeps pos_ + n from passing the end.
      if (data_.size() - pos_ < n) return Fail("truncated fixed-width value");
      pos_ += n;
      return Status::Ok();
    }
    case WireType::kLengthDelimited: {
      std::string_view ignored;
      return ReadBytes(&ignored);
    }
    case WireType::kStartGroup:
    case WireType::kEndGroup:
      break;
  }
  // The group wire types fall through to this failure.
  return Fail("unsupported group wire type");
}

Status ProtoReader::ReadVarintField(uint32_t field, WireType type, uint64_t* value,
                                    size_t* encoded_length) {
  // The type is checked before reading, so a mismatched field fails without moving the cursor.
  if (type != WireType::kVarint) {
    return Fail("field " + std::to_string(field) + " should be a varint, has wire type " +
                std::to_string(static_cast<int>(type)));
  }
  return ReadVarint(value, encoded_length);
}

Status ProtoReader::ReadBytesField(uint32_t field, WireType type, std::string_view* value) {
  if (type != WireType::kLengthDelimited) {
    return Fail("field " + std::to_string(field) +
                " should be length-delimited, has wire type " +
                std::to_string(static_cast<int>(type)));
  }
  return ReadBytes(value);
}

}  // namespace collector
