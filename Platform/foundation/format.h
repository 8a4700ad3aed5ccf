// printf-style formatting into a std::string, for the loggers.
//
// Thread safety: a pure function.
#pragma once

#include <cstdarg>
#include <string>

namespace plat {

// The text `format` makes with `args` (which stay usable by the caller:
// the function reads copies). An encoding error answers "".
std::string VFormat(const char* format, va_list args);
// The same with the arguments in the call.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace plat
