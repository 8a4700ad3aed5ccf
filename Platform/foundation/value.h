// The platform layer's dynamic value type, plat::Value. Its declaration is
// in the public include tree (tarvo/value.h: the public interface takes and
// answers Values); this header adds the helpers the agent uses with it.
//
// Thread safety: FormatDouble is a pure function, callable from any thread.
#pragma once

#include <string>

#include "tarvo/value.h"

namespace tarvo::plat {

// Shortest decimal text that reads back as exactly `d` ("7", "3.5", "0.1").
std::string FormatDouble(double d);

}  // namespace tarvo::plat
