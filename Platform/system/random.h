// Random bytes from the kernel's cryptographically secure generator
// (getrandom(2), which blocks only until the pool is first initialised).
//
// Thread safety: callable from any thread; keeps no state.
#pragma once

#include <cstddef>

namespace tarvo::plat {

// Fills all `size` bytes of `out`. False when the kernel refused (the bytes
// are then unspecified); it does not once its pool is initialised.
bool SecureRandomBytes(void* out, size_t size);

}  // namespace tarvo::plat
