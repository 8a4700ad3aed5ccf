#!/usr/bin/env bash
# The long fuzz campaign (not part of CI, which gives each target a short
# bounded run): every libFuzzer target, or the ones named, runs until it has
# executed TARVO_FUZZ_RUNS inputs (default 10,000,000), spread over
# TARVO_FUZZ_JOBS processes at once (default: one per core). Its targets are
# built with clang 16, AddressSanitizer + UndefinedBehaviorSanitizer as in
# .ci/run, but optimised (-O1, the sanitizers' usual level for fuzzing: the
# slow targets run three to five times as fast as in CI's unoptimised tree),
# in their own tree TARVO_FUZZ_TREE (default build-fuzz), configured
# and built here when the targets are missing. It grows the corpora that
# .ci/run keeps (build-asan/fuzz-corpus/<target>). Each target's job logs and
# anything it finds (crash-*, leak-*, timeout-*, oom-* inputs) are kept in
# build-asan/fuzz-long/<target>/.
#
# TARVO_FUZZ_MAX_SECONDS, when set, also ends each job after that many
# seconds, for a campaign that has only so much time: a target that stops
# short of its inputs is then reported as such. Several runs of this script
# for different targets may go on side by side (each target has its own
# corpus and folder).
#
# At the end a line per target: inputs executed, time, executions per
# second. Exits non-zero when a target found a fault.
#
#   bash scripts/fuzz-long.sh                     # every target, 10 million inputs each
#   TARVO_FUZZ_RUNS=100000 bash scripts/fuzz-long.sh memory_files_fuzz
#   TARVO_FUZZ_JOBS=2 TARVO_FUZZ_MAX_SECONDS=3600 nice -n 10 bash scripts/fuzz-long.sh crash_report_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs="${TARVO_FUZZ_RUNS:-10000000}"
jobs="${TARVO_FUZZ_JOBS:-$(nproc)}"
time_limit=()
[ -n "${TARVO_FUZZ_MAX_SECONDS:-}" ] && time_limit=("-max_total_time=$TARVO_FUZZ_MAX_SECONDS")

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(awk '!/^#/ && NF == 2 { print $1 }' fuzz/max_len)
fi

tree="${TARVO_FUZZ_TREE:-build-fuzz}"
missing=0
for t in "${targets[@]}"; do
  [ -n "$(find "$tree/fuzz" -type f -name "$t" -perm -u+x 2>/dev/null | head -1)" ] || missing=1
done
if [ "$missing" -ne 0 ]; then
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tarvo-ccache}"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
  lld="-fuse-ld=lld -Wl,--build-id=sha1"
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTARVO_SANITIZE="address;undefined" -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF -DTARVO_BUILD_FUZZ=ON \
    "-DCMAKE_EXE_LINKER_FLAGS=$lld" "-DCMAKE_SHARED_LINKER_FLAGS=$lld" "-DCMAKE_MODULE_LINKER_FLAGS=$lld" \
    "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
  cmake --build "$tree" -j "$(nproc)" --target "${targets[@]}"
fi

summary=()
status=0
for t in "${targets[@]}"; do
  binary=$(find "$root/$tree/fuzz" -type f -name "$t" -perm -u+x | head -1)
  if [ -z "$binary" ]; then
    echo "no fuzz target $t" >&2
    exit 1
  fi
  max_len=$(awk -v n="$t" '$1 == n { print $2 }' fuzz/max_len)
  corpus="$root/build-asan/fuzz-corpus/$t"
  seeds="$root/fuzz/seeds/$t"
  [ -d "$seeds" ] || seeds=""
  out="$root/build-asan/fuzz-long/$t"
  mkdir -p "$corpus" "$out"
  rm -f "$out"/fuzz-*.log
  per_job=$(( (runs + jobs - 1) / jobs ))
  echo "=== $t: $jobs jobs of $per_job inputs (max_len $max_len${TARVO_FUZZ_MAX_SECONDS:+, at most ${TARVO_FUZZ_MAX_SECONDS}s}) $(date -u +%H:%M:%S), load $(cut -d' ' -f1-3 /proc/loadavg)"
  start=$(date +%s)
  # Each job reads what the others add to the corpus as it goes.
  (cd "$out" && "$binary" -jobs="$jobs" -workers="$jobs" -runs="$per_job" -max_len="$max_len" \
     -print_final_stats=1 "${time_limit[@]}" -artifact_prefix="$out/" "$corpus" $seeds > "$out/driver.log" 2>&1) || true
  seconds=$(( $(date +%s) - start ))
  executed=$(cat "$out"/fuzz-*.log 2>/dev/null | awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }')
  rate=$(( executed / (seconds > 0 ? seconds : 1) ))
  found=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  line="$t: $executed inputs in ${seconds}s, $rate per second, $jobs jobs, load at end $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ -n "$found" ] || grep -q "^==[0-9]*==ERROR\|^SUMMARY: \(Address\|UndefinedBehavior\)Sanitizer" "$out"/fuzz-*.log 2>/dev/null; then
    line="$line, FOUND: $(echo $found) (logs in $out)"
    status=1
  elif [ "$executed" -lt "$runs" ]; then
    line="$line, fewer than $runs: see $out/driver.log"
    status=1
  fi
  echo "$line"
  summary+=("$line")
done
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
