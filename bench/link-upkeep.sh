#!/usr/bin/env bash
# What keeping the picture of links and addresses costs the daemon (run on
# demand, as root; never part of the tests). Inside a lab sandbox holding
# LINKS veth links, the daemon and `ip monitor link address` (the reference:
# a program reading the same notifications and printing them) run side by
# side while every link is set down and up again, ten rounds a second; it
# prints the CPU each used over the window, the daemon's CPU at rest over a
# window of the same length, and its memory per link (RSS before and after
# MORE further links were made, once the picture settled).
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
lab=tests/lab/sandbox
name="lu$$"
name=${name:0:12}
"$lab" create "$name" >/dev/null
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$lab" destroy "$name" >/dev/null 2>&1 || true
}
trap cleanup EXIT
inside() { "$lab" exec "$name" -- "$@"; }

batch=""
for ((i = 0; i < links / 2; i++)); do
  batch+="link add lu$i type veth peer name lu${i}p"$'\n'
done
inside ip -batch - <<<"$batch"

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
  "$lab" run-daemon "$name" -- "$daemon" -addr 127.0.0.1:18190 -cli-addr 127.0.0.1:18392 >/dev/null 2>&1 &
pids+=($!)
dpid=""
for ((i = 0; i < 300; i++)); do
  dpid=$(find_pid "$daemon")
  [[ -z "$dpid" ]] || break
  sleep 0.1
done
[[ -n "$dpid" ]] || { echo "the daemon did not start" >&2; exit 1; }
# Ready once it answers HTTP.
for ((i = 0; i < 300; i++)); do
  if inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/18190' 2>/dev/null; then break; fi
  sleep 0.1
done
inside ip monitor link address >/dev/null 2>&1 &
pids+=($!)
mpid=""
for ((i = 0; i < 100; i++)); do
  mpid=$(find_pid /usr/bin/ip)
  [[ -z "$mpid" ]] || break
  sleep 0.1
done
[[ -n "$mpid" ]] || { echo "ip monitor did not start" >&2; exit 1; }
hz=$(getconf CLK_TCK)

# At rest.
d0=$(ticks "$dpid")
sleep "$secs"
rest=$(($(ticks "$dpid") - d0))

# The flaps: every link down, then up, ten rounds a second.
down="" up=""
for ((i = 0; i < links / 2; i++)); do
  down+="link set lu$i down"$'\n'"link set lu${i}p down"$'\n'
  up+="link set lu$i up"$'\n'"link set lu${i}p up"$'\n'
done
d0=$(ticks "$dpid")
m0=$(ticks "$mpid")
start=$(date +%s.%N)
rounds=0
end=$(($(date +%s) + secs))
while (($(date +%s) < end)); do
  if ((rounds % 2 == 0)); then inside ip -batch - <<<"$down"; else inside ip -batch - <<<"$up"; fi
  rounds=$((rounds + 1))
  sleep 0.1
done
wall=$(echo "$(date +%s.%N) - $start" | bc -l)
flap=$(($(ticks "$dpid") - d0))
mon=$(($(ticks "$mpid") - m0))

rss1=$(rss_kib "$dpid")
batch=""
for ((i = links / 2; i < (links + more) / 2; i++)); do
  batch+="link add lu$i type veth peer name lu${i}p"$'\n'
done
inside ip -batch - <<<"$batch"
sleep 2 # the picture settles (published within 10 ms; the listing is built on demand)
rss2=$(rss_kib "$dpid")

printf 'links %d, %d rounds in %.1f s (%d link changes a second)\n' "$links" "$rounds" "$wall" \
  "$(echo "$rounds * $links / $wall" | bc)"
printf 'daemon at rest        %6.2f%% of one CPU\n' "$(echo "100 * $rest / $hz / $secs" | bc -l)"
printf 'daemon under flaps    %6.2f%% of one CPU\n' "$(echo "100 * $flap / $hz / $wall" | bc -l)"
printf 'ip monitor (ref.)     %6.2f%% of one CPU\n' "$(echo "100 * $mon / $hz / $wall" | bc -l)"
if ((mon > 0)); then
  printf 'ratio daemon / ref.   %6.2fx (flaps less rest: %.2fx)\n' "$(echo "$flap / $mon" | bc -l)" \
    "$(echo "($flap - $rest * $wall / $secs) / $mon" | bc -l)"
fi
printf 'memory: RSS %d KiB at %d links, %d KiB at %d: %.0f bytes per link\n' "$rss1" "$links" "$rss2" \
  "$((links + more))" "$(echo "($rss2 - $rss1) * 1024 / $more" | bc -l)"
