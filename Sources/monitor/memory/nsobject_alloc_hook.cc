#include "monitor/memory/nsobject_alloc_hook.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "Platform/runtime/class.h"
#include "Platform/runtime/message.h"
#include "monitor/memory/object_type_db.h"
#include "monitor/memory/tvk_zarn_logger_internal.h"

namespace {

using AllocResult = std::shared_ptr<plat::Object>;

constexpr char kAlloc[] = "alloc";
constexpr char kEventLoggingAlloc[] = "event_logging_alloc";

std::atomic<bool> g_exchanged{false};
std::mutex g_toggle_mu;  // enable and disable toggle one at a time

AllocResult EventLoggingAlloc(plat::Object* self, plat::Selector /*sel*/) {
  // After the exchange the former "alloc" answers under our name.
  AllocResult object = plat::Send<AllocResult>(self, kEventLoggingAlloc);
  if (object != nullptr && !is_thread_ignoring_logging()) {
    auto* cls = dynamic_cast<plat::Class*>(self);
    // A class's name string lives as long as the class (for ever): one
    // string, so one key, per class.
    const char* name = cls != nullptr ? cls->name().c_str() : nullptr;
    (void)nsobject_set_last_allocation_event_name(object.get(), name);  // the id went to the engine
  }
  return object;
}

}  // namespace

void tvk_zarn_nsobject_hook_alloc_method() {
  std::lock_guard<std::mutex> lock(g_toggle_mu);
  plat::Class* meta = plat::Object::StaticClass()->metaClass();
  static std::once_flag added;
  std::call_once(added, [meta] {
    (void)meta->AddMethod(kEventLoggingAlloc, plat::MakeImp<AllocResult>(&EventLoggingAlloc));  // false: already there
  });
  plat::Imp alloc = meta->MethodImplementation(kAlloc);
  plat::Imp ours = meta->MethodImplementation(kEventLoggingAlloc);
  if (alloc == nullptr || ours == nullptr) return;
  if (!meta->ImplementsItself(kAlloc)) {
    (void)meta->AddMethod(kAlloc, ours);  // inherited: NSObject's class side gets its own
  } else {
    (void)meta->ReplaceMethod(kAlloc, ours);  // the former one is `alloc`
  }
  (void)meta->ReplaceMethod(kEventLoggingAlloc, alloc);  // the former one is `ours`
  g_exchanged.store(!g_exchanged.load());
}

void disable_object_event_logger() {
  if (g_exchanged.load()) tvk_zarn_nsobject_hook_alloc_method();
}

bool object_event_logger_alloc_exchanged() { return g_exchanged.load(); }
