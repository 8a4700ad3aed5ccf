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

usage() {
  cat <<'EOF'
usage: bash scripts/demo.sh

Builds the local collector and the demo host (examples/demo), runs the demo
against the collector on a free loopback port with a certificate of its
own, and prints every log the collector decoded as one JSON line.
Everything it writes stays in a temporary folder that is removed at the end.

Environment: TARVO_DEMO_BUILD and TARVO_DEMO_BUILD_TYPE (the build folder,
default build-demo, and type, default RelWithDebInfo); DEMO_DEBUG=1 shows
every line the agent logs.
EOF
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
esac
if [ $# -gt 0 ]; then
  usage >&2
  exit 2
fi

bash scripts/install-deps.sh
what=demo
source scripts/lib/local-collector.sh
build_collector_and_demo
make_work_folder
start_collector --out "$work/logs.jsonl"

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
stop_collector
grep -v "listening" "$work/collector.log" | tail -n 3 || true
if [ "$status" -ne 0 ]; then
  echo "demo: FAILED (tarvo_demo exited $status)" >&2
  exit "$status"
fi
echo "demo: OK"
