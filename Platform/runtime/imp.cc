/*
 * Formats the runtime's misuse messages (a null implementation, a signature mismatch, a receiver
 * of the wrong class, an unrecognized selector, a missing superclass implementation, a duplicate
 * method) and sends each one through RuntimeLog at error level. Type names are made readable by
 * Demangle, which falls back to the raw type_info name when demangling fails.
 */
#include "Platform/runtime/imp.h"

#include <cxxabi.h>

#include <cstdlib>

#include "Platform/foundation/log_sink.h"
#include "Platform/runtime/class.h"
#include "Platform/runtime/class_definition.h"
#include "Platform/runtime/message.h"
#include "Platform/runtime/object.h"

namespace plat {
namespace {

// Reads "nil" for a null receiver and "?" for an object whose GetClass() answers null, so a log
// line is still built in both cases.
std::string ClassNameOf(const Object* self) {
  if (self == nullptr) return "nil";
  const Class* cls = self->GetClass();
  return cls != nullptr ? cls->name() : "?";
}

}  // namespace

void RuntimeLog(const std::string& line) { Log(LogLevel::kError, "runtime", line); }

std::string ImpBase::SignatureName() const { return internal::Demangle(signature()); }

namespace internal {

std::string Demangle(const std::type_info& type) {
  int status = 0;
  char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && text != nullptr) ? std::string(text) : std::string(type.name());
  // __cxa_demangle allocates the text with malloc, so it is released with free; on failure the
  // text is null and free does nothing.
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
  // A metaclass gets "(class side)" so that an instance method and a class method of the same name
  // are told apart.
  RuntimeLog("class " + cls->name() + (cls->isMetaClass() ? " (class side)" : "") +
             " already has its own " + sel.str());
}

}  // namespace internal
}  // namespace plat
