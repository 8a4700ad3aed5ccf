// A growable byte area under a database table: either private memory or a
// whole file mapped shared (so the table survives the process).
//
// A source answers its area through buffer()/size(); realloc() answers the
// new area (the old one is gone, contents kept) or nullptr, in which case
// the old area stays valid. A file source that cannot grow switches the
// engine off (memdb::DisableEngine) and logs why.
//
// Thread safety: none; a source belongs to one database, which serialises
// its users.
#pragma once

#include <cstddef>
#include <cstdint>

#include "monitor/memory/memory_db_support.h"

class tvk_zarn_buffer_source {
 public:
  virtual ~tvk_zarn_buffer_source() = default;
  virtual void* realloc(size_t new_size) = 0;
  // Like realloc(), with every byte of the new area 0 (a file is emptied
  // and grown again, which costs no writes); on failure nothing is left.
  virtual void* realloc_zeroed(size_t new_size) = 0;
  virtual void free() = 0;
  virtual bool init_fail() const = 0;

  void* buffer() const { return buffer_; }
  size_t size() const { return size_; }

 protected:
  void* buffer_ = nullptr;
  size_t size_ = 0;
};

class buffer_source_memory final : public tvk_zarn_buffer_source {
 public:
  buffer_source_memory() = default;
  ~buffer_source_memory() override;
  buffer_source_memory(const buffer_source_memory&) = delete;
  buffer_source_memory& operator=(const buffer_source_memory&) = delete;

  void* realloc(size_t new_size) override;
  void* realloc_zeroed(size_t new_size) override;
  void free() override;
  bool init_fail() const override { return false; }
};

class buffer_source_file final : public tvk_zarn_buffer_source {
 public:
  // Opens or creates folder/name; a non-empty file is mapped whole.
  buffer_source_file(const char* folder, const char* name);
  ~buffer_source_file() override;
  buffer_source_file(const buffer_source_file&) = delete;
  buffer_source_file& operator=(const buffer_source_file&) = delete;

  // Sets the file to `new_size` rounded up to whole pages and maps it anew.
  void* realloc(size_t new_size) override;
  void* realloc_zeroed(size_t new_size) override;
  void free() override;
  bool init_fail() const override { return fd_ < 0; }

 private:
  int fd_ = -1;
  char name_[memdb::kMaxPathBytes] = {};
};
