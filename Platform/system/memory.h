// Memory the process is about to write.
#pragma once

#include <cstddef>

namespace tarvo::plat {

// Has the kernel back every page that [data, data + size) touches with
// memory now, as writes would one page fault at a time: one call instead
// of a fault per page, far cheaper where faults are costly (in a virtual
// machine a fault can cost microseconds). The range must be mapped and
// writable; no byte changes. Answers false for an empty range or when the
// kernel cannot do it (then the pages come with the first writes, as
// usual).
bool PrefaultForWriting(void* data, size_t size);

}  // namespace tarvo::plat
