#!/usr/bin/env bash
# Installs the dependencies, builds with g++ (-Wall -Wextra -Werror) and runs
# the whole test suite with CTest. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Optimised as a host would build the library, with line tables only: full
# debug information costs about a third of the build and no test reads it.
# Linked with lld (Debian's lld package, installed by install-deps.sh),
# which links the suites' executables in a fraction of GNU ld's time; with
# the 20-byte build ID GNU ld writes (the agent reads an image's UUID from
# it).
lld="-fuse-ld=lld -Wl,--build-id=sha1"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  "-DCMAKE_EXE_LINKER_FLAGS=$lld" "-DCMAKE_SHARED_LINKER_FLAGS=$lld" "-DCMAKE_MODULE_LINKER_FLAGS=$lld"
cmake --build build -j "$jobs"
echo "test.sh: built at $(date -u +%H:%M:%S)"
ctest --test-dir build --output-on-failure -j "$jobs" "$@"
