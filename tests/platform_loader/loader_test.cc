// The loader's view of images: every scan lists what the dynamic linker
// lists, a refresh reports what a host loaded and unloaded with its own
// dlopen/dlclose, the image holding an address is found without a scan, and
// a crash in a library the host loaded after the crash reporter started is
// reported with that library.
#include "Platform/loader/loader.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "Platform/system/file.h"
#include "tests/support/child_entry.h"
#include "tests/support/crash_child_env.h"
#include "tests/support/loaded_plugin.h"

namespace {

// True when text ends with end; an empty end always matches.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Returns the running executable's path from /proc/self/exe, or an empty string when readlink
// fails. readlink does not terminate the text, so the length it returns bounds the string.
std::string ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The dynamic linker's own list: (header, path) of every image with a file.
std::vector<std::pair<const void*, std::string>> LinkerImages() {
  std::vector<std::pair<const void*, std::string>> images;
  // For each loaded object, header is the address where its segment at file offset 0, and so its
  // ELF header, is mapped: the load bias plus that segment's virtual address.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<std::vector<std::pair<const void*, std::string>>*>(data);
        const void* header = nullptr;
        for (int i = 0; i < info->dlpi_phnum && header == nullptr; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_offset == 0) {
            header = reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          }
        }
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        // Objects with no such segment have no mapped header and are skipped.
        if (header == nullptr) return 0;
        // When nothing has been collected yet, an entry with an empty name is taken as the
        // executable, and its path comes from /proc/self/exe.
        if (name.empty() && out->empty()) out->push_back({header, ExecutablePath()});
        // Only names containing a slash are kept. An empty name never passes this check, so the
        // executable is not added twice.
        if (name.find('/') != std::string::npos) out->push_back({header, name});
        return 0;
      },
      &images);
  return images;
}

// Puts the loader's list in the same (header, path) shape, so EXPECT_EQ compares both lists entry
// by entry, in order.
std::vector<std::pair<const void*, std::string>> LayerImages() {
  std::vector<std::pair<const void*, std::string>> images;
  for (const plat::loader::Image& image : plat::loader::Images()) images.push_back({image.header, image.path});
  return images;
}

// Adds and removes the layer reported, in order.
std::mutex g_seen_mu;
// Every access to this list, from both callbacks and TakeSeen, holds g_seen_mu.
std::vector<std::pair<char, const void*>> g_seen;
// '+' marks an added image; the second argument is not used here.
void SeenAdded(const void* header, intptr_t) {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  g_seen.push_back({'+', header});
}
void SeenRemoved(const void* header, intptr_t) {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  g_seen.push_back({'-', header});
}
// Hands back the events recorded so far and leaves the list empty.
std::vector<std::pair<char, const void*>> TakeSeen() {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  return std::exchange(g_seen, {});
}

// First in this file: the first scan of the process makes room for a few
// images only and must scan again with more.
TEST(LoaderTest, ScansListEveryImageTheLinkerLists) {
  // The lists are compared both before and after dlopen, so a newly loaded plugin must show up in
  // the next scan at the linker's position.
  EXPECT_EQ(LayerImages(), LinkerImages());
  void* plugin = dlopen(TARVO_LOADED_PLUGIN_PATH, RTLD_NOW);
  ASSERT_NE(plugin, nullptr) << dlerror();
  EXPECT_EQ(LayerImages(), LinkerImages());
  // dlclose returns 0 on success.
  ASSERT_EQ(dlclose(plugin), 0);
}

TEST(LoaderTest, RefreshReportsWhatTheHostLoadedAndUnloadedItself) {
  plat::loader::RegisterAddImageCallback(&SeenAdded);
  plat::loader::RegisterRemoveImageCallback(&SeenRemoved);
  TakeSeen();  // the images already loaded
  void* plugin = dlopen(TARVO_LOADED_PLUGIN_PATH, RTLD_NOW);
  ASSERT_NE(plugin, nullptr) << dlerror();
  plat::loader::Image image;
  // The plugin is found by address before any Refresh, so ImageContaining needs no prior scan to
  // know about it.
  ASSERT_TRUE(plat::loader::ImageContaining(dlsym(plugin, tarvo_test::kPluginAllocate), &image));
  plat::loader::Refresh();
  // Exactly one event is expected: the plugin's header, reported as an add.
  EXPECT_EQ(TakeSeen(), (std::vector<std::pair<char, const void*>>{{'+', image.header}}));
  // The path the loader holds for that header must end with the plugin's file name.
  const char* path = plat::loader::PathForHeader(image.header);
  ASSERT_NE(path, nullptr);
  EXPECT_TRUE(EndsWith(path, std::string("/") + tarvo_test::kLoadedPluginFile)) << path;
  plat::loader::Refresh();  // nothing changed since
  EXPECT_TRUE(TakeSeen().empty());
  ASSERT_EQ(dlclose(plugin), 0);
  // After dlclose, the next refresh reports the same header as removed.
  plat::loader::Refresh();
  EXPECT_EQ(TakeSeen(), (std::vector<std::pair<char, const void*>>{{'-', image.header}}));
}

int g_on_the_heap_not_in_an_image = 0;

TEST(LoaderTest, ImageContainingAnAddressNamesItsImage) {
  void* plugin = dlopen(TARVO_LOADED_PLUGIN_PATH, RTLD_NOW);
  ASSERT_NE(plugin, nullptr) << dlerror();
  const auto linker = LinkerImages();
  // Looks up the header the linker gives for a path, or null when no image has that path.
  auto header_of = [&](const std::string& path) -> const void* {
    for (const auto& [header, p] : linker) {
      if (p == path) return header;
    }
    return nullptr;
  };
  int on_the_stack = 0;
  // Stack and heap addresses lie in no image, so these cases expect no match.
  std::unique_ptr<int> on_the_heap(new int(0));
  struct Case {
    const char* name;
    const void* address;
    bool found;
    std::string path_end;  // of the image's path
  } cases[] = {
      {"a function of a library the host loaded", dlsym(plugin, tarvo_test::kPluginAllocate), true,
       std::string("/") + tarvo_test::kLoadedPluginFile},
      {"a function of the executable", reinterpret_cast<const void*>(&ExecutablePath), true, ExecutablePath()},
      {"data of the executable", &g_on_the_heap_not_in_an_image, true, ExecutablePath()},
      // (One no sanitizer's runtime stands in for.)
      {"a function of the C library", reinterpret_cast<const void*>(&gnu_get_libc_version), true, ".so.6"},
      {"the stack", &on_the_stack, false, ""},
      {"the heap", on_the_heap.get(), false, ""},
      {"null", nullptr, false, ""},
  };
  // Each found case must end with the expected path, and its header must equal the one the linker
  // gives, so ImageContaining agrees with dl_iterate_phdr.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::loader::Image image;
    ASSERT_EQ(plat::loader::ImageContaining(c.address, &image), c.found);
    if (!c.found) continue;
    EXPECT_TRUE(EndsWith(image.path, c.path_end)) << image.path;
    EXPECT_EQ(image.header, header_of(image.path));
  }
  ASSERT_EQ(dlclose(plugin), 0);
}

// --- a crash in a library loaded after the crash reporter started -----------

constexpr char kStoreEnv[] = "TARVO_CRASH_STORE";
// The child and the parent both use this bundle name, so the parent reads the report from the
// place the child wrote it.
constexpr char kBundle[] = "loadertest";

// Runs in a child process. It installs the crash reporter, then loads the plugin and calls its
// crash function. Each return code names the step that failed, and 93 means the call returned
// without crashing.
TARVO_CHILD_ENTRY(CrashInLibraryLoadedLater) {
  auto& reporter = plat::crash::CrashReporter::Shared();
  reporter.SetStoreFolder(std::getenv(kStoreEnv));
  reporter.SetBundleName(kBundle);
  if (!reporter.Install()) return 90;
  void* plugin = dlopen(TARVO_LOADED_PLUGIN_PATH, RTLD_NOW);
  if (plugin == nullptr) return 91;
  auto crash = reinterpret_cast<tarvo_test::PluginCrashFn>(dlsym(plugin, tarvo_test::kPluginCrash));
  if (crash == nullptr) return 92;
  crash();
  return 93;
}

TEST(LoaderCrashTest, CrashInALibraryTheHostLoadedAfterStartNamesTheLibrary) {
  // mkdtemp replaces the XXXXXX in place, giving a fresh folder for the store and the child's log.
  char pattern[] = "/tmp/tarvo-loader-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string store = root + "/store";
  std::vector<std::string> env = tarvo_test::CrashChildEnvironment();
  // Tells the child where to write its report, through the variable the entry above reads.
  env.push_back(std::string(kStoreEnv) + "=" + store);
  const int status = tarvo_test::RunChildEntry("CrashInLibraryLoadedLater", env, root + "/child.log");
  // The child must die by a signal, SIGSEGV, and not exit with one of its step codes.
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  auto& reporter = plat::crash::CrashReporter::Shared();
  reporter.SetStoreFolder(store);
  reporter.SetBundleName(kBundle);
  // Exactly one report is expected; its id is text that is read as a hexadecimal number.
  const auto ids = reporter.ReportIds();
  ASSERT_EQ(ids.size(), 1u);
  const auto report = reporter.ReadReport(std::stoull(ids[0], nullptr, 16));
  ASSERT_TRUE(report);
  const std::string library = std::string("/") + tarvo_test::kLoadedPluginFile;
  const plat::Value& images = (*report)["binary_images"];
  uint64_t start = 0;
  uint64_t size = 0;
  // Finds the library's entry among the report's images; if several entries match, the last one
  // wins.
  for (size_t i = 0; i < images.size(); ++i) {
    if (!EndsWith(images.At(i)["name"].AsString(), library)) continue;
    start = static_cast<uint64_t>(images.At(i)["image_addr"].AsInt());
    size = static_cast<uint64_t>(images.At(i)["image_size"].AsInt());
  }
  ASSERT_NE(start, 0u) << "no image entry for the library";
  // The crashed instruction lies in that image.
  const plat::Value& registers = (*report)["crash"]["threads"].At(0)["registers"]["basic"];
#if defined(__x86_64__)
  const uint64_t pc = static_cast<uint64_t>(registers["rip"].AsInt());
#else
  const uint64_t pc = static_cast<uint64_t>(registers["pc"].AsInt());
#endif
  // pc must fall in [start, start + size), the library's range as the reporter recorded it. This
  // shows the reporter knew of a library loaded after Install.
  EXPECT_TRUE(pc >= start && pc < start + size) << std::hex << pc << " outside " << start << " + " << size;
  (void)plat::file::RemoveAll(root);
}

}  // namespace
