#!/usr/bin/env bash
# Installs the dependencies, builds with g++ (-Wall -Wextra -Werror) and runs
# the whole test suite with CTest. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Optimised as a host would build the library, with line tables only: full
# debug information costs about a third of the build and no test reads it.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j "$jobs"
echo "test.sh: built at $(date -u +%H:%M:%S)"
ctest --test-dir build --output-on-failure -j "$jobs" "$@"
