# Sourced by scripts/demo.sh and scripts/soak.sh: builds the collector and
# the demo host, makes the run's temporary folder, starts tarvo-collector on
# a free loopback port with its own certificate and the demo configuration
# (every capture on, and a tracing rule for the collector's host, which also
# serves the demo's own requests), and stops it again. Sets: build, work,
# host, port, collector_pid.
# `what` (the caller's name) prefixes messages.

# TARVO_DEMO_BUILD and TARVO_DEMO_BUILD_TYPE choose another build folder
# or type.
build_collector_and_demo() {
  build="${TARVO_DEMO_BUILD:-build-demo}"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TARVO_DEMO_BUILD_TYPE:-RelWithDebInfo}" \
    -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target tarvo-collector tarvo_demo -j "$(nproc)"
}

# Everything a run writes stays in one temporary folder, removed at exit.
make_work_folder() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-$what-XXXXXX")
  collector_pid=""
  trap cleanup EXIT
}

stop_collector() {
  if [ -n "$collector_pid" ] && kill -0 "$collector_pid" 2>/dev/null; then
    kill -TERM "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
  fi
  collector_pid=""
}

cleanup() {
  stop_collector
  rm -rf "$work"
}

# start_collector [extra tarvo-collector arguments...]
start_collector() {
  host=collector.tarvo.test
  cat >"$work/config.json" <<'JSON'
{
  "rum_app_config": {
    "version": 1,
    "content": {
      "enable": true,
      "session": {"sampling": 100},
      "report": {"flush_interval": 5000, "max_batch_count": 50},
      "tracing": {"enable": true,
                  "rules": [{"enable": true, "match": "collector.tarvo.test", "match_exp": "equals",
                             "sampling": 100, "protocols": ["w3c"]}]},
      "collectors": [{"name": "custom", "enable": true, "sampling": 100},
                     {"name": "launch", "enable": true, "sampling": 100},
                     {"name": "statechange", "enable": true, "sampling": 100},
                     {"name": "crash", "enable": true, "sampling": 100},
                     {"name": "lagstuck", "enable": true, "sampling": 100},
                     {"name": "network", "enable": true, "sampling": 100},
                     {"name": "view", "enable": true, "sampling": 100},
                     {"name": "action", "enable": true, "sampling": 100},
                     {"name": "h5", "enable": true, "sampling": 100}]
    }
  }
}
JSON
  "$build/tools/collector/tarvo-collector" --port 0 --host "$host" --ca-out "$work/ca" \
    --config "$work/config.json" "$@" 2>"$work/collector.log" &
  collector_pid=$!
  port=""
  for _ in $(seq 1 200); do
    port=$(sed -n 's/.*listening .*port=\([0-9]*\).*/\1/p' "$work/collector.log" | head -n 1)
    [ -n "$port" ] && break
    if ! kill -0 "$collector_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if [ -z "$port" ]; then
    echo "$what: the collector did not start:" >&2
    cat "$work/collector.log" >&2
    exit 1
  fi
  echo "$what: collector listening on 127.0.0.1:$port as https://$host (CA $work/ca/ca.pem)"
}
