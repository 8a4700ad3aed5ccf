// The web view a host shows pages in: WKWebView with its configuration
// (WKWebViewConfiguration), the user content controller that holds user
// scripts (WKUserScript) and script message handlers, and the messages pages
// post (WKScriptMessage). Namespace tarvo::plat; classes of the object
// runtime (tarvo/runtime.h). tarvo/platform/webview/wk_web_view.h documents
// each method and the page's browser surface.
//
//   auto view = std::make_shared<tarvo::plat::WKWebView>(
//       std::make_shared<tarvo::plat::WKWebViewConfiguration>());
//   view->loadHTMLString(html, tarvo::plat::URL::URLWithString("https://shop.example/"));
//   // ... the main run loop runs the page ...
//
// Pages run in a JavaScript engine (ES5) with a small browser surface:
// window, document, location and history, console, timers on the main run
// loop and XMLHttpRequest on the URL layer of tarvo/url_session.h (TLS
// verified). External scripts are not fetched; inline scripts run in order.
// A page posts to the host with
//   window.webkit.messageHandlers.<name>.postMessage(body)
// and the handler registered under <name> (any runtime object answering
// "userContentController:didReceiveScriptMessage:") gets it on the main
// thread, in a task of its own.
//
// What the agent does with them: once started, with web-view capture on
// (collector "h5" of the remote configuration, on by default), every load
// gets the agent's page script as a document-start user script; the page's
// views, route changes, requests (with trace headers when a tracing rule
// matches their host), user actions and script errors arrive through its
// own message handler and are reported as "view", "resource", "action" and
// "exception" events of the page (view type "h5").
//
// Threads: web views and their pages are main-thread objects; loads and
// evaluation happen on the main thread (evaluateJavaScript from another
// thread is posted there). A user content controller may be read and
// changed from any thread.
//
// Ownership: the web view holds its configuration (shared with the views
// made from it), the configuration its user content controller, and the
// controller its user scripts and its message handlers (until removed). A
// message refers to its web view weakly.
//
// Errors: a page script that fails, or runs past the view's time budget
// (setScriptBudget), is stopped with its error (the page's own error
// handlers see it) and the main thread goes on; a load that fails leaves
// the page empty. evaluateJavaScript's completion gets the error text.
// Nothing throws.
#pragma once

#include "tarvo/platform/webview/wk_web_view.h"
