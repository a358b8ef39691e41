#!/usr/bin/env bash
# Runs the VPN benchmarks (bench/vpn_bench.cc) in a lab sandbox: the
# benchmark binary, wg-quick with wireguard-go and the daemon all run inside
# it. The sandbox is destroyed at the end; the log of every daemon the
# benchmarks started stays in the run's folder, $QUENZO_BENCH_RUN_DIR
# (default build-bench/runs/vpn-TIME-PID), which is printed at the end.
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
# The sandbox: "vb-..." ($QUENZO_LAB_PREFIX), owned by this script, so that a
# killed run's is collected by the next and a live run's is spared.
source "$REPO/scripts/bench-lib.sh"
bench_prefix vb
bench_gc
export QUENZO_LAB_OWNER_PID=$$
BOX=$(bench_box r)

RUN_DIR=$(realpath -m "${QUENZO_BENCH_RUN_DIR:-$REPO/build-bench/runs/vpn-$(date +%Y%m%d-%H%M%S)-$$}")
mkdir -p "$RUN_DIR"

cleanup() {
  "$SANDBOX" destroy "$BOX" >/dev/null 2>&1 || true
  echo "daemon logs: $RUN_DIR" >&2
}
trap cleanup EXIT
"$SANDBOX" create "$BOX" >/dev/null
"$SANDBOX" exec "$BOX" -- env QUENZO_DAEMON_BINARY="$DAEMON" QUENZO_BENCH_LOG_DIR="$RUN_DIR" \
  "$BIN" --benchmark_filter=vpn "$@"
