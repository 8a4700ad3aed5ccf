// The object runtime of the platform layer: selectors, implementations,
// objects with associated objects, classes with method tables, message
// dispatch and the macros that declare C++ classes to the runtime.
// See README.md in this folder for how platform and host classes use it.
#pragma once

#include "Platform/runtime/class.h"
#include "Platform/runtime/class_definition.h"
#include "Platform/runtime/imp.h"
#include "Platform/runtime/message.h"
#include "Platform/runtime/object.h"
#include "Platform/runtime/selector.h"
