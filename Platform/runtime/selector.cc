/*
 * Interns selector names in one process-wide set, so every Selector made from the same text holds
 * the same string pointer and compares by identity. The set is never destroyed, so those pointers
 * stay valid for the whole process.
 */
#include "Platform/runtime/selector.h"

#include <functional>
#include <mutex>
#include <unordered_set>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {
namespace {

// Looks up by std::string_view without making a std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
};

// Node-based, so an interned string never moves once inserted.
struct InternTable {
  plat::Mutex mu;
  std::unordered_set<std::string, TextHash, std::equal_to<>> names GUARDED_BY(mu);
};

InternTable& Table() {
  static plat::NoDestructor<InternTable> table;
  return *table;
}

// Empty text answers null, the null selector. Any other text answers its one node, inserted on
// first use under the table's mutex, so a second "viewDidLoad" gets the first one's pointer.
const std::string* Intern(std::string_view name) {
  if (name.empty()) return nullptr;
  InternTable& t = Table();
  plat::MutexLock lock(t.mu);
  auto it = t.names.find(name);
  if (it == t.names.end()) it = t.names.emplace(name).first;
  return &*it;
}

}  // namespace

Selector::Selector(std::string_view name) : name_(Intern(name)) {}
Selector::Selector(const char* name) : name_(name ? Intern(name) : nullptr) {}
Selector::Selector(const std::string& name) : name_(Intern(name)) {}

const std::string& Selector::str() const {
  static const plat::NoDestructor<std::string> empty;
  return name_ ? *name_ : *empty;
}

}  // namespace tarvo::plat
