// TVKCurrentPipeline<T> holds the pipeline a network capture service's hooks
// hand what they see to: the one of the service installed last. Installs
// replace it now and then; the hooks read it on every request, once when a
// task is made and once when it ends.
//
// The slot keeps the pipeline alive. Readers take it through a per-thread
// copy of a weak reference (TVKPublished), so a read takes no lock and
// writes no line another thread writes: only the pipeline's own count of
// references. A reader whose copy names a pipeline that was replaced and is
// gone takes the slot's lock and reads the slot itself.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <utility>

#include "Platform/foundation/mutex.h"
#include "core/event/TVKPublished.h"

template <typename T>
class TVKCurrentPipeline {
 public:
  // The pipeline set last (null before the first).
  std::shared_ptr<T> get() const {
    if (std::shared_ptr<T> pipeline = published_.Read().lock()) return pipeline;
    plat::MutexLock lock(mu_);
    return pipeline_;
  }
  void set(std::shared_ptr<T> pipeline) {
    std::shared_ptr<T> replaced;  // released after the lock
    plat::MutexLock lock(mu_);
    // Published before the one it replaces is let go: a reader that still
    // names that one finds it alive, or finds it gone and reads the slot.
    published_.Set(pipeline);
    replaced = std::exchange(pipeline_, std::move(pipeline));
  }

 private:
  mutable plat::Mutex mu_;
  std::shared_ptr<T> pipeline_ GUARDED_BY(mu_);
  TVKPublished<std::weak_ptr<T>> published_;
};
