#include "core/config/vyn_config_builder.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "Platform/foundation/varint.h"

namespace {

// Tags (field number << 3 | wire type).
enum : uint32_t {
  kWireVarint = 0,
  kWire64 = 1,
  kWireLength = 2,
  kWire32 = 5,
};

constexpr uint32_t Tag(uint32_t field, uint32_t wire) { return field << 3 | wire; }

// ---- writing --------------------------------------------------------------

// Lengths, the sequence number, the constant and the flag are written from
// their low 32 bits (one to five bytes); versions and opaque numbers as full
// 64-bit varints (-1 takes ten bytes).
void PutVarint64(std::string& out, uint64_t v) {
  char bytes[10];
  out.append(bytes, static_cast<size_t>(plat::WriteVarint(bytes, v) - bytes));
}

void PutVarint32(std::string& out, uint64_t v) { PutVarint64(out, static_cast<uint32_t>(v)); }

void PutTag(std::string& out, uint32_t field, uint32_t wire) { PutVarint32(out, Tag(field, wire)); }

// A length-delimited field whose length counts exactly the bytes that follow.
void PutBytes(std::string& out, uint32_t field, const char* data, size_t size) {
  PutTag(out, field, kWireLength);
  PutVarint32(out, size);
  out.append(data, size);
}

void PutText(std::string& out, uint32_t field, const char* text) { PutBytes(out, field, text, strlen(text)); }

void PutMessage(std::string& out, uint32_t field, const std::string& body) {
  PutBytes(out, field, body.data(), body.size());
}

std::string EncodeEntry(const vyn_config_info& entry) {
  std::string out;
  PutText(out, 1, entry.type != nullptr ? entry.type : "");
  PutTag(out, 2, kWireVarint);
  PutVarint64(out, static_cast<uint64_t>(entry.version));
  if (entry.content != nullptr) PutText(out, 3, entry.content);
  return out;
}

// A length field over 32 bits could not be written faithfully; such records
// are refused rather than truncated.
bool TooLong(const std::string& s) { return s.size() > UINT32_MAX; }

size_t Emit(const std::string& encoded, uint8_t* buffer, size_t capacity) {
  if (encoded.empty() || buffer == nullptr || encoded.size() > capacity) return 0;
  memcpy(buffer, encoded.data(), encoded.size());
  return encoded.size();
}

// ---- reading --------------------------------------------------------------

// Reads within [p, end). Every method answers false when the input runs out
// or is malformed; the caller then stops parsing.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  size_t left() const { return static_cast<size_t>(end - p); }

  bool Varint(uint64_t* out) {
    size_t n = vyn_proto__read_uint64_from_buf(p, left(), out);
    if (n == 0) return false;
    p += n;
    return true;
  }
  // Tags keep their low 32 bits.
  bool Varint32(uint32_t* out) {
    uint64_t v = 0;
    if (!Varint(&v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  // A length must fit in 32 bits and in the bytes that are left.
  bool Length(uint32_t* out) {
    uint64_t v = 0;
    if (!Varint(&v) || v > UINT32_MAX || v > left()) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  bool Text(char** out) {
    size_t n = vyn_proto__read_char_from_buf(p, left(), out);
    if (n == 0) return false;
    p += n;
    return true;
  }
  bool Skip(uint32_t wire) {
    switch (wire) {
      case kWireVarint: {
        uint64_t ignored;
        return Varint(&ignored);
      }
      case kWire64:
        if (left() < 8) return false;
        p += 8;
        return true;
      case kWire32:
        if (left() < 4) return false;
        p += 4;
        return true;
      case kWireLength: {
        uint32_t len = 0;
        if (!Length(&len)) return false;
        p += len;
        return true;
      }
      default:  // groups and reserved wire types are not part of this format
        return false;
    }
  }
};

void ReplaceText(char** slot, char* text) {
  free(*slot);
  *slot = text;
}

// The opaque's fields within exactly `len` bytes: 5 and 6 the numbers, 7
// the text.
bool ReadOpaqueBody(Reader r, vyn_config_base* set) {
  vyn_config_opaque* opaque = vyn_config_opaque_new(-1, -1);
  if (opaque == nullptr) return false;
  bool ok = true;
  while (ok && r.left() > 0) {
    uint32_t tag = 0;
    if (!r.Varint32(&tag)) {
      ok = false;
      break;
    }
    uint32_t field = tag >> 3, wire = tag & 7;
    uint64_t v = 0;
    char* text = nullptr;
    if (field == 5 && wire == kWireVarint) {
      ok = r.Varint(&v);
      opaque->first = static_cast<int64_t>(v);
    } else if (field == 6 && wire == kWireVarint) {
      ok = r.Varint(&v);
      opaque->second = static_cast<int64_t>(v);
    } else if (field == 7 && wire == kWireLength) {
      ok = r.Text(&text);
      if (ok) ReplaceText(&opaque->text, text);
    } else {
      ok = r.Skip(wire);
    }
  }
  if (ok) {
    vyn_config_opaque_free(set->opaque);
    set->opaque = opaque;
  } else {
    vyn_config_opaque_free(opaque);
  }
  return ok;
}

// The answer's field 2: field 1 a number (low 32 bits kept), field 2 a text.
bool ReadStatusBody(Reader r, vyn_config_response* response) {
  while (r.left() > 0) {
    uint32_t tag = 0;
    if (!r.Varint32(&tag)) return false;
    uint32_t field = tag >> 3, wire = tag & 7;
    if (field == 1 && wire == kWireVarint) {
      uint64_t v = 0;
      if (!r.Varint(&v)) return false;
      response->status_code = static_cast<int32_t>(static_cast<uint32_t>(v));
    } else if (field == 2 && wire == kWireLength) {
      char* text = nullptr;
      if (!r.Text(&text)) return false;
      ReplaceText(&response->status_text, text);
    } else if (!r.Skip(wire)) {
      return false;
    }
  }
  return true;
}

// Top-level fields of an answer, after the first-byte check. False when the
// answer cannot be read to its end (cut short, a length past the end or over
// 32 bits, a varint over ten bytes, a wire type that cannot be skipped).
bool ReadResponse(Reader r, vyn_config_response* response) {
  vyn_config_base* set = response->config;
  while (r.left() > 0) {
    uint32_t tag = 0;
    if (!r.Varint32(&tag)) return false;
    uint32_t field = tag >> 3, wire = tag & 7;
    if (wire == kWireVarint && (field == 3 || field == 7)) {
      uint64_t v = 0;
      if (!r.Varint(&v)) return false;
      if (field == 3) response->number = static_cast<int64_t>(v);
      else set->flag = static_cast<int64_t>(v);
    } else if (wire == kWireLength && field == 5) {
      size_t n = vyn_config_parse_config(r.p, r.left(), set);
      if (n == 0) return false;
      r.p += n;
    } else if (wire == kWireLength && field == 8) {
      size_t n = vyn_config_parse_opaque(r.p, r.left(), set);
      if (n == 0) return false;
      r.p += n;
    } else if (wire == kWireLength && field == 1) {
      char* text = nullptr;
      if (!r.Text(&text)) return false;
      ReplaceText(&response->text, text);
    } else if (wire == kWireLength && field == 2) {
      uint32_t len = 0;
      if (!r.Length(&len)) return false;
      if (!ReadStatusBody(Reader{r.p, r.p + len}, response)) return false;
      r.p += len;
    } else if (!r.Skip(wire)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

size_t vyn_proto__read_uint64_from_buf(const uint8_t* bytes, size_t available, uint64_t* out) {
  if (bytes == nullptr || out == nullptr) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < available && i < 10; ++i) {
    uint8_t b = bytes[i];
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *out = value;
      return i + 1;
    }
  }
  return 0;
}

size_t vyn_proto__read_char_from_buf(const uint8_t* bytes, size_t available, char** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  uint64_t len = 0;
  size_t n = vyn_proto__read_uint64_from_buf(bytes, available, &len);
  if (n == 0 || len > UINT32_MAX || len > available - n) return 0;
  char* text = static_cast<char*>(malloc(len + 1));
  if (text == nullptr) return 0;
  memcpy(text, bytes + n, len);
  text[len] = '\0';
  *out = text;
  return n + len;
}

size_t vyn_config_pack_request(const vyn_config_request* request, uint8_t* buffer, size_t capacity) {
  if (request == nullptr) return 0;
  std::string out;
  PutTag(out, 2, kWireVarint);
  PutVarint32(out, request->seq_number);
  PutTag(out, 3, kWireVarint);
  PutVarint32(out, static_cast<uint32_t>(request->constant));
  PutText(out, 4, request->instance_id != nullptr ? request->instance_id : "");
  PutText(out, 5, request->agent_type != nullptr ? request->agent_type : "");

  std::string attributes;
  for (int32_t i = 0; i < request->attribute_count; ++i) {
    std::string attribute;
    PutText(attribute, 1, request->attributes[i]->name);
    PutText(attribute, 2, request->attributes[i]->value);
    PutMessage(attributes, 100, attribute);
  }
  if (TooLong(attributes)) return 0;
  PutMessage(out, 6, attributes);

  const vyn_config_base* set = request->config;
  if (set != nullptr) {
    for (int32_t i = 0; i < set->count; ++i) {
      std::string entry = EncodeEntry(*set->configs[i]);
      if (TooLong(entry)) return 0;
      PutMessage(out, 11, entry);
    }
  }
  PutTag(out, 13, kWireVarint);
  PutVarint32(out, static_cast<uint64_t>(set != nullptr ? set->flag : 1));
  if (set != nullptr && set->opaque != nullptr) {
    std::string opaque;
    PutTag(opaque, 3, kWireVarint);
    PutVarint64(opaque, static_cast<uint64_t>(set->opaque->first));
    PutTag(opaque, 4, kWireVarint);
    PutVarint64(opaque, static_cast<uint64_t>(set->opaque->second));
    PutMessage(out, 14, opaque);
  }
  return Emit(out, buffer, capacity);
}

int vyn_config_parse_response(const uint8_t* bytes, size_t length, vyn_config_response* response) {
  if (bytes == nullptr || length == 0 || response == nullptr || bytes[0] != 0x0A) return 0;
  if (response->config == nullptr && (response->config = vyn_config_base_new()) == nullptr) return 0;
  if (!ReadResponse(Reader{bytes, bytes + length}, response)) {
    // Nothing of an answer that cannot be read whole is kept.
    vyn_config_base_clear(response->config);
    return 0;
  }
  return 1;
}

size_t vyn_config_builder_write_config(const vyn_config_info* entry, uint8_t* cursor, size_t capacity) {
  if (entry == nullptr) return 0;
  return Emit(EncodeEntry(*entry), cursor, capacity);
}

size_t vyn_config_pack_config_model(const vyn_config_base* set, uint8_t* buffer, size_t capacity) {
  if (set == nullptr) return 0;
  std::string out;
  for (int32_t i = 0; i < set->count; ++i) {
    std::string entry = EncodeEntry(*set->configs[i]);
    if (TooLong(entry)) return 0;
    PutMessage(out, 5, entry);
  }
  if (set->opaque != nullptr) {
    std::string opaque;
    PutTag(opaque, 5, kWireVarint);
    PutVarint64(opaque, static_cast<uint64_t>(set->opaque->first));
    PutTag(opaque, 6, kWireVarint);
    PutVarint64(opaque, static_cast<uint64_t>(set->opaque->second));
    if (set->opaque->text != nullptr) PutText(opaque, 7, set->opaque->text);
    PutMessage(out, 8, opaque);
  }
  return Emit(out, buffer, capacity);
}

// An entry is taken when its content (field 3) is read, with the type and
// version read before it. Fields are read while fewer than the stated length
// have been consumed; a field that starts inside the stated length is read
// whole even when it ends beyond it (but never beyond `available`), and the
// next entry starts where the last field ended.
size_t vyn_config_parse_config(const uint8_t* bytes, size_t available, vyn_config_base* set) {
  if (bytes == nullptr || set == nullptr) return 0;
  Reader r{bytes, bytes + available};
  uint32_t len = 0;
  if (!r.Length(&len)) return 0;
  const uint8_t* body = r.p;
  char* type = nullptr;
  int64_t version = 0;
  bool ok = true;
  while (ok && static_cast<size_t>(r.p - body) < len) {
    uint32_t tag = 0;
    if (!r.Varint32(&tag)) {
      ok = false;
      break;
    }
    uint32_t field = tag >> 3, wire = tag & 7;
    if (field == 1 && wire == kWireLength) {
      char* text = nullptr;
      ok = r.Text(&text);
      if (ok) ReplaceText(&type, text);
    } else if (field == 2 && wire == kWireVarint) {
      uint64_t v = 0;
      ok = r.Varint(&v);
      version = static_cast<int64_t>(v);
    } else if (field == 3 && wire == kWireLength) {
      char* content = nullptr;
      ok = r.Text(&content);
      // An entry that cannot be copied (out of memory) is left out; the
      // entries after it are still read.
      if (ok && type != nullptr) (void)vyn_config_base_add_config_info(set, type, version, content);
      free(content);
    } else {
      ok = r.Skip(wire);
    }
  }
  free(type);
  return ok ? static_cast<size_t>(r.p - bytes) : 0;
}

size_t vyn_config_parse_opaque(const uint8_t* bytes, size_t available, vyn_config_base* set) {
  if (bytes == nullptr || set == nullptr) return 0;
  Reader r{bytes, bytes + available};
  uint32_t len = 0;
  if (!r.Length(&len)) return 0;
  if (!ReadOpaqueBody(Reader{r.p, r.p + len}, set)) return 0;
  return static_cast<size_t>(r.p + len - bytes);
}

int vyn_config_parse_config_model(const uint8_t* bytes, size_t length, vyn_config_base* set) {
  if (bytes == nullptr || length == 0 || set == nullptr) return 0;
  Reader r{bytes, bytes + length};
  bool read_any = false;
  while (r.left() > 0) {
    const uint8_t* at = r.p;
    uint32_t tag = 0;
    if (!r.Varint32(&tag) || tag != Tag(5, kWireLength)) {
      r.p = at;
      break;
    }
    size_t n = vyn_config_parse_config(r.p, r.left(), set);
    if (n == 0) return read_any ? 1 : 0;
    r.p += n;
    read_any = true;
  }
  if (r.left() > 0) {
    uint32_t tag = 0;
    if (r.Varint32(&tag) && tag == Tag(8, kWireLength)) {
      if (vyn_config_parse_opaque(r.p, r.left(), set) != 0) read_any = true;
    }
  }
  return read_any ? 1 : 0;
}

}  // extern "C"
