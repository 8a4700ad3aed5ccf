// TVKZarnBaseModel is the base of the performance monitor's archived
// records (the reboot-cause analyzer's "AppReboot.dat", the memory
// statistics' "RecordList.dat"). A record is archived as one JSON object
// whose keys are the names of its fields as declared, leading underscore
// included ("_appLaunchTime"); docs/zarn-archive.md describes the format.
//
// Subclasses list their fields in archiveFields(), base class first:
//
//   void archiveFields(TVKZarnCoder& coder) override {
//     TVKZarnBaseModel::archiveFields(coder);   // (or the direct base)
//     coder.field("_launchTime", launch_time_);
//     coder.structure("_range", range_);         // raw bytes of a plain struct
//   }
//
// The same function reads and writes, so a record's format is exactly its
// field list. Decoding leaves a field whose key is absent (an older
// archive) or whose value has another type at its current value; encoding
// leaves out absent strings (nullopt).
//
// Thread safety: a record is not locked; its owner serialises access.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "Platform/foundation/value.h"
#include "Platform/system/file.h"

class TVKZarnCoder {
 public:
  enum class Mode { kEncode, kDecode };
  // `archive` is the JSON object read from (decode) or written to (encode);
  // not owned, must outlive the coder.
  TVKZarnCoder(Mode mode, plat::Value* archive);

  Mode mode() const { return mode_; }

  void field(const char* key, bool& value);
  void field(const char* key, int32_t& value);
  void field(const char* key, uint32_t& value);
  void field(const char* key, int64_t& value);
  void field(const char* key, uint64_t& value);
  void field(const char* key, double& value);
  void field(const char* key, std::string& value);
  void field(const char* key, std::optional<std::string>& value);
  void field(const char* key, plat::Value& value);  // null is left out

  // A plain structure, archived as its raw bytes (lower-case hexadecimal
  // text of sizeof(T) bytes); decoding needs exactly that many bytes.
  template <typename T>
  void structure(const char* key, T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "only plain structures are archived as bytes");
    Bytes(key, &value, sizeof(T));
  }

 private:
  void Bytes(const char* key, void* data, size_t size);
  // The value under `key` when decoding and present, else null.
  const plat::Value* Find(const char* key) const;

  Mode mode_;
  plat::Value* archive_;
};

class TVKZarnBaseModel {
 public:
  virtual ~TVKZarnBaseModel();

  // The record as a JSON object / as its JSON text.
  plat::Value encodeWithCoder() const;
  std::string archivedData() const;
  // Reads the fields found in `archive` (a JSON object); false when it is
  // none (nothing changes then).
  bool initWithCoder(const plat::Value& archive);
  bool unarchiveFromData(std::string_view data);

  // Writes the archive to `path` atomically (temporary name, sync, rename),
  // mode 0600.
  [[nodiscard]] plat::file::FileStatus archiveToFile(const std::string& path) const;
  // Reads `path` into this record; false when it is missing, unreadable or
  // no archive (the record is then unchanged).
  bool unarchiveFromFile(const std::string& path);

 protected:
  // The fields of the whole class chain; the base class has none.
  virtual void archiveFields(TVKZarnCoder& coder);
};
