// The image database: the process's sorted image list in "image_infos.dat"
// with the main executable marked as the application's, translation of
// addresses to (UUID, offset), the callbacks' edge cases and files of a
// killed or damaged run.
#include "monitor/memory/dyld_image_info_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "Platform/loader/loader.h"
#include "Platform/system/bundle.h"
#include "monitor/memory/memory_db_support.h"
#include "tests/monitor_memory/memdb_file_checks.h"
#include "tests/monitor_memory/memdb_test_util.h"

namespace {

using memdb_test::TempFolder;

using memdb_test::CheckSortedWithMainAsApp;
using memdb_test::ExecutableName;

// An empty string also answers true; the caller checks the length first.
bool IsLowerHex(const char* text) {
  for (const char* at = text; *at != '\0'; ++at) {
    if (!((*at >= '0' && *at <= '9') || (*at >= 'a' && *at <= 'f'))) return false;
  }
  return true;
}

TEST(DyldImageInfoDbTest, AppUuidIsTheMainExecutablesBuildIdText) {
  const char* uuid = app_uuid();
  // The other checks need the main image's range to contain a function of this executable.
  ASSERT_EQ(strlen(uuid), 32u);  // the toolchain writes a 20-byte build id
  EXPECT_TRUE(IsLowerHex(uuid)) << uuid;
  app_image_range range = app_image_info();
  uint64_t code = reinterpret_cast<uint64_t>(&ExecutableName);
  EXPECT_LE(range.start, code);
  EXPECT_GT(range.end, code);
}

TEST(DyldImageInfoDbTest, TheRunsFileIsSortedAndMarksTheMainExecutable) {
  TempFolder folder;
  tvk_zarn_dyld_image_info_db* db = prepare_dyld_image_logger(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(memdb_test::FileSize(folder.File("image_infos.dat")), memdb_test::ExpectedImageFileSize());
  CheckSortedWithMainAsApp(db);
  // System libraries are not the application's.
  bool libc_seen = false;
  // Scans every image, requiring that libc.so is listed and that no libc.so record is marked as
  // the application's.
  for (uint32_t i = 0; i < db->count; ++i) {
    if (strstr(db->images[i].name, "libc.so") != nullptr) {
      libc_seen = true;
      EXPECT_EQ(db->images[i].is_app, 0);
    }
  }
  EXPECT_TRUE(libc_seen);
  // The file is a byte copy of the table.
  std::string bytes = memdb_test::ReadBytes(folder.File("image_infos.dat"));
  ASSERT_GE(bytes.size(), sizeof(tvk_zarn_dyld_image_info_db));
  tvk_zarn_dyld_image_info_db copy;
  // The file's leading bytes are read as the struct itself, so count and the whole images array
  // compare byte for byte with the live table.
  memcpy(&copy, bytes.data(), sizeof(copy));
  EXPECT_EQ(copy.count, db->count);
  EXPECT_EQ(memcmp(copy.images, db->images, sizeof(copy.images)), 0);
  dyld_image_info_db_close(db);  // the in-memory table stays, without a file
  EXPECT_EQ(db->fd, -1);
  EXPECT_GT(db->count, 1u);
}

TEST(DyldImageInfoDbTest, TranslatesAddressesToImageOffsets) {
  TempFolder folder;
  tvk_zarn_dyld_image_info_db* db = prepare_dyld_image_logger(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  const dyld_image_info_record* main = memdb_test::MainImage(db);
  ASSERT_NE(main, nullptr);
  // An address equal to main->end still resolves to main with offset end - start. Addresses
  // outside every image get offset 0, an empty UUID and is_app 0.
  struct Case {
    const char* what;
    uint64_t address;
    uint64_t offset;
    const char* uuid;
    uint8_t is_app;
  } cases[] = {
      {"inside the executable", main->start + 0x40, 0x40, main->uuid, 1},
      {"the image's end", main->end, main->end - main->start, main->uuid, 1},
      {"outside every image", 0x10, 0, "", 0},
      {"the highest address", ~uint64_t{0} - 16, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Alone, and after an address of the same image (the reused match).
    for (bool after_same : {false, true}) {
      // Only slot 0 is checked. Slot 1 is either another address inside main or 0x10, which lies
      // in no image.
      uint64_t addresses[2] = {c.address, after_same ? main->start + 8 : 0x10};
      uint64_t offsets[2];
      const char* uuids[2];
      const char* names[2];
      uint8_t is_app[2];
      dyld_image_info_db_transform_frames(db, addresses, offsets, uuids, names, is_app, 2);
      EXPECT_EQ(offsets[0], c.offset);
      EXPECT_STREQ(uuids[0], c.uuid);
      EXPECT_EQ(is_app[0], c.is_app);
    }
  }
  dyld_image_info_db_close(db);
}

TEST(DyldImageInfoDbTest, CallbacksReplaceKnownImagesAndIgnoreUnknownRemovals) {
  TempFolder folder;
  tvk_zarn_dyld_image_info_db* db = prepare_dyld_image_logger(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  uint32_t count = db->count;
  const dyld_image_info_record* main = memdb_test::MainImage(db);
  ASSERT_NE(main, nullptr);
  const void* header = reinterpret_cast<const void*>(main->header);
  dyld_image_info_remove_image(reinterpret_cast<const void*>(0x1000), 0);  // not listed
  EXPECT_EQ(db->count, count);
  // Loading a listed image again replaces its record in place.
  intptr_t slide = 0;
  bool found = false;
  for (const plat::loader::Image& image : plat::loader::Images()) {
    if (image.header == header) {
      slide = image.slide;
      found = true;
    }
  }
  ASSERT_TRUE(found);
  dyld_image_info_record before = *main;
  dyld_image_info_add_image(header, slide);
  EXPECT_EQ(db->count, count);
  // Re-adding a listed image must leave both the image count and the record's bytes unchanged.
  EXPECT_EQ(memcmp(&before, memdb_test::MainImage(db), sizeof(before)), 0);
  dyld_image_info_db_close(db);
}

TARVO_CHILD_ENTRY(ImageInfosKilledRun) {
  // Builds the image file in the child and dies before any close. Exit code 3 marks a failed
  // prepare; 4 is reached only if SIGKILL did not end the process.
  if (prepare_dyld_image_logger(memdb_test::ChildFolder()) == nullptr) return 3;
  raise(SIGKILL);
  return 4;
}

TEST(DyldImageInfoDbFileTest, TheNextRunReadsTheImagesOfAKilledRun) {
  TempFolder folder;
  memdb_test::RunKilledChild("ImageInfosKilledRun", folder.path);
  tvk_zarn_dyld_image_info_db* db = dyld_image_info_db_open_or_create(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  CheckSortedWithMainAsApp(db);  // the child is this executable
  dyld_image_info_db_close(db);
}

// A process whose main bundle is unknown marks no image as the
// application's and has no application UUID (a child: the image list is
// made once per process).
TARVO_CHILD_ENTRY(ImageInfosWithoutBundle) {
  // Clears the main bundle paths before the first prepare in this process. Each return code from 3
  // to 6 names the check that failed.
  plat::SetMainBundlePathsForTesting("", "");
  tvk_zarn_dyld_image_info_db* db = prepare_dyld_image_logger(memdb_test::ChildFolder());
  if (db == nullptr || db->count < 2) return 3;
  for (uint32_t i = 0; i < db->count; ++i) {
    if (db->images[i].is_app != 0) return 4;
  }
  if (app_uuid()[0] != '\0') return 5;
  if (app_image_info().start != 0 || app_image_info().end != 0) return 6;
  return 0;
}

TEST(DyldImageInfoDbFileTest, WithoutABundleNoImageIsTheApplications) {
  TempFolder folder;
  // The child learns the folder from the kFolderEnv variable in its environment. Exit status 0
  // means every check held.
  int status = tarvo_test::RunChildEntry("ImageInfosWithoutBundle",
                                         {std::string(memdb_test::kFolderEnv) + "=" + folder.path});
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DyldImageInfoDbFileTest, DamagedFilesAreBoundedOrRecreated) {
  // Counts above 1,024 and a 1,000-byte file must leave no images, while names without terminators
  // keep the images. In every case the file must come back at the expected size.
  struct Case {
    const char* what;
    void (*damage)(std::string*);
    bool keeps_images;
  } cases[] = {
      {"count above 1024", [](std::string* b) { uint32_t n = 5000; memcpy(&(*b)[8], &n, 4); }, false},
      {"wrong size", [](std::string* b) { b->resize(1000); }, false},
      {"unterminated names", [](std::string* b) {
         // Writes 63 'z' bytes at offset 16 of each of four 88-byte strides starting at byte 32,
         // leaving no zero byte within those spans.
         for (size_t i = 32; i < 32 + 88 * 4; i += 88) memset(&(*b)[i + 16], 'z', 63);
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    {
      tvk_zarn_dyld_image_info_db* db = prepare_dyld_image_logger(folder.path.c_str());
      ASSERT_NE(db, nullptr);
      dyld_image_info_db_close(db);
    }
    std::string bytes = memdb_test::ReadBytes(folder.File("image_infos.dat"));
    c.damage(&bytes);
    memdb_test::WriteBytes(folder.File("image_infos.dat"), bytes);
    tvk_zarn_dyld_image_info_db* db = dyld_image_info_db_open_or_create(folder.path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(memdb_test::FileSize(folder.File("image_infos.dat")), memdb_test::ExpectedImageFileSize());
    EXPECT_EQ(db->count > 0, c.keeps_images);
    for (uint32_t i = 0; i < db->count; ++i) {
      // Whatever the damage, every reopened UUID must stay within 32 characters and every name
      // within 29.
      EXPECT_LT(strlen(db->images[i].uuid), 33u);
      EXPECT_LT(strlen(db->images[i].name), 30u);
    }
    dyld_image_info_db_close(db);
  }
}

// The image database reports code 30 for both a missing folder and an over-long path, whether
// opened through open_or_create or prepare_dyld_image_logger.
TEST(DyldImageInfoDbFileTest, OpenFailuresAnswerTheirCode) {
  TempFolder folder;
  memdb::SetErrCode(0);
  EXPECT_EQ(dyld_image_info_db_open_or_create((folder.path + "/missing").c_str()), nullptr);
  EXPECT_EQ(memdb::ErrCode(), 30);
  memdb::SetErrCode(0);
  EXPECT_EQ(prepare_dyld_image_logger((folder.path + "/" + std::string(1100, 'c')).c_str()), nullptr);
  EXPECT_EQ(memdb::ErrCode(), 30);
}

TEST(DyldImageInfoDbFileTest, BundleHelpersCutAndTerminate) {
  char buffer[8];
  memset(buffer, 'x', sizeof(buffer));
  // An 8-byte buffer receives the first 7 characters of the executable path plus a terminator.
  tvk_zarn_bundleHelperGetAppName(buffer, sizeof(buffer));
  EXPECT_EQ(strlen(buffer), 7u);
  EXPECT_EQ(std::string(buffer), plat::MainExecutablePath().substr(0, 7));
  char big[1024];
  tvk_zarn_bundleHelperGetAppBundleName(big, sizeof(big));
  // The bundle name comes back as the main bundle path with a trailing slash.
  EXPECT_EQ(std::string(big), plat::MainBundlePath() + "/");
  // Neither a null buffer nor a zero size may write anything, which the unchanged 'q' confirms for
  // the zero-size call.
  tvk_zarn_bundleHelperGetAppName(nullptr, 5);  // nothing to write into
  buffer[0] = 'q';
  tvk_zarn_bundleHelperGetAppName(buffer, 0);
  EXPECT_EQ(buffer[0], 'q');
}

}  // namespace
