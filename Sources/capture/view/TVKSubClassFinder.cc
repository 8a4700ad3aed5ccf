/*
 * Lists the classes one image defines that are proper subclasses of a given class, then calls the
 * block with each in one batch on the main queue; the async variant does the listing on the
 * finder's queue, or inline when no queue was given.
 */
#include "capture/view/TVKSubClassFinder.h"

#include <vector>

#include "core/utils/TVKDispatchQueue.h"

std::shared_ptr<TVKSubClassFinder> TVKSubClassFinder::finder(std::shared_ptr<TVKDispatchQueue> queue) {
  return std::make_shared<TVKSubClassFinder>(std::move(queue));
}

bool TVKSubClassFinder::isClass(const plat::Class* cls, const plat::Class* subClassOf) {
  // A class does not count as its own subclass, and null on either side gives false.
  if (cls == nullptr || subClassOf == nullptr || cls == subClassOf) return false;
  return cls->IsSubclassOf(subClassOf);
}

void TVKSubClassFinder::findSubClass(const std::string& imagePath, plat::Class* clazz, ClassBlock block) {
  if (clazz == nullptr || !block) return;
  std::vector<plat::Class*> found;
  for (const std::string& name : plat::ClassNamesForImage(imagePath)) {
    plat::Class* cls = plat::LookUpClass(name);
    if (isClass(cls, clazz)) found.push_back(cls);
  }
  // All matches are gathered first and handed over in a single main-queue block, so no block runs
  // during the image scan.
  TVKDispatchQueue::dispatchAsyncOnMainQueue([found = std::move(found), block = std::move(block)] {
    for (plat::Class* cls : found) block(cls);
  });
}

void TVKSubClassFinder::findSubClassAsync(const std::string& imagePath, plat::Class* clazz, ClassBlock block) {
  if (!dispatchQueue_) {
    findSubClass(imagePath, clazz, std::move(block));
    return;
  }
  auto self = std::make_shared<TVKSubClassFinder>(dispatchQueue_);
  dispatchQueue_->dispatchAsyncWithBlock([self, imagePath, clazz, block = std::move(block)]() mutable {
    self->findSubClass(imagePath, clazz, std::move(block));
  });
}
