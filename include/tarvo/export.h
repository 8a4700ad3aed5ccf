/* TARVO_EXPORT marks the declarations that make up the agent's public
 * interface. The library is built with hidden visibility and a linker
 * version script (cmake/tarvo_rum.map), so libtarvo_rum.so exports only
 * what carries this mark and the script lists; everything else stays
 * inside the library and cannot collide with a host's own names.
 * Usable from C and C++. */
#ifndef TARVO_EXPORT_H
#define TARVO_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define TARVO_EXPORT __attribute__((visibility("default")))
/* On the private state a public class holds by pointer: templates made
 * over it (the owning pointer's helpers) stay inside the library too. */
#define TARVO_HIDDEN __attribute__((visibility("hidden")))
#else
#define TARVO_EXPORT
#define TARVO_HIDDEN
#endif

#endif /* TARVO_EXPORT_H */
