// The platform layer's namespace is tarvo::plat: the name hosts use through
// the installed headers (include/tarvo/), which never say plat alone, since a
// host may have a plat of its own. The tree's own code names it plat: every
// C++ source of the tree is compiled with this header included first
// (top-level CMakeLists.txt), so no file includes it. A file that defines
// something of the platform layer opens `namespace tarvo::plat {`.
#pragma once

namespace tarvo::plat {}
namespace plat = ::tarvo::plat;
