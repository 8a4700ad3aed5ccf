#include "Platform/runtime/imp.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Platform/foundation/no_destructor.h"
#include "Platform/runtime/class.h"
#include "Platform/runtime/object.h"

namespace plat {
namespace {

std::mutex& SinkMutex() {
  static plat::NoDestructor<std::mutex> mu;
  return *mu;
}
std::shared_ptr<RuntimeLogSink>& SinkSlot() {
  static plat::NoDestructor<std::shared_ptr<RuntimeLogSink>> slot;
  return *slot;
}

std::string ClassNameOf(const Object* self) {
  if (self == nullptr) return "nil";
  const Class* cls = self->GetClass();
  return cls != nullptr ? cls->name() : "?";
}

}  // namespace

void RuntimeLog(const std::string& line) {
  std::shared_ptr<RuntimeLogSink> sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = SinkSlot();
  }
  if (sink && *sink) {
    (*sink)(line);
    return;
  }
  std::string out = "[plat.runtime] " + line + "\n";
  fwrite(out.data(), 1, out.size(), stderr);
}

void SetRuntimeLogSinkForTesting(RuntimeLogSink sink) {
  auto next = sink ? std::make_shared<RuntimeLogSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(SinkMutex());
  SinkSlot() = std::move(next);
}

std::string ImpBase::SignatureName() const { return internal::Demangle(signature()); }

namespace internal {

std::string Demangle(const std::type_info& type) {
  int status = 0;
  char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && text != nullptr) ? std::string(text) : std::string(type.name());
  free(text);
  return out;
}

void LogNullImp(Selector sel) { RuntimeLog("no implementation to call for " + sel.str()); }

void LogSignatureMismatch(Selector sel, const ImpBase& imp, const std::type_info& wanted) {
  RuntimeLog("signature mismatch for " + sel.str() + ": implementation is " + imp.SignatureName() +
             ", called as " + Demangle(wanted));
}

void LogSelfMismatch(Selector sel, const Object* self, const std::type_info& wanted) {
  RuntimeLog("receiver of class " + ClassNameOf(self) + " is not a " + Demangle(wanted) + " in " + sel.str());
}

void LogUnrecognizedSelector(const Object* self, Selector sel) {
  RuntimeLog("unrecognized selector " + sel.str() + " sent to an instance of " + ClassNameOf(self));
}

void LogNoSuperImplementation(const Class* current, Selector sel) {
  RuntimeLog("no superclass implementation of " + sel.str() + " above " +
             (current != nullptr ? current->name() : std::string("nil")));
}

void LogDuplicateMethod(const Class* cls, Selector sel) {
  RuntimeLog("class " + cls->name() + (cls->isMetaClass() ? " (class side)" : "") +
             " already has its own " + sel.str());
}

}  // namespace internal
}  // namespace plat
