#!/usr/bin/env bash
# Soak run: the demo host records custom logs, events and metrics at full
# speed on its main thread for SECONDS (default 120) against a local
# collector that cycles through outages (serve, answer 500, answer 429,
# refuse connections; OUTAGE_SECONDS each, default 10), then runs its main
# run loop 30 s more (the cycle goes on) so the agent can upload. Every 5 s
# it prints a progress line (recording calls, logs the collector accepted,
# the demo's RSS); at the end the number of recording calls, the slowest
# call and the 99.9th percentile, the peak RSS after start and at the end,
# the logs the collector accepted, how many of the recorded ones it did not
# get and why (as the agent logged it), and the machine's load. Not part of
# the CI run (it takes minutes).
#
# Builds like scripts/demo.sh (same build folder and variables), with the
# same certificate, host mapping and temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: bash scripts/soak.sh [SECONDS]

Records at full speed for SECONDS (default 120) against a local collector
that cycles through outages, then lets the agent upload for 30 s more.
Prints a progress line every 5 s and a summary: recording calls and their
times, peak RSS, logs accepted, logs not delivered and why.

Environment: OUTAGE_SECONDS (each outage phase, default 10),
TARVO_DEMO_BUILD and TARVO_DEMO_BUILD_TYPE (the build folder and type, as
for scripts/demo.sh).
EOF
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
esac
if [ $# -gt 1 ] || { [ $# -eq 1 ] && ! [[ "$1" =~ ^[1-9][0-9]*$ ]]; }; then
  usage >&2
  exit 2
fi

seconds="${1:-120}"
outage="${OUTAGE_SECONDS:-10}"
drain=30
bash scripts/install-deps.sh
what=soak
source scripts/lib/local-collector.sh
build_collector_and_demo
make_work_folder
# The collector keeps no log and writes none; it only counts them.
start_collector --out "" --outage-cycle "$outage" --progress 5

echo "soak: recording for $seconds s, outage phases of $outage s, then $drain s of the run loop"
echo "soak: load before: $(uptime)"
XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  "$build/examples/demo/tarvo_demo" --port "$port" --ca "$work/ca/ca.pem" --host "$host" \
  --soak "$seconds" --timeout "$drain" >"$work/demo.out" 2>"$work/demo.log" &
demo_pid=$!

# The last number after `key` in `file`'s lines that hold `marker`.
last_number() { sed -n "s/.*$2.* \([0-9][0-9]*\) $3.*/\1/p" "$1" | tail -n 1; }
started=$SECONDS
while kill -0 "$demo_pid" 2>/dev/null; do
  sleep 5
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$demo_pid/status" 2>/dev/null || true)
  calls=$(last_number "$work/demo.out" "soak: progress" calls)
  logs=$(sed -n 's/.*progress: .* failed on purpose, \([0-9]*\) logs\{0,1\}\b.*/\1/p' "$work/collector.log" | tail -n 1)
  echo "soak: $((SECONDS - started)) s: ${calls:-0} recording calls, ${logs:-0} logs accepted, RSS ${rss:-?} kB"
done
status=0
wait "$demo_pid" || status=$?
grep -v "progress" "$work/demo.out" || true
echo "soak: the agent logged $(wc -l <"$work/demo.log") lines (standard error, not shown)"
echo "soak: load after: $(uptime)"
stop_collector
echo "soak: outage phases: $(grep -c 'outage phase=' "$work/collector.log")"
grep "stopped" "$work/collector.log" || true

# Recorded logs the collector did not get, and what the agent said of them.
calls=$(sed -n 's/.*soak: \([0-9]*\) recording calls.*/\1/p' "$work/demo.out")
custom=$(sed -n 's/.*stopped.*[(, ]\([0-9]*\) custom[,)].*/\1/p' "$work/collector.log")
if [ -n "$calls" ]; then
  echo "soak: of $calls recorded logs the collector accepted ${custom:-0}; $((calls - ${custom:-0})) not delivered:"
  refused=$(sed -n 's/.*the upload client refused .* (last result \([0-9]*\)), \([0-9]*\) in all.*/\2 \1/p' \
    "$work/demo.log" | tail -n 1)
  if [ -n "$refused" ]; then
    set -- $refused
    reason="result $2"
    [ "$2" = 3 ] && reason="its buffer budget or queue was full"
    echo "soak:   at least $1 refused by the upload client ($reason; the count of its last warning)"
  fi
  echo "soak:   $(grep -c 'send fail, discard data' "$work/demo.log" || true) log groups discarded after the collector's answers"
  echo "soak:   $(grep -c 'force drop this log group' "$work/demo.log" || true) log groups dropped because the flusher's queue was full"
  echo "soak:   $(grep -c 'drop log because of too old log time' "$work/demo.log" || true) logs dropped as too old"
  echo "soak:   the rest were still in the agent's memory when the run ended (logs are kept in memory only)"
fi
if [ "$status" -ne 0 ]; then
  tail -n 20 "$work/demo.log" >&2
  echo "soak: FAILED (tarvo_demo exited $status)" >&2
  exit "$status"
fi
echo "soak: OK"
