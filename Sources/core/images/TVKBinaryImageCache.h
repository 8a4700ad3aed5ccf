// TVKBinaryImageCache keeps the list of loaded images (path, load address,
// link-time text address and size, UUID text) in address order, current
// through the loader's add and remove callbacks, and answers which images
// belong to the application, which images a framework name denotes and
// which image contains an address.
//
// Thread safety: every method may be called from any thread. The cache is
// guarded by the instance's lock; the loader's node list by its own mutex;
// the two are never held together.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "core/images/tarvo_dl.h"
#include "core/utils/TVKTypes.h"

struct TVKBinaryImageInfo {
  std::string name;                 // file path
  TVKOptionalString UUID;  // 36 upper-case characters, nullopt without build id
  uint64_t vmAddress = 0;
  uint64_t address = 0;             // where the image's header is mapped
  uint64_t size = 0;
};

// One image known to the node list; nodes live until stop().
struct TVKBinaryImageNode {
  TarvoBinaryImage image;
  bool loaded;
  TVKBinaryImageNode* next;
};

class TVKBinaryImageCache {
 public:
  static TVKBinaryImageCache& shared();

  void start();
  void stop();

  // Copies; nullopt when not started.
  std::optional<std::vector<TVKBinaryImageInfo>> getBinaryImages();
  std::optional<std::vector<TVKBinaryImageInfo>> getAppRelatedImages();

  bool isAppRelatedImage(const std::string& path, const std::string& mainBundlePath);
  static bool isSystemPath(const std::string& path);
  static bool isKnownSystemLibrary(const std::string& path);

  std::optional<TVKBinaryImageInfo> imageByAddress(uint64_t address);
  // Paths of the images whose file name begins with `name` (case-insensitive);
  // nullopt when the name is absent or the cache is not started.
  std::optional<std::set<std::string>> imagePathsFromImageName(const TVKOptionalString& name);

  static TVKOptionalString convertUUID(const uint8_t* uuid);

  // Called by the loader callbacks.
  void imageAdded(const TVKBinaryImageNode* node);
  void imageRemoved(const TVKBinaryImageNode* node);

 private:
  TVKBinaryImageCache() = default;
  friend class plat::NoDestructor<TVKBinaryImageCache>;
  // Index of the image whose range holds `address`, -1 when none. Caller
  // holds mu_.
  int64_t indexOfImage(uint64_t address) const REQUIRES(mu_);

  plat::RecursiveMutex mu_;
  std::optional<std::vector<TVKBinaryImageInfo>> cache_ GUARDED_BY(mu_);
};
