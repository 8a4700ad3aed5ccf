// The loaded images of the process (text range, UUID, file name, whether
// they belong to the application), sorted by address and mirrored into
// "image_infos.dat" of the run, so that the next run can translate this
// run's return addresses into (image UUID, offset).
//
// On Linux the image UUID is the image's GNU build id: its first 16 bytes
// as 32 lower-case hexadecimal digits (the whole id when shorter; empty
// without one). The application's images are those under the main bundle's
// folder (the folder of the main executable), and the main executable is
// the image whose path is the executable's path.
//
// The table (90,144 bytes): a 32-byte head {i32 file descriptor (-1: none);
// i32 file length; u32 count; 4 unused; mapping pointer; i32 spin lock;
// 4 unused} and 1024 records of 88 bytes sorted by start. The file is a
// byte copy of the table, its size rounded up to whole pages.
//
// Thread safety: the process's in-memory table changes on whichever thread
// loads or unloads an image, under the table's spin lock; lookups take no
// lock. A table opened over an earlier run's folder belongs to its caller.
#pragma once

#include <cstddef>
#include <cstdint>

struct dyld_image_info_record {
  uint64_t start;
  uint64_t end;
  char uuid[33];
  char name[30];
  uint8_t is_app;
  uint64_t header;
};
static_assert(sizeof(dyld_image_info_record) == 88);

inline constexpr uint32_t kMaxImageInfos = 1024;

struct tvk_zarn_dyld_image_info_db {
  int32_t fd;
  int32_t file_length;
  uint32_t count;
  uint32_t unused0;
  void* mapping;
  int32_t spin_lock;
  uint32_t unused1;
  dyld_image_info_record images[kMaxImageInfos];
};
static_assert(sizeof(tvk_zarn_dyld_image_info_db) == 90144);

// The application's address range: lowest start and highest end of the
// images marked as the application's (both 0 when none).
struct app_image_range {
  uint64_t start;
  uint64_t end;
};

// The main executable's UUID text (32 hexadecimal digits, or empty). The
// first call starts the in-memory table.
const char* app_uuid(void);
app_image_range app_image_info();

// Mirrors the in-memory table into the folder's "image_infos.dat": the
// table, or nullptr with err_code 30-33.
tvk_zarn_dyld_image_info_db* prepare_dyld_image_logger(const char* folder);
// A table read from (or newly made in) the folder's file, or nullptr with
// err_code 30-33.
tvk_zarn_dyld_image_info_db* dyld_image_info_db_open_or_create(const char* folder);
// Detaches the in-memory table from its file; frees any other table.
void dyld_image_info_db_close(tvk_zarn_dyld_image_info_db* db);

// Translates `count` addresses: the offset into the image holding each
// (0 when none), its UUID text and name ("" when none) and its app flag.
// Any output array may be null. `offsets` may be `addresses`. The strings
// live as long as the table.
void dyld_image_info_db_transform_frames(const tvk_zarn_dyld_image_info_db* db, const uint64_t* addresses,
                                         uint64_t* offsets, const char** uuids, const char** names,
                                         uint8_t* is_app, size_t count);

// The bundle path part and the executable path part, cut to length - 1
// bytes and terminated; nothing for a null buffer or a length of 0.
void tvk_zarn_bundleHelperGetAppBundleName(char* buffer, size_t length);
void tvk_zarn_bundleHelperGetAppName(char* buffer, size_t length);

// The loader's callbacks (registered by the in-memory table's start).
void dyld_image_info_add_image(const void* header, intptr_t slide);
void dyld_image_info_remove_image(const void* header, intptr_t slide);
