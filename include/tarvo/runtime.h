// The object runtime of the platform classes. Every class of
// tarvo/url_session.h, tarvo/ui.h and tarvo/web_view.h is a class of this
// runtime, and so is every class a host derives from them: their methods are
// entries of method tables that each call goes through. That is how the agent
// sees what a host does with them: once started, it puts its own entries in
// front of the tables' (its code runs, then the one it replaced), on the very
// classes the host calls, in this one runtime of the process (the runtime is
// part of libtarvo_rum.so; a host never has a copy of its own).
//
// Everything is in namespace tarvo::plat. (A host that wants a shorter name
// writes `namespace plat = tarvo::plat;` in its own sources.)
//
// A host class, here a view controller that does its own work when its view
// has loaded:
//
//   class CatalogController : public tarvo::plat::UIViewController {
//     PLAT_OBJECT(CatalogController)  // first in the body; access stays public
//     using tarvo::plat::UIViewController::UIViewController;
//   };
//
//   // In one source file, in the class's namespace:
//   PLAT_DEFINE_CLASS(CatalogController, tarvo::plat::UIViewController) {
//     builder.Method("viewDidLoad", [](CatalogController* self) {
//       tarvo::plat::SendSuper<void>(CatalogController::StaticClass(), self, "viewDidLoad");
//       // ... the host's own work ...
//     });
//   }
//
//   auto controller = std::make_shared<CatalogController>();
//
// The class's runtime name is its C++ name as written ("CatalogController");
// it is registered when the program (or the shared library holding the
// definition) starts.
//
// Rules:
//  - A host overrides a method by registering it under its selector with
//    builder.Method() (each platform header lists its methods' selectors and
//    signatures), never with a C++ virtual function: the platform class's
//    public method sends the selector, so only table entries are reached, and
//    only they are seen by the agent. Delegates (a session's, a table view's,
//    a web view's script message handler) are any runtime object whose class
//    registers the delegate selectors it answers.
//  - Method signatures use plain value types: no references, no top-level
//    const (bool, int64_t, std::string, std::shared_ptr<T>, IndexPath, ...).
//    Send() takes the argument types as given, so pass exactly those types
//    (std::string("x"), not "x") or name them: Send<void, bool>(obj, "sel:", true).
//  - Errors: a message nobody implements, or sent with another signature
//    than the method has, is refused with an error line in the agent's log
//    (TarvoRUMSDK::setLogSink, prefix "[plat.runtime] ") and answers a
//    default value (false, 0, null, empty); a message to a null receiver
//    answers a default value silently. Nothing throws.
//  - Ownership: objects are held by std::shared_ptr (make them with
//    std::make_shared); each class says whether it keeps a delegate or
//    target strongly or weakly. Classes are never destroyed.
//
// Threads: sends, lookups, method changes and associated objects are safe
// from any thread; what an object's methods may do on which thread is its
// class's rule (UI objects and web views: the main thread only, see
// tarvo/main_run_loop.h).
#pragma once

#include "tarvo/platform/runtime/runtime.h"
