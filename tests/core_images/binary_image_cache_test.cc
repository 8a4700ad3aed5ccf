/*
 * Tests the binary image cache and the tarvo_dl helpers against the images really loaded in the
 * process and against fake nodes. The fixture starts the one shared cache before each test, stops
 * it afterwards and resets the main bundle paths; the BinaryImageCacheQueries and TarvoDl tests
 * run without the fixture, so the cache is stopped for them. Expected UUIDs come from reading the
 * ELF build id straight from the file on disk, then formatting it with the same converter, so the
 * cache's in-memory parsing is checked against an independent reading. The library at
 * TARVO_TEST_IMAGE_PATH is opened and closed to watch images appear and disappear.
 */
#include "core/images/TVKBinaryImageCache.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "Platform/loader/loader.h"
#include "Platform/system/bundle.h"
#include "core/images/tarvo_dl.h"

namespace {

// Reads the GNU build id from the ELF file on disk, independently of the
// in-memory parsing under test.
std::vector<uint8_t> BuildIdFromFile(const std::string& path) {
  // Reads the whole file into memory; a file that cannot be opened gives an empty vector, which
  // the size check below turns into no id.
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf64_Ehdr)) return {};
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  // Section headers sit at e_shoff in the file; the 64-bit ELF layout is assumed throughout.
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_NOTE) continue;
    // Notes in a SHT_NOTE section are packed back to back from sh_offset to sh_offset + sh_size,
    // each a header followed by a name and a descriptor.
    size_t off = sh[i].sh_offset, end = off + sh[i].sh_size;
    while (off + sizeof(Elf64_Nhdr) <= end) {
      const auto* nh = reinterpret_cast<const Elf64_Nhdr*>(file.data() + off);
      size_t name = off + sizeof(Elf64_Nhdr);
      // Name and descriptor are each padded to a 4-byte boundary: a 4-byte name such as GNU with
      // its terminator adds 4, while a 5-byte name would add (5 + 3) & ~3 = 8.
      size_t desc = name + ((nh->n_namesz + 3) & ~3u);
      // Comparing 4 bytes includes the terminating NUL, so only a name of exactly GNU matches.
      if (nh->n_type == NT_GNU_BUILD_ID && std::memcmp(file.data() + name, "GNU", 4) == 0)
        return std::vector<uint8_t>(file.begin() + desc, file.begin() + desc + nh->n_descsz);
      // Steps past the padded descriptor to the next note header.
      off = desc + ((nh->n_descsz + 3) & ~3u);
    }
  }
  // No build id note gives an empty vector, which makes the 16-byte size assertion in the first
  // test fail.
  return {};
}

// The 37-byte buffer holds the 36-character dashed text plus its terminator, the same layout
// checked in the TarvoDl test; the converter reads from the start of the id.
std::string UuidText(const std::vector<uint8_t>& id) {
  char text[37];
  tarvo_dl_convertBinaryImageUUID(id.data(), text);
  return text;
}

// Returns the first image whose name contains part anywhere, or null; the pointer points into
// images and is valid only while that vector lives.
const TVKBinaryImageInfo* FindByName(const std::vector<TVKBinaryImageInfo>& images, const std::string& part) {
  for (const auto& i : images)
    if (i.name.find(part) != std::string::npos) return &i;
  return nullptr;
}

// True when addresses never decrease; empty and one-element lists count as sorted.
bool IsSorted(const std::vector<TVKBinaryImageInfo>& images) {
  for (size_t i = 1; i < images.size(); ++i)
    if (images[i - 1].address > images[i].address) return false;
  return true;
}

class BinaryImageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { TVKBinaryImageCache::shared().start(); }
  // Stopping here leaves the cache stopped for the unfixtured tests further down, which expect no
  // answers.
  void TearDown() override {
    TVKBinaryImageCache::shared().stop();
    plat::ResetMainBundlePathsForTesting();
  }
};

TEST_F(BinaryImageCacheTest, HoldsLoadedImagesInAddressOrderWithBuildIdUuids) {
  // The optional holds a value only while the cache is started.
  auto images = TVKBinaryImageCache::shared().getBinaryImages();
  ASSERT_TRUE(images.has_value());
  EXPECT_TRUE(IsSorted(*images));

  const std::string exe = plat::MainExecutablePath();
  const TVKBinaryImageInfo* main = nullptr;
  // Exact comparison, because a substring match could also hit other images whose path contains
  // the executable's.
  for (const auto& i : *images)
    if (i.name == exe) main = &i;
  ASSERT_NE(main, nullptr) << exe;
  ASSERT_NE(FindByName(*images, "libc.so"), nullptr);

  std::vector<uint8_t> id = BuildIdFromFile(exe);
  // At least 16 bytes are needed because the UUID text is built from the leading 16 bytes of the
  // id.
  ASSERT_GE(id.size(), 16u);
  ASSERT_TRUE(main->UUID.has_value());
  EXPECT_EQ(*main->UUID, UuidText(id));

  // The main executable's code lies inside its range; the end is outside.
  auto hit = TVKBinaryImageCache::shared().imageByAddress(reinterpret_cast<uint64_t>(&BuildIdFromFile));
  // BuildIdFromFile is compiled into this test executable, so its address must map to the main
  // image.
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->name, exe);
  // address + size is one past the last byte, so ranges are half-open; that address may belong to
  // a following image or to none.
  auto past = TVKBinaryImageCache::shared().imageByAddress(main->address + main->size);
  EXPECT_TRUE(!past.has_value() || past->name != exe);
}

TEST_F(BinaryImageCacheTest, DlopenAndDlcloseShowUpAndDisappear) {
  auto& cache = TVKBinaryImageCache::shared();
  // The library must not be loaded yet, otherwise the load and unload below would prove nothing.
  ASSERT_EQ(FindByName(*cache.getBinaryImages(), "libtarvo_test_image"), nullptr);

  // The cache is not restarted after dlopen, so the new image has to reach it while it is running.
  void* handle = plat::loader::DlOpen(TARVO_TEST_IMAGE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto loaded = cache.getBinaryImages();
  const TVKBinaryImageInfo* lib = FindByName(*loaded, "libtarvo_test_image");
  ASSERT_NE(lib, nullptr);
  EXPECT_TRUE(IsSorted(*loaded));
  EXPECT_EQ(lib->UUID, UuidText(BuildIdFromFile(TARVO_TEST_IMAGE_PATH)));

  // One address from dlsym lets imageByAddress, tarvo_dl_dladdr and the name lookups all be
  // checked against the same image.
  void* fn = dlsym(handle, "tarvo_test_image_function");
  ASSERT_NE(fn, nullptr);
  auto hit = cache.imageByAddress(reinterpret_cast<uint64_t>(fn));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->name, lib->name);

  Dl_info info;
  // Filled like dladdr: containing file, nearest symbol name and that symbol's address, which
  // equals fn exactly because fn is a symbol start.
  ASSERT_TRUE(tarvo_dl_dladdr(reinterpret_cast<uintptr_t>(fn), &info));
  EXPECT_STREQ(info.dli_fname, lib->name.c_str());
  ASSERT_NE(info.dli_sname, nullptr);
  EXPECT_STREQ(info.dli_sname, "tarvo_test_image_function");
  EXPECT_EQ(info.dli_saddr, fn);

  // Looked up here by a partial name with false and after closing by the full name with true;
  // UINT32_MAX means not found.
  uint32_t index = tarvo_dl_imageNamed("libtarvo_test_image", false);
  ASSERT_NE(index, UINT32_MAX);
  const uint8_t* uuid = tarvo_dl_imageUUID("libtarvo_test_image", false);
  ASSERT_NE(uuid, nullptr);
  // convertUUID turns the raw bytes into the same text the cache stores.
  EXPECT_EQ(TVKBinaryImageCache::convertUUID(uuid), lib->UUID);

  const std::string name = lib->name;
  ASSERT_EQ(plat::loader::DlClose(handle), 0);
  // After closing, the image is gone from both the cache and the tarvo_dl index.
  EXPECT_EQ(FindByName(*cache.getBinaryImages(), "libtarvo_test_image"), nullptr);
  EXPECT_EQ(tarvo_dl_imageNamed(name.c_str(), true), UINT32_MAX);
}

TEST_F(BinaryImageCacheTest, AppRelatedImagesAreTheExecutableAndItsOwnLibraries) {
  // Loaded so the app-related list has a library besides the executable; it is closed at the end.
  void* handle = plat::loader::DlOpen(TARVO_TEST_IMAGE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  auto related = TVKBinaryImageCache::shared().getAppRelatedImages();
  ASSERT_TRUE(related.has_value());
  EXPECT_NE(FindByName(*related, plat::MainExecutablePath()), nullptr);
  // Beside the executable, in a folder named like the bundle folder.
  EXPECT_NE(FindByName(*related, "libtarvo_test_image"), nullptr);
  // System libraries are left out even though the process uses them.
  EXPECT_EQ(FindByName(*related, "libc.so"), nullptr);
  EXPECT_EQ(FindByName(*related, "libstdc++"), nullptr);
  plat::loader::DlClose(handle);
}

TEST_F(BinaryImageCacheTest, ImagePathsFromImageNameIsACaseInsensitivePrefixMatch) {
  auto& cache = TVKBinaryImageCache::shared();
  // Fake images at addresses no real image has.
  const char* names[] = {"/opt/app/Demo", "/opt/app/Frameworks/DemoKit", "/opt/app/demo.dylib", "/opt/app/Other"};
  // The nodes live on this stack frame; ranges of 0x10 start at 0x100, 0x110, 0x120 and 0x130, so
  // they touch without overlapping.
  TVKBinaryImageNode nodes[4] = {};
  for (int i = 0; i < 4; ++i) {
    nodes[i].image.address = 0x100 + 0x10 * static_cast<uintptr_t>(i);
    nodes[i].image.size = 0x10;
    nodes[i].image.name = names[i];
    // Registers each fake image in the running cache alongside the real ones.
    cache.imageAdded(&nodes[i]);
  }
  // Matching is on the last path component and ignores case: demo matches Demo, DemoKit and
  // demo.dylib but not Other, even though every path starts with /opt/app.
  auto paths = cache.imagePathsFromImageName(std::string("demo"));
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (std::set<std::string>{names[0], names[1], names[2]}));
  // No name gives no answer at all rather than every image.
  EXPECT_FALSE(cache.imagePathsFromImageName(std::nullopt).has_value());

  // Range edges: start inside, start + size outside; removal by address.
  EXPECT_EQ(cache.imageByAddress(0x100)->name, names[0]);
  // 0x110 is both the end of the first range and the start of the second and maps to the second,
  // so range ends are exclusive.
  EXPECT_EQ(cache.imageByAddress(0x110)->name, names[1]);
  cache.imageRemoved(&nodes[0]);
  // Once removed, 0x100 lies in no image, and the remaining list keeps its address order.
  EXPECT_FALSE(cache.imageByAddress(0x100).has_value());
  EXPECT_TRUE(IsSorted(*cache.getBinaryImages()));
}

TEST(BinaryImageCacheQueries, NotStartedAnswersNothing) {
  // Without the fixture the cache is stopped, so each query returns an empty optional rather than
  // an empty list.
  auto& cache = TVKBinaryImageCache::shared();
  EXPECT_FALSE(cache.getBinaryImages().has_value());
  EXPECT_FALSE(cache.getAppRelatedImages().has_value());
  EXPECT_FALSE(cache.imageByAddress(reinterpret_cast<uint64_t>(&BuildIdFromFile)).has_value());
  EXPECT_FALSE(cache.imagePathsFromImageName(std::string("x")).has_value());
}

TEST(BinaryImageCacheQueries, KnownSystemLibraries) {
  struct Case {
    const char* path;
    bool known;
  } cases[] = {
      {"/x/libz.1.dylib", true},          {"libswiftCoreGraphics.dylib", true}, {"Foundation", true},
      {"/a/libsqlite3.dylib", true},      {"DemoKit", false},                   {"libzip.so", false},
      {"libobjc-trampolines", true},      {"Metal.framework", true},            {"MetalKit", false},
  };
  // The cases show this is not a plain prefix test: libz.1.dylib is known but libzip.so is not,
  // Metal.framework is known but MetalKit is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TVKBinaryImageCache::isKnownSystemLibrary(c.path), c.known);
  }
}

TEST(BinaryImageCacheQueries, AppRelatedImageRules) {
  // The main bundle paths are set to the same fake app the cases pass in, and reset at the end so
  // later tests see the real executable.
  plat::SetMainBundlePathsForTesting("/apps/Demo.app", "/apps/Demo.app/Demo");
  struct Case {
    const char* path;
    const char* bundle;
    bool related;
  } cases[] = {
      {"/apps/Demo.app/Demo", "/apps/Demo.app", true},
      {"/apps/Demo.app/Frameworks/Kit.framework/Kit", "/apps/Demo.app", true},
      {"/apps/Demo.app/PlugIns/Ext", "/apps/Demo.app", true},
      {"/apps/Demo.app/Contents/Frameworks/Kit", "/apps/Demo.app", true},
      {"/elsewhere/DemoHelpers/lib.so", "/apps/Demo.app", true},  // contains the bundle's name
      {"/elsewhere/lib.so", "/apps/Demo.app", false},
      {"/usr/lib/libDemo.so", "/apps/Demo.app", false},           // system path wins
      {"/lib/x86_64-linux-gnu/libc.so.6", "/apps/Demo.app", false},
      {"/apps/Demo.app/Frameworks/libz.1.dylib", "/apps/Demo.app", false},
  };
  auto& cache = TVKBinaryImageCache::shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A known system library inside the bundle is still excluded, and outside the bundle a path
    // counts only when it holds the bundle's name and is not under a system folder.
    EXPECT_EQ(cache.isAppRelatedImage(c.path, c.bundle), c.related);
  }
  plat::ResetMainBundlePathsForTesting();
}

TEST(TarvoDl, PlainFunctions) {
  // A null name yields the not-found values of each function.
  EXPECT_EQ(tarvo_dl_imageNamed(nullptr, true), UINT32_MAX);
  EXPECT_EQ(tarvo_dl_imageUUID(nullptr, false), nullptr);
  // Index 0 is the main executable, found by its full path with true.
  EXPECT_EQ(tarvo_dl_imageNamed(plat::MainExecutablePath().c_str(), true), 0u);
  EXPECT_GT(tarvo_dl_imageCount(), 2u);

  const uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  char text[37];
  // 16 bytes become uppercase hex grouped 8-4-4-4-12 with dashes: 36 characters plus the
  // terminator.
  tarvo_dl_convertBinaryImageUUID(bytes, text);
  EXPECT_STREQ(text, "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_FALSE(TVKBinaryImageCache::convertUUID(nullptr).has_value());

  const char not_elf[64] = "not an image";
  // A buffer that is not an image header gives 0 from the header walk and false when read as an
  // image.
  EXPECT_EQ(tarvo_first_cmd_after_header(not_elf), 0u);
  TarvoBinaryImage image;
  EXPECT_FALSE(tarvo_dl_getBinaryImageForHeader(not_elf, "x", &image));
  // Index 0 is readable and carries a UUID pointer; -1 is out of range and gives false.
  ASSERT_TRUE(tarvo_dl_getBinaryImage(0, &image));
  EXPECT_STREQ(image.name, plat::MainExecutablePath().c_str());
  EXPECT_NE(image.uuid, nullptr);
  EXPECT_FALSE(tarvo_dl_getBinaryImage(-1, &image));

  Dl_info info;
  const char* on_stack = "x";
  // A stack address belongs to no loaded image, so the lookup reports failure.
  EXPECT_FALSE(tarvo_dl_dladdr(reinterpret_cast<uintptr_t>(&on_stack), &info));
}

}  // namespace
