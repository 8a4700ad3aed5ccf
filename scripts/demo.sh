#!/usr/bin/env bash
# Runs the demo host against a local collector and shows what arrived.
#
# Installs the Debian packages (scripts/install-deps.sh, sudo only when not
# root), builds the collector and the demo, starts tarvo-collector on a free
# port with its own certificate and a configuration file (every capture on,
# a tracing rule for the collector's host, which also serves the demo's own
# requests), runs the demo (which maps collector.tarvo.test:443 to that port
# and trusts the collector's CA; TLS verification stays on), stops the
# collector, keeps the decoded logs (one JSON line each) and the requests the
# collector served in the build folder, and ends with a summary: one line
# per event and the count per type. Everything else the run writes
# (certificates, the agent's folders) stays in one temporary folder that is
# removed at the end; no system file is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: bash scripts/demo.sh

Builds the local collector and the demo host (examples/demo), runs the demo
against the collector on a free loopback port with a certificate of its
own, and ends with a summary of what the collector received: one line per
event with the fields that matter for its type, and the count per type.
The decoded logs (one JSON line each) and the requests the demo's service
answered are kept in the build folder (demo-logs.jsonl,
demo-requests.jsonl); everything else stays in a temporary folder that is
removed at the end.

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
start_collector --out "$work/logs.jsonl" --requests-out "$work/requests.jsonl"

# The agent's own folders (device id, configuration cache) go to the work
# folder, so a run leaves nothing behind in the user's home.
status=0
XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  "$build/examples/demo/tarvo_demo" --port "$port" --ca "$work/ca/ca.pem" --host "$host" \
  --out "$work/logs.jsonl" --requests-out "$work/requests.jsonl" --timeout 30 || status=$?

stop_collector
echo
grep -v "listening" "$work/collector.log" | tail -n 1 || true
touch "$work/logs.jsonl" "$work/requests.jsonl"
cp "$work/logs.jsonl" "$build/demo-logs.jsonl"
cp "$work/requests.jsonl" "$build/demo-requests.jsonl"
echo "demo: the decoded logs, one JSON line each: $build/demo-logs.jsonl"
echo "demo: the requests the demo's service answered: $build/demo-requests.jsonl"
echo
echo "demo: what the collector received:"
"$build/tools/collector/tarvo-collector" --summarize "$build/demo-logs.jsonl" \
  --summarize-requests "$build/demo-requests.jsonl" | sed 's/^/  /'
if [ "$status" -ne 0 ]; then
  echo "demo: FAILED (tarvo_demo exited $status)" >&2
  exit "$status"
fi
echo "demo: OK"
