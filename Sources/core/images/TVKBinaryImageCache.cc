/*
 * Keeps the loaded images in an address-sorted vector, fed by the loader's add and remove
 * callbacks through a node list headed by rootNode. The add callback reads an image's ELF facts,
 * appends a node and passes it to imageAdded, which inserts the image's info in address order. The
 * remove callback marks the node unloaded and hands a copy to imageRemoved. start() emplaces the
 * cache and activates the list, stop() drops both, and the queries copy the cache under mu_.
 */
#include "core/images/TVKBinaryImageCache.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/path.h"
#include "Platform/loader/loader.h"
#include "Platform/system/bundle.h"
#include "core/utils/TVKTypes.h"

namespace {

// The node list: rootNode heads it and never holds an image; tailNode is
// set exactly while the list is active. binary_images_mutex guards tailNode,
// appends, the removal walk and stop's freeing.
TVKBinaryImageNode rootNode{};
plat::Mutex binary_images_mutex;
TVKBinaryImageNode* tailNode GUARDED_BY(binary_images_mutex) = nullptr;
bool callbacks_registered GUARDED_BY(binary_images_mutex) = false;

// The node's address is the header pointer, which is the key the remove walk compares against.
// tailNode is checked again after the unlocked ELF read because stop() may have deactivated the
// list in the meantime; in that case the node is deleted instead of appended.
void tarvo_binary_image_was_added(const void* header, intptr_t /*slide*/) {
  {
    plat::MutexLock lock(binary_images_mutex);
    if (!tailNode) return;
  }
  const char* path = plat::loader::PathForHeader(header);
  if (!path || !*path) return;
  TarvoBinaryImage image{};
  if (!tarvo_dl_getBinaryImageForHeader(header, path, &image)) return;
  auto* node = new TVKBinaryImageNode{image, true, nullptr};
  {
    plat::MutexLock lock(binary_images_mutex);
    if (!tailNode) {
      delete node;
      return;
    }
    tailNode->next = node;
    tailNode = node;
  }
  // imageAdded takes mu_ only after binary_images_mutex is released, so the two locks never nest.
  TVKBinaryImageCache::shared().imageAdded(node);
}

// A header that never got a node (empty path, unreadable facts) finds none and leaves the cache
// alone. A found node stays listed, marked unloaded, until stop() frees it.
void tarvo_binary_image_was_removed(const void* header, intptr_t /*slide*/) {
  TVKBinaryImageNode copy{};
  {
    plat::MutexLock lock(binary_images_mutex);
    if (!tailNode) return;
    TVKBinaryImageNode* node = rootNode.next;
    while (node && reinterpret_cast<const void*>(node->image.address) != header) node = node->next;
    if (!node) return;
    node->loaded = false;
    copy = *node;
  }
  TVKBinaryImageCache::shared().imageRemoved(&copy);
}

std::string LastPathComponent(const std::string& path) { return std::string(plat::LastPathComponent(path)); }

// "Shop.app" gives "Shop" and "a.b.c" gives "a.b"; ".hidden", or a name without a dot, comes back
// whole.
std::string DeletingExtension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Views, so a literal prefix costs no string.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TVKBinaryImageCache& TVKBinaryImageCache::shared() {
  static plat::NoDestructor<TVKBinaryImageCache> instance;
  return *instance;
}

// emplace installs an empty vector, replacing any existing one, before the list goes active, so
// imageAdded finds cache_ set for every node appended.
void TVKBinaryImageCache::start() {
  {
    plat::RecursiveMutexLock lock(mu_);
    cache_.emplace();
  }
  bool register_now = false;
  {
    plat::MutexLock lock(binary_images_mutex);
    if (tailNode) return;
    tailNode = &rootNode;
    rootNode.next = nullptr;
    // callbacks_registered is never cleared, so registration happens on the first start only.
    register_now = !callbacks_registered;
    callbacks_registered = true;
  }
  if (register_now) {
    plat::loader::RegisterAddImageCallback(tarvo_binary_image_was_added);
    plat::loader::RegisterRemoveImageCallback(tarvo_binary_image_was_removed);
  } else {
    // The callbacks stay registered for the process; after a stop, feed the
    // images present now through the add path once.
    for (const auto& img : plat::loader::Images()) tarvo_binary_image_was_added(img.header, img.slide);
  }
}

// The cache goes first, which makes imageAdded a no-op and makes indexOfImage answer -1. The chain
// is detached under the lock and freed after it, while the null tailNode turns both callbacks
// away.
void TVKBinaryImageCache::stop() {
  {
    plat::RecursiveMutexLock lock(mu_);
    cache_.reset();
  }
  TVKBinaryImageNode* chain = nullptr;
  {
    plat::MutexLock lock(binary_images_mutex);
    if (!tailNode) return;
    chain = rootNode.next;
    rootNode.next = nullptr;
    tailNode = nullptr;
  }
  while (chain) {
    TVKBinaryImageNode* next = chain->next;
    delete chain;
    chain = next;
  }
}

std::optional<std::vector<TVKBinaryImageInfo>> TVKBinaryImageCache::getBinaryImages() {
  plat::RecursiveMutexLock lock(mu_);
  return cache_;
}

// Filters a copy, so the path tests run without mu_. "/Apps/Shop.app/" loses its slash, so the
// prefix and last-component tests see the bare bundle path.
std::optional<std::vector<TVKBinaryImageInfo>> TVKBinaryImageCache::getAppRelatedImages() {
  std::vector<TVKBinaryImageInfo> copy;
  {
    plat::RecursiveMutexLock lock(mu_);
    if (!cache_) return std::nullopt;
    copy = *cache_;
  }
  std::string bundle = plat::MainBundlePath();
  if (EndsWith(bundle, "/")) bundle.pop_back();
  std::vector<TVKBinaryImageInfo> out;
  for (auto& image : copy) {
    if (!image.name.empty() && isAppRelatedImage(image.name, bundle)) out.push_back(std::move(image));
  }
  return out;
}

// The system tests come first and win even inside the bundle. With bundle "/Apps/Shop.app",
// ".../Shop.app/Frameworks/Pay.framework/Pay" is app-related by its subfolder. "/opt/ShopKit.so"
// is app-related by the final test, which finds the bundle name "Shop" anywhere in the path.
bool TVKBinaryImageCache::isAppRelatedImage(const std::string& path, const std::string& mainBundlePath) {
  if (isSystemPath(path) || isKnownSystemLibrary(path)) return false;
  if (!mainBundlePath.empty() && StartsWith(path, mainBundlePath)) {
    std::string rest = path.substr(mainBundlePath.size());
    if (StartsWith(rest, "/")) rest.erase(0, 1);
    for (const char* sub : {"Contents/Frameworks/", "Contents/PlugIns/", "Frameworks/", "PlugIns/"}) {
      if (StartsWith(rest, sub)) return true;
    }
    std::string exe_name = LastPathComponent(plat::MainExecutablePath());
    if (!exe_name.empty() && EndsWith(path, exe_name)) return true;
  }
  std::string bundle_name = DeletingExtension(LastPathComponent(mainBundlePath));
  return !bundle_name.empty() && path.find(bundle_name) != std::string::npos;
}

bool TVKBinaryImageCache::isSystemPath(const std::string& path) {
  // The first eight are the system prefixes of the agent's original
  // platform; the last three are where Linux keeps its system libraries.
  static const char* const kPrefixes[] = {
      "/System/Library/", "/usr/lib/", "/Library/Frameworks/", "/Library/PrivateFrameworks/",
      "/System/iOSSupport/", "/System/Cryptexes/", "/Developer/", "/Library/Developer/CoreSimulator/",
      "/lib/", "/lib64/", "/usr/lib64/"};
  for (const char* prefix : kPrefixes) {
    if (StartsWith(path, prefix)) return true;
  }
  return false;
}

// Tests the file name only: "libz.1.dylib" matches libz because a dot follows the name, while
// "libzip.so" does not. Any file beginning with libswift matches at the end, listed or not.
bool TVKBinaryImageCache::isKnownSystemLibrary(const std::string& path) {
  static const char* const kNames[] = {
      "UIKitCore", "Foundation", "CoreFoundation", "libSystem", "libobjc", "libdispatch", "libswiftCore",
      "libswiftFoundation", "libswiftUIKit", "libswiftDarwin", "libswiftObjectiveC", "libswiftDispatch",
      "libicucore", "libsqlite3", "libz", "libcompression", "libnetwork", "libboringssl", "libapple_nghttp2",
      "libusrtcp", "libbsm", "libxar", "libquarantine", "CoreGraphics", "QuartzCore", "Metal", "IOKit",
      "Security", "SystemConfiguration", "CFNetwork", "WebKit", "JavaScriptCore", "libswift"};
  const std::string file = LastPathComponent(path);
  for (const char* name : kNames) {
    const std::string_view n = name;
    // The name itself, or the name followed by "." or "-".
    if (StartsWith(file, n) && (file.size() == n.size() || file[n.size()] == '.' || file[n.size()] == '-'))
      return true;
  }
  if (EndsWith(file, ".dylib")) {
    const std::string stem = file.substr(0, file.size() - 6);
    for (const char* name : kNames) {
      if (stem == name) return true;
    }
  }
  return StartsWith(file, "libswift");
}

std::optional<TVKBinaryImageInfo> TVKBinaryImageCache::imageByAddress(uint64_t address) {
  plat::RecursiveMutexLock lock(mu_);
  int64_t index = indexOfImage(address);
  if (index < 0) return std::nullopt;
  return (*cache_)[static_cast<size_t>(index)];
}

// Runs a case-insensitive prefix test on the file name and collects full paths; the set drops
// duplicates. "shop" finds "/a/ShopKit.so" and "/b/Shop", and an empty string finds every image
// that has a file name.
std::optional<std::set<std::string>> TVKBinaryImageCache::imagePathsFromImageName(
    const TVKOptionalString& name) {
  if (!name) return std::nullopt;
  plat::RecursiveMutexLock lock(mu_);
  if (!cache_) return std::nullopt;
  const std::string wanted = Lower(*name);
  std::set<std::string> paths;
  for (const auto& image : *cache_) {
    const std::string file = LastPathComponent(image.name);
    if (file.empty()) continue;
    if (StartsWith(Lower(file), wanted)) paths.insert(image.name);
  }
  return paths;
}

TVKOptionalString TVKBinaryImageCache::convertUUID(const uint8_t* uuid) {
  if (!uuid) return std::nullopt;
  char text[37];
  tarvo_dl_convertBinaryImageUUID(uuid, text);
  return std::string(text);
}

// Upper-bound search: low ends at the first larger address, so an equal address lands after its
// peers. For addresses [10, 20, 30] plus 20, mid 1 sets low to 2 and mid 2 sets high to 2, giving
// [10, 20, 20, 30]. Does nothing when the cache is not started or the node has no name.
void TVKBinaryImageCache::imageAdded(const TVKBinaryImageNode* node) {
  if (!node || !node->image.name) return;
  TVKBinaryImageInfo info;
  info.name = node->image.name;
  info.UUID = convertUUID(node->image.uuid);
  info.address = node->image.address;
  info.vmAddress = node->image.vmAddress;
  info.size = node->image.size;
  plat::RecursiveMutexLock lock(mu_);
  if (!cache_) return;
  size_t low = 0, high = cache_->size();
  while (low < high) {
    size_t mid = (low + high) / 2;
    if (info.address >= (*cache_)[mid].address) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  cache_->insert(cache_->begin() + static_cast<ptrdiff_t>(low), std::move(info));
}

// Erases the entry whose range holds the header address; when the cache is not started, nothing
// changes.
void TVKBinaryImageCache::imageRemoved(const TVKBinaryImageNode* node) {
  if (!node) return;
  plat::RecursiveMutexLock lock(mu_);
  int64_t index = indexOfImage(node->image.address);
  if (index >= 0) cache_->erase(cache_->begin() + index);
}

// Signed indices let high drop to -1. For entries {10, size 5} and {20, size 5} and address 22,
// mid 0 misses and low becomes 1; mid 1 spans [20, 25) and answers 1. A size-0 entry never
// matches.
int64_t TVKBinaryImageCache::indexOfImage(uint64_t address) const {
  if (!cache_ || cache_->empty()) return -1;
  int64_t low = 0, high = static_cast<int64_t>(cache_->size()) - 1;
  while (high >= low) {
    int64_t mid = (low + high) / 2;
    const auto& image = (*cache_)[static_cast<size_t>(mid)];
    if (address >= image.address && address < image.address + image.size) return mid;
    if (address < image.address) {
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  return -1;
}
