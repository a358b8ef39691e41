#!/usr/bin/env bash
# Runs the DHCP server and DNS benchmarks (bench/dhcp_dns_bench.cc) in a lab
# sandbox: the benchmark binary, the dnsmasq it drives through the lab's
# systemctl stand-in and, for the API ones, the daemon all run inside it,
# pinned to $QUENZO_BENCH_SERVER_CPUS. The binary runs once per round
# ($QUENZO_BENCH_ROUNDS, default 3); the per-round ratios of each pair and
# their median close the run. The sandbox ("ddb-...", $QUENZO_LAB_PREFIX) is
# destroyed at the end; each round's output, ratios and the daemon's and
# dnsmasq's logs stay in the run's folder ($QUENZO_BENCH_RUN_DIR, default
# build-bench/runs/dhcp-dns-TIME-PID). See scripts/bench-lib.sh.
#
# Usage (as root): bench/dhcp-dns-lab.sh [BENCH-BINARY [DAEMON-BINARY]] [-- BENCHMARK-OPTIONS...]
#   e.g. -- --benchmark_filter=list_leases for the lease listings alone.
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
bench_start dhcp-dns ddb
# The sandbox is owned by this script, so that a killed run's is collected
# by the next and a live run's is spared.
export QUENZO_LAB_OWNER_PID=$$
BOX=$(bench_box r)

cleanup() { "$SANDBOX" destroy "$BOX" >/dev/null 2>&1 || true; }
trap cleanup EXIT
"$SANDBOX" create "$BOX" >/dev/null
# The daemon's log inside the sandbox is overwritten by its next start.
keep_round() {
  bench_keep "$BOX" /tmp/quenzo-dhcp-dns-bench-daemon.log "round-$1-daemon.log"
  bench_keep_units "$BOX" "round-$1"
}
BENCH_AFTER_ROUND=keep_round
bench_gbench_rounds "$SANDBOX" exec "$BOX" -- env QUENZO_DAEMON_BINARY="$DAEMON" \
  taskset -c "$SERVER_CPUS" "$BIN" --benchmark_filter=dhcp "$@"
