#!/usr/bin/env bash
# Soak run: the demo host records custom logs, events and metrics at full
# speed on its main thread for SECONDS (default 120) against a local
# collector that cycles through outages (serve, answer 500, answer 429,
# refuse connections; OUTAGE_SECONDS each, default 10), then runs its main
# run loop 30 s more (the cycle goes on) so the agent can upload. Prints the number of
# recording calls, the slowest call and the 99.9th percentile, the peak RSS
# after start and at the end, the logs the collector accepted and the
# machine's load. Not part of the CI run (it takes minutes).
#
#   bash scripts/soak.sh [SECONDS]
#
# Builds like scripts/demo.sh (same build folder and variables), with the
# same certificate, host mapping and temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-120}"
outage="${OUTAGE_SECONDS:-10}"
drain=30
bash scripts/install-deps.sh
what=soak
source scripts/lib/local-collector.sh
build_collector_and_demo
make_work_folder
# The collector keeps no log and writes none; it only counts them.
start_collector --out "" --outage-cycle "$outage"

echo "soak: recording for $seconds s, outage phases of $outage s, then $drain s of the run loop"
echo "soak: load before: $(uptime)"
status=0
XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  "$build/examples/demo/tarvo_demo" --port "$port" --ca "$work/ca/ca.pem" --host "$host" \
  --soak "$seconds" --timeout "$drain" 2>"$work/demo.log" || status=$?
echo "soak: the agent logged $(wc -l <"$work/demo.log") lines (standard error, not shown)"
echo "soak: load after: $(uptime)"
stop_collector
echo "soak: outage phases: $(grep -c 'outage phase=' "$work/collector.log")"
grep "stopped" "$work/collector.log" || true
if [ "$status" -ne 0 ]; then
  tail -n 20 "$work/demo.log" >&2
  echo "soak: FAILED (tarvo_demo exited $status)" >&2
  exit "$status"
fi
echo "soak: OK"
