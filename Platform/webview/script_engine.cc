/*
 * Runs one Duktape heap per ScriptEngine and routes every allocation through Alloc, Realloc and
 * Free. These put a Block header before each allocation, link it into State's list and count it in
 * in_use against the memory budget. Each Evaluate and Call goes through Guarded, which sets the
 * deadline that tarvo_duk_exec_timeout_check polls, turns the outcome into a ScriptResult and puts
 * the value stack back as it was. Natives installed by DefineNative live in State::natives, and
 * Trampoline reaches them by the function's magic index. A fatal engine exception clears ctx and
 * releases the heap block by block through the list, without the engine's help.
 */
#include "Platform/webview/script_engine.h"

#include <cmath>
#include <cstdlib>
#include <exception>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/log_sink.h"
#include <duktape.h>  // the build tree's copy, with our configuration

namespace plat::webview {

namespace {

// Every block of a heap is linked into its engine's list, so a dead engine
// can release its memory without walking the engine's own structures.
struct alignas(16) Block {
  // Sits right before the bytes handed to the engine. alignas(16) makes sizeof(Block) a multiple
  // of 16, so the pointer just past the header keeps the alignment malloc gave the header.
  Block* prev;
  Block* next;
  size_t size;
};

}  // namespace

// The allocator callbacks, the timeout hook and Trampoline all get this back as the heap's udata.
// It must outlive the heap; ScriptEngine's unique_ptr keeps it until the destructor ends.
struct ScriptEngine::State {
  ScriptBudget budget;
  duk_context* ctx = nullptr;
  // Sentinel of a circular list: the list is empty when head.next points back to head. The
  // sentinel itself is never counted in in_use.
  Block head{&head, &head, 0};
  // Bytes of every linked block, headers included. Where sizeof(Block) is 32, a 100-byte
  // allocation counts 132.
  size_t in_use = 0;
  // True while Guarded runs a body; an Evaluate or Call arriving meanwhile, from a native, is
  // refused.
  bool running = false;
  int64_t deadline_ns = 0;  // 0: no evaluation running
  bool timed_out = false;
  std::vector<NativeFunction> natives;

  void Link(Block* b) {
    b->next = head.next;
    b->prev = &head;
    head.next->prev = b;
    head.next = b;
    in_use += b->size + sizeof(Block);
  }
  void Unlink(Block* b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
    in_use -= b->size + sizeof(Block);
  }
  // Counts the header the new block would need. With in_use at 100 bytes under the budget, an
  // 80-byte request fails (80 + 32 = 112 > 100) where sizeof(Block) is 32.
  bool Fits(size_t more) const { return in_use + more + sizeof(Block) <= budget.memory_bytes; }
  // Used when the engine cannot be asked to free: after a failed heap creation, after a fatal
  // error, and in the destructor.
  void FreeAll() {
    while (head.next != &head) {
      Block* b = head.next;
      Unlink(b);
      std::free(b);
    }
  }
};

namespace {

using State = ScriptEngine::State;

// The budget is checked before malloc, so an over-budget request fails without touching memory.
// The engine sees the null as an allocation failure; on success it gets the byte after the header.
void* Alloc(void* udata, duk_size_t size) {
  auto* s = static_cast<State*>(udata);
  if (!s->Fits(size)) return nullptr;
  auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
  if (!b) return nullptr;
  b->size = size;
  s->Link(b);
  return b + 1;
}

// A null pointer is ignored. The header is found one Block back from the pointer Alloc returned.
void Free(void* udata, void* ptr) {
  if (!ptr) return;
  auto* s = static_cast<State*>(udata);
  Block* b = static_cast<Block*>(ptr) - 1;
  s->Unlink(b);
  std::free(b);
}

void* Realloc(void* udata, void* ptr, duk_size_t size) {
  // Null ptr acts as Alloc and size 0 acts as Free, matching realloc's own null and zero cases.
  if (!ptr) return Alloc(udata, size);
  if (size == 0) {
    Free(udata, ptr);
    return nullptr;
  }
  auto* s = static_cast<State*>(udata);
  Block* old = static_cast<Block*>(ptr) - 1;
  // The old block is unlinked first so Fits counts only the new size. Growing 1000 bytes to 1200
  // then needs room for 1200 plus a header, not for both blocks at once.
  s->Unlink(old);
  if (!s->Fits(size)) {
    // On refusal the old block is linked back untouched, so the engine keeps its original
    // allocation.
    s->Link(old);
    return nullptr;
  }
  // std::realloc may move the block, so the header is relinked at its new address below.
  auto* b = static_cast<Block*>(std::realloc(old, sizeof(Block) + size));
  if (!b) {
    // A failed std::realloc leaves the old block valid, so it is counted again as it was.
    s->Link(old);
    return nullptr;
  }
  b->size = size;
  s->Link(b);
  return b + 1;
}

// Recovers the State passed as udata to duk_create_heap.
State* StateOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<State*>(funcs.udata);
}

// Run under duk_safe_call, so an encoding error, such as a cyclic object, comes back as a return
// code instead of a throw through the caller.
duk_ret_t EncodeTop(duk_context* ctx, void*) {
  duk_json_encode(ctx, -1);
  return 1;
}

duk_ret_t DecodeTop(duk_context* ctx, void*) {
  duk_json_decode(ctx, -1);
  return 1;
}

// The value at `idx` as a plat::Value; never throws out of the engine.
plat::Value ToValue(duk_context* ctx, duk_idx_t idx) {
  // Booleans, numbers and strings map directly; objects go through JSON. Undefined, null and every
  // other type become null.
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_BOOLEAN:
      return plat::Value(duk_get_boolean(ctx, idx) != 0);
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx, idx);
      if (!std::isfinite(d)) return plat::Value();  // JSON has no NaN or infinity
      // Range first: converting a double outside int64 is undefined.
      if (d > -9e15 && d < 9e15 && d == static_cast<double>(static_cast<int64_t>(d)))
        return plat::Value(static_cast<int64_t>(d));
      // 3.0 was returned above as int64 3; 2.5 and 1e16 stay doubles here.
      return plat::Value(d);
    }
    case DUK_TYPE_STRING: {
      duk_size_t len = 0;
      const char* text = duk_get_lstring(ctx, idx, &len);
      return plat::Value(std::string(text, len));
    }
    case DUK_TYPE_OBJECT: {
      if (duk_is_function(ctx, idx)) return plat::Value();
      duk_dup(ctx, idx);
      plat::Value out;
      // The safe call consumes the duplicate and leaves one value: the JSON text, an error, or a
      // non-string. Anything but a string leaves out as null.
      if (duk_safe_call(ctx, EncodeTop, nullptr, 1, 1) == DUK_EXEC_SUCCESS && duk_is_string(ctx, -1)) {
        duk_size_t len = 0;
        const char* text = duk_get_lstring(ctx, -1, &len);
        out = plat::Value::ParseJson(std::string_view(text, len)).value_or(plat::Value());
      }
      // Pops whatever the safe call left, so the stack is as it was on entry.
      duk_pop(ctx);
      return out;
    }
    default:
      return plat::Value();
  }
}

// Numbers are pushed as doubles, and objects and arrays as JSON text decoded inside the engine. A
// decode error is swapped for null, so exactly one value is always pushed.
void PushValue(duk_context* ctx, const plat::Value& v) {
  if (v.is_bool()) {
    duk_push_boolean(ctx, v.AsBool());
  } else if (v.is_number()) {
    duk_push_number(ctx, v.AsDouble());
  } else if (v.is_string()) {
    duk_push_lstring(ctx, v.str().data(), v.str().size());
  } else if (v.is_object() || v.is_array()) {
    const std::string json = v.ToJson();
    duk_push_lstring(ctx, json.data(), json.size());
    if (duk_safe_call(ctx, DecodeTop, nullptr, 1, 1) != DUK_EXEC_SUCCESS) {
      duk_pop(ctx);
      duk_push_null(ctx);
    }
  } else {
    duk_push_null(ctx);
  }
}

// The thrown value at the top of the stack, described.
plat::Value ErrorInfo(duk_context* ctx) {
  plat::Value info = plat::Value::MakeObject();
  if (duk_is_object(ctx, -1)) {
    // Absent properties read as undefined, become null and are left out of info.
    for (const char* key : {"name", "message", "fileName", "lineNumber", "stack"}) {
      duk_get_prop_string(ctx, -1, key);
      plat::Value v = ToValue(ctx, -1);
      duk_pop(ctx);
      if (!v.is_null()) info.Set(key, std::move(v));
    }
  } else {
    // A thrown non-object, such as throw "x", gets the name Error and its string form as the
    // message.
    info.Set("name", "Error");
    info.Set("message", std::string(duk_safe_to_string(ctx, -1)));
  }
  return info;
}

// Each argument is converted before the native runs; the magic index was set by DefineNative. Any
// std::exception, including out_of_range from at(), returns DUK_RET_ERROR, so the script sees a
// thrown Error instead of a C++ exception crossing the engine.
duk_ret_t Trampoline(duk_context* ctx) {
  State* s = StateOf(ctx);
  const duk_int_t index = duk_get_current_magic(ctx);
  std::vector<plat::Value> args;
  const duk_idx_t n = duk_get_top(ctx);
  args.reserve(static_cast<size_t>(n));
  for (duk_idx_t i = 0; i < n; ++i) args.push_back(ToValue(ctx, i));
  plat::Value result;
  bool failed = false;
  try {
    result = s->natives.at(static_cast<size_t>(index))(args);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) return DUK_RET_ERROR;
  PushValue(ctx, result);
  return 1;
}

int64_t NowNanos() { return plat::GetClock().MonotonicNanos(); }

}  // namespace

}  // namespace plat::webview

// Called by the engine every few hundred thousand instructions; once it
// answers true it keeps answering true until the evaluation has unwound.
duk_bool_t tarvo_duk_exec_timeout_check(void* udata) {
  auto* s = static_cast<plat::webview::ScriptEngine::State*>(udata);
  // Outside Guarded the deadline is 0, so this hook never stops anything.
  if (s->deadline_ns == 0) return 0;
  if (s->timed_out || plat::webview::NowNanos() > s->deadline_ns) {
    s->timed_out = true;
    return 1;
  }
  return 0;
}

namespace plat::webview {

// A missing name gives "Error" and a missing message gives empty text: "TypeError: x is not a
// function" or "Error: ".
std::string ScriptResult::ErrorText() const {
  std::string name = error.is_object() && error.Contains("name") ? error["name"].AsString() : "Error";
  std::string message = error.is_object() && error.Contains("message") ? error["message"].AsString() : "";
  return name + ": " + message;
}

ScriptEngine::ScriptEngine(ScriptBudget budget) : state_(std::make_unique<State>()) {
  state_->budget = budget;
  // No fatal handler of ours: the engine then throws a fatal exception that
  // every entry point below catches.
  state_->ctx = duk_create_heap(Alloc, Realloc, Free, state_.get(), nullptr);
  if (!state_->ctx) {
    plat::Logf(plat::LogLevel::kError, "webview", "script engine could not start within %zu bytes",
                    budget.memory_bytes);
    // Releases whatever the failed creation allocated; ctx stays null, so alive() answers false.
    state_->FreeAll();
  }
}

ScriptEngine::~ScriptEngine() {
  if (state_->ctx) {
    try {
      duk_destroy_heap(state_->ctx);
    } catch (...) {
      // The heap is gone either way; its blocks are released below.
    }
    state_->ctx = nullptr;
  }
  // Releases blocks the heap did not free itself, or every block when destroy threw.
  state_->FreeAll();
}

bool ScriptEngine::alive() const { return state_->ctx != nullptr; }
const ScriptBudget& ScriptEngine::budget() const { return state_->budget; }
size_t ScriptEngine::memory_in_use() const { return state_->in_use; }

namespace {

ScriptResult Failure(std::string message) {
  ScriptResult r;
  r.error = plat::Value::MakeObject({{"name", "Error"}, {"message", std::move(message)}});
  return r;
}

// Runs `body` (which leaves one result on the stack and answers the
// engine's return code) under the budget, and turns the outcome into a
// ScriptResult. A fatal error kills the engine.
template <typename Body>
ScriptResult Guarded(State* s, double seconds, Body body) {
  if (!s->ctx) return Failure("the page's script engine has stopped");
  // Also reached when a native calls back into the engine.
  if (s->running) return Failure("script evaluation re-entered");
  ScriptResult result;
  duk_context* ctx = s->ctx;
  // The saved top is restored after the body, so results and error objects do not pile up on the
  // stack across calls.
  const duk_idx_t top = duk_get_top(ctx);
  s->running = true;
  s->timed_out = false;
  // For 0.5 s the deadline is now plus 500,000,000 ns.
  s->deadline_ns = NowNanos() + static_cast<int64_t>(seconds * 1e9);
  bool fatal = false;
  try {
    const duk_int_t rc = body(ctx);
    if (rc == DUK_EXEC_SUCCESS) {
      result.ok = true;
      result.value = ToValue(ctx, -1);
    } else {
      result.error = ErrorInfo(ctx);
    }
    duk_set_top(ctx, top);
  } catch (...) {
    fatal = true;
  }
  // A timeout overrides whatever the body answered.
  result.timed_out = s->timed_out;
  s->deadline_ns = 0;
  s->timed_out = false;
  s->running = false;
  if (result.timed_out) {
    result.ok = false;
    result.error = plat::Value::MakeObject({{"name", "RangeError"}, {"message", "execution timeout"}});
    plat::Logf(plat::LogLevel::kWarn, "webview", "a script ran past its budget of %.3f s and was stopped", seconds);
  }
  if (fatal) {
    plat::Log(plat::LogLevel::kError, "webview", "fatal script engine error; the page's engine is stopped");
    // After a fatal error the heap is not destroyed through the engine; its memory is released
    // from the block list instead.
    s->ctx = nullptr;
    s->FreeAll();
    return Failure("the page's script engine has stopped");
  }
  // A collection after a run out of memory gives the page its budget back.
  if (!result.ok) duk_gc(ctx, 0);
  return result;
}

}  // namespace

ScriptResult ScriptEngine::Evaluate(std::string_view source, std::string_view file_name,
                                   std::optional<double> seconds) {
  return Guarded(state_.get(), seconds.value_or(state_->budget.seconds), [&](duk_context* ctx) -> duk_int_t {
    duk_push_lstring(ctx, source.data(), source.size());
    duk_push_lstring(ctx, file_name.data(), file_name.size());
    // Flags 0 compile the source (below) as a global program named by the file name (on top). A
    // compile error is left on top with its return code.
    duk_int_t rc = duk_pcompile(ctx, 0);
    if (rc != DUK_EXEC_SUCCESS) return rc;
    // Calls the compiled program with no arguments, leaving its completion value or thrown error
    // on top.
    return duk_pcall(ctx, 0);
  });
}

ScriptResult ScriptEngine::Call(std::string_view path, const std::vector<plat::Value>& args) {
  return Guarded(state_.get(), state_->budget.seconds, [&](duk_context* ctx) -> duk_int_t {
    duk_push_global_object(ctx);
    size_t start = 0;
    // For "__wk.fireTimer" the loop reads __wk from the global and removes the global, then reads
    // fireTimer and removes __wk. A non-object midway stops the walk with that value on top.
    while (start <= path.size()) {
      size_t dot = path.find('.', start);
      std::string part(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (!duk_is_object(ctx, -1)) break;
      duk_get_prop_lstring(ctx, -1, part.data(), part.size());
      duk_remove(ctx, -2);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (!duk_is_callable(ctx, -1)) {
      duk_pop(ctx);
      std::string message = std::string(path) + " is not a function";
      // A pushed error plus DUK_EXEC_ERROR makes Guarded report it like a thrown TypeError.
      duk_push_error_object(ctx, DUK_ERR_TYPE_ERROR, "%s", message.c_str());
      return DUK_EXEC_ERROR;
    }
    for (const auto& a : args) PushValue(ctx, a);
    return duk_pcall(ctx, static_cast<duk_idx_t>(args.size()));
  });
}

void ScriptEngine::DefineNative(const std::string& name, NativeFunction fn) {
  State* s = state_.get();
  if (!s->ctx) return;
  // Appended before the function is made, so size() - 1 is the index Trampoline will use.
  s->natives.push_back(std::move(fn));
  const auto index = static_cast<duk_int_t>(s->natives.size() - 1);
  duk_context* ctx = s->ctx;
  try {
    duk_push_global_object(ctx);
    // An absent property pushes undefined, which is popped. A new object is stored as global
    // __native while a copy stays on the stack.
    if (!duk_get_prop_string(ctx, -1, "__native")) {
      duk_pop(ctx);
      duk_push_object(ctx);
      duk_dup(ctx, -1);
      duk_put_prop_string(ctx, -3, "__native");
    }
    duk_push_c_function(ctx, Trampoline, DUK_VARARGS);
    duk_set_magic(ctx, -1, index);
    duk_put_prop_string(ctx, -2, name.c_str());
    // Pops __native and the global object.
    duk_pop_2(ctx);
  } catch (...) {
    plat::Log(plat::LogLevel::kError, "webview", "fatal script engine error; the page's engine is stopped");
    s->ctx = nullptr;
    s->FreeAll();
  }
}

}  // namespace plat::webview
