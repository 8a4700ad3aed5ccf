#!/usr/bin/env bash
# Runs the demo host against a local collector and shows the decoded events.
#
# Installs the Debian packages (scripts/install-deps.sh, sudo only when not
# root), builds the collector and the demo, starts tarvo-collector on a free
# port with its own certificate and a configuration file, runs the demo
# (which maps collector.tarvo.test:443 to that port and trusts the
# collector's CA; TLS verification stays on), prints every log the collector
# decoded as one JSON line, and stops the collector. Everything the run
# writes (certificates, the agent's folders, the JSON lines) stays in one
# temporary folder that is removed at the end; no system file is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# TARVO_DEMO_BUILD and TARVO_DEMO_BUILD_TYPE choose another build folder
# or type.
build="${TARVO_DEMO_BUILD:-build-demo}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TARVO_DEMO_BUILD_TYPE:-RelWithDebInfo}" \
  -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target tarvo-collector tarvo_demo -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-demo-XXXXXX")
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

"$build/tools/collector/tarvo-collector" --port 0 --host "$host" --ca-out "$work/ca" \
  --config "$work/config.json" --out "$work/logs.jsonl" 2>"$work/collector.log" &
collector_pid=$!

port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/.*listening .*port=\([0-9]*\).*/\1/p' "$work/collector.log" | head -n 1)
  [ -n "$port" ] && break
  if ! kill -0 "$collector_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "demo: the collector did not start:" >&2
  cat "$work/collector.log" >&2
  exit 1
fi
echo "demo: collector listening on 127.0.0.1:$port as https://$host (CA $work/ca/ca.pem)"

# The agent's own folders (device id, configuration cache) go to the work
# folder, so a run leaves nothing behind in the user's home.
status=0
XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  "$build/examples/demo/tarvo_demo" --port "$port" --ca "$work/ca/ca.pem" --host "$host" \
  --collector-out "$work/logs.jsonl" --timeout 30 || status=$?

echo
echo "demo: decoded logs received by the collector (one JSON line each):"
if [ -s "$work/logs.jsonl" ]; then cat "$work/logs.jsonl"; else echo "(none)"; fi
echo
kill -TERM "$collector_pid" 2>/dev/null || true
wait "$collector_pid" 2>/dev/null || true
collector_pid=""
grep -v "listening" "$work/collector.log" | tail -n 3 || true
if [ "$status" -ne 0 ]; then
  echo "demo: FAILED (tarvo_demo exited $status)" >&2
  exit "$status"
fi
echo "demo: OK"
