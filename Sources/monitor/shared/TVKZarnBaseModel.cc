/*
 * Archives a record's fields as one JSON object and reads them back through the same field list. A
 * record's archiveFields hands each field to a TVKZarnCoder. In encode mode the coder writes the
 * field under its key; in decode mode it overwrites the field only when the key holds a value of a
 * usable type. Byte structures travel as hexadecimal text. encodeWithCoder and initWithCoder drive
 * the coder over a JSON object, and the data and file functions wrap them with JSON text and a
 * size-limited file.
 */
#include "monitor/shared/TVKZarnBaseModel.h"

#include <limits>

namespace {

// Archives are small state records; anything bigger is no archive of ours.
constexpr size_t kMaxArchiveSize = 4u << 20;

// The value 0 to 15 of one hexadecimal digit of either case, or -1 for any other character, so
// Bytes can reject the whole text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// An encoding coder turns a non-object archive into an empty object so every Set has somewhere to
// go; a decoding coder leaves the archive alone, and Find then answers null for every key.
TVKZarnCoder::TVKZarnCoder(Mode mode, plat::Value* archive) : mode_(mode), archive_(archive) {
  if (mode_ == Mode::kEncode && !archive_->is_object()) *archive_ = plat::Value::MakeObject();
}

const plat::Value* TVKZarnCoder::Find(const char* key) const {
  if (!archive_->is_object()) return nullptr;
  return archive_->Find(key);
}

void TVKZarnCoder::field(const char* key, bool& value) {
  if (mode_ == Mode::kEncode) {
    archive_->Set(key, value);
  } else if (const plat::Value* v = Find(key)) {
    // An integer is also read as a flag, 0 as false and anything else as true; any other type
    // keeps the current value.
    if (v->is_bool()) value = v->AsBool();
    else if (v->is_int()) value = v->AsInt() != 0;
  }
}

void TVKZarnCoder::field(const char* key, int32_t& value) {
  if (mode_ == Mode::kEncode) {
    archive_->Set(key, static_cast<int64_t>(value));
  } else if (const plat::Value* v = Find(key); v && v->is_int()) {
    int64_t n = v->AsInt();
    // A stored number outside the 32-bit range, such as 3000000000, leaves the field unchanged
    // instead of truncating it.
    if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
      value = static_cast<int32_t>(n);
    }
  }
}

void TVKZarnCoder::field(const char* key, uint32_t& value) {
  if (mode_ == Mode::kEncode) {
    archive_->Set(key, static_cast<int64_t>(value));
  } else if (const plat::Value* v = Find(key); v && v->is_int()) {
    int64_t n = v->AsInt();
    // Negative numbers and numbers above 4294967295 are ignored, so a stored -1 never becomes
    // 4294967295.
    if (n >= 0 && n <= std::numeric_limits<uint32_t>::max()) value = static_cast<uint32_t>(n);
  }
}

void TVKZarnCoder::field(const char* key, int64_t& value) {
  if (mode_ == Mode::kEncode) {
    archive_->Set(key, value);
  } else if (const plat::Value* v = Find(key); v && v->is_int()) {
    value = v->AsInt();
  }
}

void TVKZarnCoder::field(const char* key, uint64_t& value) {
  // JSON integers of the archive are signed 64-bit: the bits are kept, so
  // values above INT64_MAX come back unchanged.
  if (mode_ == Mode::kEncode) {
    archive_->Set(key, static_cast<int64_t>(value));
  } else if (const plat::Value* v = Find(key); v && v->is_int()) {
    value = static_cast<uint64_t>(v->AsInt());
  }
}

void TVKZarnCoder::field(const char* key, double& value) {
  if (mode_ == Mode::kEncode) {
    archive_->Set(key, value);
  } else if (const plat::Value* v = Find(key); v && v->is_number()) {
    value = v->AsDouble();
  }
}

void TVKZarnCoder::field(const char* key, std::string& value) {
  if (mode_ == Mode::kEncode) {
    archive_->Set(key, value);
  } else if (const plat::Value* v = Find(key); v && v->is_string()) {
    value = v->str();
  }
}

void TVKZarnCoder::field(const char* key, std::optional<std::string>& value) {
  if (mode_ == Mode::kEncode) {
    // nullopt writes no key at all, and on decode an absent key leaves the optional as it is
    // rather than resetting it.
    if (value) archive_->Set(key, *value);
  } else if (const plat::Value* v = Find(key); v && v->is_string()) {
    value = v->str();
  }
}

void TVKZarnCoder::field(const char* key, plat::Value& value) {
  if (mode_ == Mode::kEncode) {
    if (!value.is_null()) archive_->Set(key, value);
  } else if (const plat::Value* v = Find(key); v && !v->is_null()) {
    value = *v;
  }
}

void TVKZarnCoder::Bytes(const char* key, void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  auto* bytes = static_cast<unsigned char*>(data);
  if (mode_ == Mode::kEncode) {
    // Two lower-case digits per byte, high nibble first: the byte 0xA7 becomes "a7".
    std::string text(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
      text[2 * i] = kDigits[bytes[i] >> 4];
      text[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    archive_->Set(key, std::move(text));
    return;
  }
  const plat::Value* v = Find(key);
  // Text of any other length, such as 6 characters for a 4-byte structure, is ignored entirely.
  if (!v || !v->is_string() || v->str().size() != size * 2) return;
  const std::string& text = v->str();
  // The digits are decoded into a scratch buffer and copied only after all of them check out, so a
  // bad digit never leaves the structure half overwritten.
  std::string decoded(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    int high = HexDigit(text[2 * i]);
    int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return;  // not our bytes: keep the field as it is
    decoded[i] = static_cast<char>((high << 4) | low);
  }
  std::memcpy(bytes, decoded.data(), size);
}

TVKZarnBaseModel::~TVKZarnBaseModel() = default;

void TVKZarnBaseModel::archiveFields(TVKZarnCoder&) {}

// Each call builds a fresh object, so the archive holds exactly the keys archiveFields sets now.
plat::Value TVKZarnBaseModel::encodeWithCoder() const {
  plat::Value archive = plat::Value::MakeObject();
  TVKZarnCoder coder(TVKZarnCoder::Mode::kEncode, &archive);
  // Encoding only reads the fields: the coder copies them into `archive`.
  const_cast<TVKZarnBaseModel*>(this)->archiveFields(coder);
  return archive;
}

std::string TVKZarnBaseModel::archivedData() const { return encodeWithCoder().ToJson(); }

bool TVKZarnBaseModel::initWithCoder(const plat::Value& archive) {
  if (!archive.is_object()) return false;
  // The coder takes a mutable pointer, so it works on a copy; this answers true even when none of
  // the keys is present.
  plat::Value copy = archive;
  TVKZarnCoder coder(TVKZarnCoder::Mode::kDecode, &copy);
  archiveFields(coder);
  return true;
}

bool TVKZarnBaseModel::unarchiveFromData(std::string_view data) {
  std::optional<plat::Value> archive = plat::Value::ParseJson(data);
  return archive && initWithCoder(*archive);
}

plat::file::FileStatus TVKZarnBaseModel::archiveToFile(const std::string& path) const {
  return plat::file::WriteFileAtomically(path, archivedData(), 0600);
}

bool TVKZarnBaseModel::unarchiveFromFile(const std::string& path) {
  std::string data;
  // The read is capped at kMaxArchiveSize (4 << 20, that is 4 MiB); any read failure answers false
  // before parsing.
  if (!plat::file::ReadStateFile(path, kMaxArchiveSize, &data).ok()) return false;
  return unarchiveFromData(data);
}
