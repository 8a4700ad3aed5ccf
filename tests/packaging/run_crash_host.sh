#!/usr/bin/env bash
# Runs the crash host of the installed package twice against one local
# collector, with the same agent folders:
#   run_crash_host.sh BUILD_DIR HOST_PROGRAM
# the first run crashes (it must die of SIGSEGV), the second reports what
# the collector received at its start. The second run's exit status is the
# script's; its output is passed through.
set -euo pipefail
build="$1"
host_program="$2"
what=packaging-crash
cd "$(dirname "$0")/../.."
source scripts/lib/local-collector.sh
make_work_folder
start_collector --out "$work/logs.jsonl" >/dev/null
run_host() {
  XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    "$host_program" --port "$port" --ca "$work/ca/ca.pem" --host "$host" --out "$work/logs.jsonl" "$@"
}
status=0
# A sanitizer runtime (in sanitizer trees) leaves the fault to the agent.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_segv=0" run_host --crash >"$work/crash-run.log" 2>&1 || status=$?
if [ "$status" -ne $((128 + 11)) ]; then
  echo "packaging: the crashing run exited $status, not by SIGSEGV:" >&2
  cat "$work/crash-run.log" >&2
  exit 1
fi
status=0
run_host || status=$?
if [ "$status" -ne 0 ]; then
  echo "packaging: the next start exited $status; the collector received:" >&2
  cat "$work/logs.jsonl" >&2 2>/dev/null || true
  tail -n 20 "$work/collector.log" >&2 || true
fi
exit "$status"
