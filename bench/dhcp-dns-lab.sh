#!/usr/bin/env bash
# Runs the DHCP server and DNS benchmarks (bench/dhcp_dns_bench.cc) in a lab
# sandbox: the benchmark binary, the dnsmasq it drives through the lab's
# systemctl stand-in and, for the API ones, the daemon all run inside it. The
# sandbox is destroyed at the end.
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
# QUENZO_LAB_PREFIX (1-4 of [a-z0-9]) names this run's sandbox, so that runs
# of several people on one machine are told apart; "ddb" by default.
PREFIX=${QUENZO_LAB_PREFIX:-ddb}
[[ $PREFIX =~ ^[a-z0-9]{1,4}$ ]] || { echo "QUENZO_LAB_PREFIX: use 1 to 4 of [a-z0-9]" >&2; exit 2; }
BOX=$PREFIX-$$

cleanup() { "$SANDBOX" destroy "$BOX" >/dev/null 2>&1 || true; }
trap cleanup EXIT
"$SANDBOX" create "$BOX" >/dev/null
"$SANDBOX" exec "$BOX" -- env QUENZO_DAEMON_BINARY="$DAEMON" "$BIN" --benchmark_filter=dhcp "$@"
