// Random bytes: the one source every id and random draw of the agent uses
// (session, view, device, trace and span ids, report ids, sampling draws).
//
// The bytes come from the kernel's cryptographically secure generator
// (getrandom(2), which blocks only until its pool is first initialised).
// RandomBytes() and Random64() hand them out of a per-thread buffer filled
// a block at a time, so an id costs no system call; a byte is handed out
// once and cleared. The child of fork() throws away the buffer it inherited
// (a fork handler bumps a generation the buffer is checked against), so a
// parent and its child never hand out the same bytes.
//
// The one fallback: should the kernel refuse (it does not once its pool is
// initialised; a sandbox that filters the call might), the buffer is filled
// by a per-thread generator (splitmix64) seeded from the real-time and
// monotonic clocks, the process and thread ids and the generator's own
// address, with one error line for the process. Ids stay distinct, not
// secret.
//
// Thread safety: any thread. Not async-signal-safe (a handler could
// interrupt a refill of the same thread's buffer): nothing on the crash
// path makes an id.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo::plat {

// Fills `size` bytes of `out` from the buffer (the fallback included: it
// never fails).
void RandomBytes(void* out, size_t size);
// Eight bytes of RandomBytes() as one value (native byte order).
uint64_t Random64();

// Fills all `size` bytes of `out` straight from the kernel, no buffer, no
// fallback. False when the kernel refused (the bytes are then
// unspecified).
bool SecureRandomBytes(void* out, size_t size);

// Makes every later refill act as if the kernel refused (true) or ask it
// again (false), so tests reach the fallback; every thread's buffer is
// thrown away.
void RefuseKernelRandomForTesting(bool refuse);

}  // namespace tarvo::plat
