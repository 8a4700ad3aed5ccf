// The script every page runs first: the small browser surface of a web
// view (window, document, location, history, console, timers,
// XMLHttpRequest, performance, webkit.messageHandlers) written in ES5 over
// the page's native functions. See web_page.cc for the natives.
#pragma once

namespace tarvo::plat::webview {

extern const char kPagePrelude[];

}  // namespace tarvo::plat::webview
