#!/usr/bin/env bash
# What keeping the picture of links and addresses costs the daemon (run on
# demand, as root; never part of the tests). Inside a lab sandbox holding
# LINKS veth links, the daemon and `ip monitor link address` (the reference:
# a program reading the same notifications and printing them) run side by
# side on $QUENZO_BENCH_SERVER_CPUS while every link is set down and up
# again, ten rounds a second, by `ip -batch` on $QUENZO_BENCH_CLIENT_CPUS.
# Each of $QUENZO_BENCH_ROUNDS rounds (default 3) measures the daemon at
# rest over SECONDS and then both over SECONDS of flaps; it prints each
# round's CPU figures, the per-round ratios daemon / reference (as measured,
# and less the daemon's rest) and their medians with the load, and then the
# daemon's memory per link (RSS before and after MORE further links were
# made, once the picture settled). The sandbox is "lu-..."
# ($QUENZO_LAB_PREFIX); the output and the daemon's log stay in the run's
# folder ($QUENZO_BENCH_RUN_DIR, default build-bench/runs/link-upkeep-TIME-PID).
# See scripts/bench-lib.sh.
#
#   bench/link-upkeep.sh DAEMON_BINARY [LINKS=200] [SECONDS=20] [MORE=2000]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $EUID -ne 0 || $# -lt 1 ]]; then
  echo "usage (as root): bench/link-upkeep.sh DAEMON_BINARY [LINKS] [SECONDS] [MORE]" >&2
  exit 2
fi
daemon=$(realpath "$1")
links=${2:-200}
secs=${3:-20}
more=${4:-2000}
for v in "$links" "$secs" "$more"; do
  [[ $v =~ ^[0-9]+$ ]] || { echo "LINKS, SECONDS and MORE are numbers" >&2; exit 2; }
done
source scripts/bench-lib.sh
bench_start link-upkeep lu
lab=tests/lab/sandbox
# Owned by this script, so that a killed run's sandbox is collected by the
# next and a live run's is spared.
export QUENZO_LAB_OWNER_PID=$$
name=$(bench_box u)
"$lab" create "$name" >/dev/null
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$lab" destroy "$name" >/dev/null 2>&1 || true
}
trap cleanup EXIT
inside() { "$lab" exec "$name" -- "$@"; }
# The load: ip -batch from standard input, on the load generators' CPUs.
batch() { taskset -c "$CLIENT_CPUS" "$lab" exec "$name" -- ip -batch -; }

list=""
for ((i = 0; i < links / 2; i++)); do
  list+="link add lu$i type veth peer name lu${i}p"$'\n'
done
batch <<<"$list"

# The processes of the sandbox whose program is $1.
find_pid() {
  for p in $(ip netns pids "qlab-$name"); do
    if [[ "$(readlink "/proc/$p/exe" 2>/dev/null)" == "$1" ]]; then
      echo "$p"
      return
    fi
  done
}
# utime + stime of a process, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

NORVANE_ADMIN_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n') \
  taskset -c "$SERVER_CPUS" "$lab" run-daemon "$name" -- "$daemon" -addr 127.0.0.1:18190 -cli-addr 127.0.0.1:18392 \
  >"$RUN_DIR/logs/daemon.log" 2>&1 &
pids+=($!)
dpid=""
for ((i = 0; i < 300; i++)); do
  dpid=$(find_pid "$daemon")
  [[ -z "$dpid" ]] || break
  sleep 0.1
done
[[ -n "$dpid" ]] || { echo "the daemon did not start (log: $RUN_DIR/logs/daemon.log)" >&2; exit 1; }
# Ready once it answers HTTP.
for ((i = 0; i < 300; i++)); do
  if inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/18190' 2>/dev/null; then break; fi
  sleep 0.1
done
taskset -c "$SERVER_CPUS" "$lab" exec "$name" -- ip monitor link address >/dev/null 2>&1 &
pids+=($!)
mpid=""
for ((i = 0; i < 100; i++)); do
  mpid=$(find_pid /usr/bin/ip)
  [[ -z "$mpid" ]] || break
  sleep 0.1
done
[[ -n "$mpid" ]] || { echo "ip monitor did not start" >&2; exit 1; }
hz=$(getconf CLK_TCK)

down="" up=""
for ((i = 0; i < links / 2; i++)); do
  down+="link set lu$i down"$'\n'"link set lu${i}p down"$'\n'
  up+="link set lu$i up"$'\n'"link set lu${i}p up"$'\n'
done
# Per round, one line each: the daemon's CPU share at rest, under the flaps,
# ip monitor's under the same flaps (100 = one CPU), and the daemon's share
# less its rest.
fig=$RUN_DIR/figures
mkdir -p "$fig"
: >"$fig/rest"
: >"$fig/daemon"
: >"$fig/monitor"
: >"$fig/above-rest"
flaps=0
pct() { echo "100 * $1 / $hz / $2" | bc -l; }
for ((round = 1; round <= ROUNDS; round++)); do
  # At rest.
  d0=$(ticks "$dpid")
  sleep "$secs"
  rest=$(pct "$(($(ticks "$dpid") - d0))" "$secs")
  # The flaps: every link down, then up, ten rounds a second.
  d0=$(ticks "$dpid")
  m0=$(ticks "$mpid")
  start=$(date +%s.%N)
  n=0
  end=$(($(date +%s) + secs))
  while (($(date +%s) < end)); do
    if ((flaps % 2 == 0)); then batch <<<"$down"; else batch <<<"$up"; fi
    flaps=$((flaps + 1))
    n=$((n + 1))
    sleep 0.1
  done
  wall=$(echo "$(date +%s.%N) - $start" | bc -l)
  flap=$(pct "$(($(ticks "$dpid") - d0))" "$wall")
  mon=$(pct "$(($(ticks "$mpid") - m0))" "$wall")
  echo "$rest" >>"$fig/rest"
  echo "$flap" >>"$fig/daemon"
  echo "$mon" >>"$fig/monitor"
  echo "$flap - $rest" | bc -l >>"$fig/above-rest"
  printf 'round %d (load %s): %d flaps in %.1f s (%d link changes a second); CPU, %% of one: daemon at rest %.2f,' \
    "$round" "$(bench_load)" "$n" "$wall" "$(echo "$n * $links / $wall" | bc)" "$rest"
  printf ' under flaps %.2f, ip monitor %.2f\n' "$flap" "$mon"
done
med() { bench_median <"$fig/$1"; }
echo "medians of $ROUNDS rounds of $secs s, $links links:"
printf 'daemon at rest        %6.2f%% of one CPU\n' "$(med rest)"
printf 'daemon under flaps    %6.2f%% of one CPU\n' "$(med daemon)"
printf 'ip monitor (ref.)     %6.2f%% of one CPU\n' "$(med monitor)"
echo "ratio daemon / ref. per round: $(bench_ratio_line "$fig/daemon" "$fig/monitor")"
echo "  less the daemon's rest:      $(bench_ratio_line "$fig/above-rest" "$fig/monitor")"

rss1=$(rss_kib "$dpid")
list=""
for ((i = links / 2; i < (links + more) / 2; i++)); do
  list+="link add lu$i type veth peer name lu${i}p"$'\n'
done
batch <<<"$list"
sleep 2 # the picture settles (published within 10 ms; the listing is built on demand)
rss2=$(rss_kib "$dpid")
if ((more > 0)); then
  printf 'memory: RSS %d KiB at %d links, %d KiB at %d: %.0f bytes per link\n' "$rss1" "$links" "$rss2" \
    "$((links + more))" "$(echo "($rss2 - $rss1) * 1024 / $more" | bc -l)"
fi
echo "load after: $(bench_load)"
