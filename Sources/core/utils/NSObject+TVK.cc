#include "core/utils/NSObject+TVK.h"

#include <mutex>
#include <unordered_set>

#include "Platform/foundation/mutex.h"

const char TVK_OPERATIONS_IN_EXECUTION[] = "TVK_OPERATIONS_IN_EXECUTION";

namespace {

// The identifiers of the guarded operations now running on one target.
// Shared by every thread that calls into the target, hence its own lock.
struct OperationsInExecution {
  plat::Mutex mu;
  std::unordered_set<std::string> identifiers GUARDED_BY(mu);

  // Marks `identifier` running; false when it already was.
  bool Enter(const std::string& identifier) {
    plat::MutexLock lock(mu);
    return identifiers.insert(identifier).second;
  }
  void Leave(const std::string& identifier) {
    plat::MutexLock lock(mu);
    identifiers.erase(identifier);
  }
};

}  // namespace

void NSObjectTVK::limitOverride(const std::string& identifier, plat::Object* target,
                                 const std::function<void(bool nested)>& block) {
  if (!block) return;
  if (target == nullptr) {
    block(false);
    return;
  }
  std::shared_ptr<OperationsInExecution> operations = target->AssociatedObjectOrInsert(
      TVK_OPERATIONS_IN_EXECUTION, std::make_shared<OperationsInExecution>(),
      plat::AssociationPolicy::kRetainNonatomic);
  if (!operations) {  // not reachable: the candidate is never null
    block(false);
    return;
  }
  if (!operations->Enter(identifier)) {
    block(true);
    return;
  }
  struct LeaveOnExit {
    OperationsInExecution* operations;
    const std::string& identifier;
    ~LeaveOnExit() { operations->Leave(identifier); }
  } leave{operations.get(), identifier};
  block(false);
}
