#!/usr/bin/env bash
# Runs the dynamic routing benchmarks (bench/dynrouting_bench.cc) in two lab
# sandboxes: R runs the benchmark binary, and with it the manager and the
# routing daemon it drives, pinned to $QUENZO_BENCH_SERVER_CPUS; P1 runs a
# routing daemon that announces ROUTES routes to R over BGP, on
# $QUENZO_BENCH_CLIENT_CPUS. The binary runs once per round
# ($QUENZO_BENCH_ROUNDS, default 3); the per-round ratios of each pair and
# their median close the run. Both sandboxes ("dr-...", $QUENZO_LAB_PREFIX)
# are destroyed at the end; each round's output and ratios and both routing
# daemons' logs stay in the run's folder ($QUENZO_BENCH_RUN_DIR, default
# build-bench/runs/dynrouting-TIME-PID). See scripts/bench-lib.sh.
#
# Usage (as root): bench/dynrouting-lab.sh [BENCH-BINARY] [-- BENCHMARK-OPTIONS...]
#   BENCH-BINARY defaults to build-bench/bench/quenzo-bench (scripts/bench builds it).
# Environment: ROUTES (default 200000).
set -euo pipefail
REPO=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
SANDBOX=$REPO/tests/lab/sandbox
BIN=$REPO/build-bench/bench/quenzo-bench
if [[ $# -gt 0 && $1 != -- ]]; then BIN=$(readlink -f "$1"); shift; fi
if [[ ${1:-} == -- ]]; then shift; fi
ROUTES=${ROUTES:-200000}
[[ $ROUTES =~ ^[0-9]+$ ]] || { echo "ROUTES: a number of routes" >&2; exit 2; }
source "$REPO/scripts/bench-lib.sh"
bench_start dynrouting dr
# The sandboxes are owned by this script, so that a killed run's are
# collected by the next and a live run's are spared.
export QUENZO_LAB_OWNER_PID=$$
R=$(bench_box r)
P=$(bench_box p)

cleanup() {
  bench_keep_units "$R" r
  bench_keep_units "$P" p1
  "$SANDBOX" destroy "$R" >/dev/null 2>&1 || true
  "$SANDBOX" destroy "$P" >/dev/null 2>&1 || true
}
trap cleanup EXIT
"$SANDBOX" create "$R" >/dev/null
"$SANDBOX" create "$P" >/dev/null
"$SANDBOX" link "$R" p1 "$P" eth0 10.0.1.1/24 10.0.1.2/24

# P1: ROUTES /24 prefixes from 11.0.0.0 on, announced to R.
{
  cat <<'CONF'
log stderr all;
router id 10.255.0.2;
protocol device { scan time 10; }
protocol direct { ipv4; }
protocol static nets {
    ipv4;
CONF
  awk -v n="$ROUTES" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "    route %d.%d.%d.0/24 blackhole;\n", 11 + int(i / 65536), int(i / 256) % 256, i % 256
  }'
  cat <<'CONF'
}
protocol bgp r {
    local 10.0.1.2 as 65002;
    neighbor 10.0.1.1 as 65001;
    connect delay time 1;
    connect retry time 1;
    error wait time 1, 2;
    ipv4 { import none; export where proto = "nets"; };
}
CONF
} | "$SANDBOX" exec "$P" -- sh -c 'mkdir -p /etc/bird && cat > /etc/bird/bird.conf'
"$SANDBOX" exec "$P" -- taskset -c "$CLIENT_CPUS" systemctl start bird

bench_gbench_rounds "$SANDBOX" exec "$R" -- env QUENZO_BENCH_BGP_PEER=10.0.1.2 QUENZO_BENCH_BGP_PEER_AS=65002 \
  QUENZO_BENCH_BGP_ROUTES="$ROUTES" taskset -c "$SERVER_CPUS" "$BIN" --benchmark_filter=dynrouting "$@"
