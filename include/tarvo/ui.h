// The user interface classes a host drives: the application object
// (UIApplication, with a delegate that may answer the main window), windows
// and scenes, view controllers, views and the standard controls, table and
// collection views with their cells, and the display link. Namespace
// tarvo::plat; classes of the object runtime (tarvo/runtime.h), so a host's
// controllers and delegates derive from them and register the methods they
// implement. Each class's header (tarvo/platform/ui/...) says what each
// method does and which of them are runtime methods (with their selectors).
//
// Linux has no phone UI: these objects are the host's model of its screens,
// and the host drives them as the system would, from its own UI toolkit or
// event loop:
//   window->setRootViewController(root); window->makeKeyAndVisible();
//                                       // root's tree loads and appears
//   root->presentViewController(detail) / root->dismissViewController();
//   table->setDelegate(delegate); table->setCell({0, 2}, cell);
//   table->selectRowAtIndexPath({0, 2}); // a tap: the delegate's
//                                        // "tableView:didSelectRowAtIndexPath:"
//   button->sendActionsForControlEvents(); // a tap on a control
//
// What the agent does with them: once started, with view and action capture
// on (collectors "view" and "action" of the remote configuration, on by
// default), a controller that appears is reported as a "view" event when it
// disappears or the application goes to the background (its class name, the
// time from loading its view to its appearance, the time it stayed), and a
// selected table row or collection item as an "action" event (named after
// the cell, with the time the host's selection handler took).
//
// How the agent finds a host's controller classes: when it starts, on the
// main run loop's next pass, through the application's delegate (an object
// answering "window" with the main window: set it with
// UIApplication::sharedApplication()->setDelegate() before starting the
// agent), whose controllers' classes it hooks at once, and soon after
// every controller class of the same program or library; otherwise only
// when a controller first loads its view, which is too late for that
// controller's own first appearance.
//
// Threads: as on the platform these classes come from, UI objects belong to
// the main thread (the thread that runs tarvo/main_run_loop.h's loop); call
// them only there. UIApplication::sharedApplication() and its delegate may be
// read from any thread. A display link's callback runs on the thread of the
// run loop it was added to (RunLoop::Main() for the main thread's).
//
// Ownership: objects are held by std::shared_ptr. Views hold their subviews
// strongly and their superview weakly; controllers hold their children and
// the controller they present; table and collection views hold their cells
// strongly and their delegate weakly (the host keeps it alive); controls
// hold their targets weakly. A run loop holds a display link until
// Invalidate().
//
// Errors: these methods do not fail; misuse (a message the receiver does not
// answer, another signature than the method's) is logged as tarvo/runtime.h
// says and does nothing.
#pragma once

#include "tarvo/platform/ui/display_link.h"
#include "tarvo/platform/ui/ui_geometry.h"
#include "tarvo/platform/ui/ui_table_view.h"
#include "tarvo/platform/ui/ui_view.h"
#include "tarvo/platform/ui/ui_view_controller.h"
#include "tarvo/platform/ui/ui_window.h"
