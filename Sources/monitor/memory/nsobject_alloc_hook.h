// While allocation logging runs, the class method "alloc" of NSObject (in
// the object runtime of Platform/runtime a class method answering
// std::shared_ptr<plat::Object>, a new instance of the receiving class) is
// exchanged with "event_logging_alloc", which calls the former "alloc" and
// gives the new object's block the type named after the receiving class
// (object_type_db.h), unless the calling thread ignores logging.
//
// Thread safety: the toggle is called by enable and disable (one at a
// time); the exchanged method may run on any thread.
#pragma once

// Exchanges "alloc" and "event_logging_alloc" on NSObject's class side;
// nothing when either is missing. A second call restores the former state.
void tvk_zarn_nsobject_hook_alloc_method();
// Undoes the exchange made by prepare_object_event_logger (nothing when it
// made none).
void disable_object_event_logger();
// Whether the exchange is in force.
bool object_event_logger_alloc_exchanged();
