#!/usr/bin/env bash
# Runs the VPN benchmarks (bench/vpn_bench.cc) in a lab sandbox: the
# benchmark binary, wg-quick with wireguard-go and the daemon all run inside
# it, pinned to $QUENZO_BENCH_SERVER_CPUS. The binary runs once per round
# ($QUENZO_BENCH_ROUNDS, default 3); the per-round ratios of each pair and
# their median close the run. The sandbox ("vb-...", $QUENZO_LAB_PREFIX) is
# destroyed at the end; each round's output, ratios and the log of every
# daemon the benchmarks started stay in the run's folder ($QUENZO_BENCH_RUN_DIR, default
# build-bench/runs/vpn-TIME-PID). See scripts/bench-lib.sh.
#
# Usage (as root): bench/vpn-lab.sh [BENCH-BINARY [DAEMON-BINARY]] [-- BENCHMARK-OPTIONS...]
#   The binaries default to build-bench/bench/quenzo-bench and
#   build-bench/src/daemon/norvane-router (scripts/bench builds the first;
#   `ninja -C build-bench norvane-router` the second).
set -euo pipefail
REPO=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
SANDBOX=$REPO/tests/lab/sandbox
BIN=$REPO/build-bench/bench/quenzo-bench
DAEMON=$REPO/build-bench/src/daemon/norvane-router
if [[ $# -gt 0 && $1 != -- ]]; then BIN=$(readlink -f "$1"); shift; fi
if [[ $# -gt 0 && $1 != -- ]]; then DAEMON=$(readlink -f "$1"); shift; fi
if [[ ${1:-} == -- ]]; then shift; fi
source "$REPO/scripts/bench-lib.sh"
bench_start vpn vb
# The sandbox is owned by this script, so that a killed run's is collected
# by the next and a live run's is spared.
export QUENZO_LAB_OWNER_PID=$$
BOX=$(bench_box r)

cleanup() {
  "$SANDBOX" destroy "$BOX" >/dev/null 2>&1 || true
  echo "daemon logs: $RUN_DIR" >&2
}
trap cleanup EXIT
"$SANDBOX" create "$BOX" >/dev/null
# Every daemon the benchmarks start writes its own log into the run's
# folder (QUENZO_BENCH_LOG_DIR, numbered from 1 in each round's program):
# each round's are moved aside before the next, with the lab units' logs.
keep_round() {
  if [[ -d $RUN_DIR/logs/daemons ]]; then mv "$RUN_DIR/logs/daemons" "$RUN_DIR/logs/round-$1-daemons"; fi
  bench_keep_units "$BOX" "round-$1"
}
BENCH_AFTER_ROUND=keep_round
bench_gbench_rounds "$SANDBOX" exec "$BOX" -- env QUENZO_DAEMON_BINARY="$DAEMON" \
  QUENZO_BENCH_LOG_DIR="$RUN_DIR/logs/daemons" taskset -c "$SERVER_CPUS" "$BIN" --benchmark_filter=vpn "$@"
