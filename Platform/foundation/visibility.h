// PLAT_VISIBLE_BEGIN / PLAT_VISIBLE_END bracket the declarations that code
// in another image of the same process builds on: host classes derive from
// the platform's classes and reach their methods through the object
// runtime, and a host's shared library may hold such classes.
//
// The library is compiled with hidden visibility; the bracketed declarations
// get default visibility instead. That does not widen what libtarvo_rum.so
// exports: its version script (cmake/tarvo_rum.map) keeps every symbol but
// the public interface local. A program linked with the static libraries
// exports them only when it asks to (-rdynamic), as the test programs whose
// host classes live in a test shared library do.
//
// Put the bracket after the header's #include lines, so nothing included is
// affected.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define PLAT_VISIBLE_BEGIN _Pragma("GCC visibility push(default)")
#define PLAT_VISIBLE_END _Pragma("GCC visibility pop")
#else
#define PLAT_VISIBLE_BEGIN
#define PLAT_VISIBLE_END
#endif
