// ScriptEngine runs one page's JavaScript (ES5, Duktape) under a budget:
// every evaluation and call must finish within `seconds` of the installed
// clock, and the page's heap may not grow past `memory_bytes`. A script that
// runs past its time is stopped with an uncatchable "execution timeout"
// error (every catch and finally of the page is skipped on the way out); an
// allocation past the memory budget fails, which the script sees as an
// out-of-memory RangeError. Either way the evaluation answers an error and
// the calling thread goes on.
//
// Values cross the boundary as plat::Value (through JSON for objects and
// arrays; undefined and functions become null). Native functions are
// installed as methods of the global object "__native"; they must not call
// back into the engine (Evaluate and Call refuse while a script runs).
//
// A fatal engine error (it cannot even report an error) kills the engine:
// alive() turns false, its memory is released block by block, and every later
// evaluation answers an error.
//
// Thread safety: none; one engine is used on one thread (the main thread for
// web views).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/foundation/value.h"
#include "Platform/webview/script_budget.h"

namespace tarvo::plat::webview {

// The outcome of one evaluation or call.
struct ScriptResult {
  bool ok = false;
  plat::Value value;      // the completion value when ok
  // When not ok: the error's name, message, fileName, lineNumber and stack
  // as far as the engine knows them (an object).
  plat::Value error;
  bool timed_out = false;  // stopped by the time budget

  // "<name>: <message>" of the error.
  std::string ErrorText() const;
};

class ScriptEngine {
 public:
  using NativeFunction = std::function<plat::Value(const std::vector<plat::Value>& args)>;

  explicit ScriptEngine(ScriptBudget budget);
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  bool alive() const;
  const ScriptBudget& budget() const;

  // Runs `source` as a global program named `file_name`, within the
  // budget's time, or within `seconds` when given (the platform's own
  // scripts, not page code).
  ScriptResult Evaluate(std::string_view source, std::string_view file_name,
                        std::optional<double> seconds = std::nullopt);
  // Calls the global function at dotted `path` ("__wk.fireTimer") with `args`.
  ScriptResult Call(std::string_view path, const std::vector<plat::Value>& args);
  // Installs __native.<name>.
  void DefineNative(const std::string& name, NativeFunction fn);

  // Bytes the heap holds now.
  size_t memory_in_use() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tarvo::plat::webview
