// ScriptBudget: what one evaluation of a page's script may take, in time of
// the installed clock and in bytes of the page's heap (see script_engine.h
// for how it is enforced). Every web view has one (WKWebView::setScriptBudget).
//
// Thread safety: a value type.
#pragma once

#include <cstddef>

namespace tarvo::plat::webview {

struct ScriptBudget {
  double seconds = 0.5;
  size_t memory_bytes = 32u << 20;
};

}  // namespace tarvo::plat::webview
