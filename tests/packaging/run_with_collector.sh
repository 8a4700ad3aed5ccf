#!/usr/bin/env bash
# Runs a host of the installed package against the local collector:
#   run_with_collector.sh BUILD_DIR HOST_PROGRAM
# starts BUILD_DIR's tarvo-collector on a free loopback port with its own CA
# (scripts/lib/local-collector.sh; its certificate also names README's
# endpoint, collector.example.com), runs HOST_PROGRAM with --port, --ca,
# --host and --out (the collector's JSON lines) and with the port and CA in
# TARVO_TEST_COLLECTOR_PORT and TARVO_TEST_COLLECTOR_CA, with the agent's
# folders in the run's temporary folder, and stops the collector. The host's
# exit status is the script's; its output is passed through.
set -euo pipefail
build="$1"
host_program="$2"
what=packaging
cd "$(dirname "$0")/../.."
source scripts/lib/local-collector.sh
make_work_folder
start_collector --out "$work/logs.jsonl" --host collector.example.com >/dev/null
status=0
XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  TARVO_TEST_COLLECTOR_PORT="$port" TARVO_TEST_COLLECTOR_CA="$work/ca/ca.pem" \
  "$host_program" --port "$port" --ca "$work/ca/ca.pem" --host "$host" --out "$work/logs.jsonl" || status=$?
if [ "$status" -ne 0 ]; then
  echo "packaging: the host exited $status; the collector received:" >&2
  cat "$work/logs.jsonl" >&2 2>/dev/null || true
  tail -n 20 "$work/collector.log" >&2 || true
fi
exit "$status"
