#include "Platform/runtime/selector.h"

#include <mutex>

#include <unordered_set>

namespace plat {
namespace {

// Node-based, so an interned string never moves once inserted.
struct InternTable {
  std::mutex mu;
  std::unordered_set<std::string> names;  // guarded by mu
};

InternTable& Table() {
  static InternTable* table = new InternTable();  // never destroyed
  return *table;
}

const std::string* Intern(std::string_view name) {
  if (name.empty()) return nullptr;
  InternTable& t = Table();
  std::string key(name);
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.names.find(key);
    if (it != t.names.end()) return &*it;
  }
  std::lock_guard<std::mutex> lock(t.mu);
  return &*t.names.insert(std::move(key)).first;
}

}  // namespace

Selector::Selector(std::string_view name) : name_(Intern(name)) {}
Selector::Selector(const char* name) : name_(name ? Intern(name) : nullptr) {}
Selector::Selector(const std::string& name) : name_(Intern(name)) {}

const std::string& Selector::str() const {
  static const std::string* empty = new std::string();
  return name_ ? *name_ : *empty;
}

}  // namespace plat
