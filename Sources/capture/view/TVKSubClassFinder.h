// TVKSubClassFinder lists the proper subclasses of a class among the classes
// one loaded image defines, and hands each to a block on the main thread.
//
// Thread safety: findSubClass() may run on any thread; the listing runs on
// the calling thread (or, with findSubClassAsync(), on the finder's queue)
// and the block always on the main thread, in the image's order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/runtime/runtime.h"

class TVKDispatchQueue;

class TVKSubClassFinder {
 public:
  using ClassBlock = std::function<void(plat::Class*)>;
  static std::shared_ptr<TVKSubClassFinder> finder(std::shared_ptr<TVKDispatchQueue> queue);
  explicit TVKSubClassFinder(std::shared_ptr<TVKDispatchQueue> queue) : dispatchQueue_(std::move(queue)) {}

  void findSubClass(const std::string& imagePath, plat::Class* clazz, ClassBlock block);
  void findSubClassAsync(const std::string& imagePath, plat::Class* clazz, ClassBlock block);
  // Whether `superclass` is a proper superclass of `cls`.
  static bool isClass(const plat::Class* cls, const plat::Class* subClassOf);

  const std::shared_ptr<TVKDispatchQueue>& dispatchQueue() const { return dispatchQueue_; }

 private:
  const std::shared_ptr<TVKDispatchQueue> dispatchQueue_;
};
