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

# TARVO_DEMO_BUILD and TARVO_DEMO_BUILD_TYPE choose another build folder
# or type.
build="${TARVO_DEMO_BUILD:-build-demo}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TARVO_DEMO_BUILD_TYPE:-RelWithDebInfo}" \
  -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target tarvo-collector tarvo_demo -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-soak-XXXXXX")
collector_pid=""
cleanup() {
  if [ -n "$collector_pid" ] && kill -0 "$collector_pid" 2>/dev/null; then
    kill -TERM "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

host=collector.tarvo.test
cat >"$work/config.json" <<'JSON'
{
  "rum_app_config": {
    "version": 1,
    "content": {
      "enable": true,
      "session": {"sampling": 100},
      "report": {"flush_interval": 5000, "max_batch_count": 50},
      "tracing": {"enable": false, "rules": []},
      "collectors": [{"name": "custom", "enable": true, "sampling": 100}]
    }
  }
}
JSON

# The collector keeps no log and writes none; it only counts them.
"$build/tools/collector/tarvo-collector" --port 0 --host "$host" --ca-out "$work/ca" \
  --config "$work/config.json" --out "" --outage-cycle "$outage" 2>"$work/collector.log" &
collector_pid=$!

port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/.*listening .*port=\([0-9]*\).*/\1/p' "$work/collector.log" | head -n 1)
  [ -n "$port" ] && break
  if ! kill -0 "$collector_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "soak: the collector did not start:" >&2
  cat "$work/collector.log" >&2
  exit 1
fi
echo "soak: collector listening on 127.0.0.1:$port as https://$host (CA $work/ca/ca.pem)"

echo "soak: recording for $seconds s, outage phases of $outage s, then $drain s of the run loop"
echo "soak: load before: $(uptime)"
status=0
XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  "$build/examples/demo/tarvo_demo" --port "$port" --ca "$work/ca/ca.pem" --host "$host" \
  --soak "$seconds" --timeout "$drain" 2>"$work/demo.log" || status=$?
echo "soak: the agent logged $(wc -l <"$work/demo.log") lines (standard error, not shown)"
echo "soak: load after: $(uptime)"
kill -TERM "$collector_pid" 2>/dev/null || true
wait "$collector_pid" 2>/dev/null || true
collector_pid=""
echo "soak: outage phases: $(grep -c 'outage phase=' "$work/collector.log")"
grep "stopped" "$work/collector.log" || true
if [ "$status" -ne 0 ]; then
  tail -n 20 "$work/demo.log" >&2
  echo "soak: FAILED (tarvo_demo exited $status)" >&2
  exit "$status"
fi
echo "soak: OK"
