#!/usr/bin/env bash
# Throughput of the tunnels whose datapath runs in the daemon, measured with
# iperf3 between two lab sandboxes joined by a veth pair, against references
# measured in the same run:
#   bare veth           iperf3 over the link itself (the ceiling: the stack
#                       hands the veth 64 KiB segments, never split)
#   veth, no offloads   a second link with its segmentation and checksum
#                       offloads off: one packet per MTU, as a tunnel
#                       carries them (the per-packet reference)
#   ZoroROV             two daemons, one tunnel (compression off; iperf3's
#                       payload is random, so LZ4 could not gain anything)
#   WireGuard (wireguard-go)   the userspace WireGuard over the same link
#   EoIP                two daemons, one tunnel (MTU 1458: its 42 bytes of
#                       Ethernet, GRE and IPv4 headers fit the link's 1500)
#   EoIP beside 7 idle  the same tunnel while seven more EoIP tunnels
#                       between the same two hosts run idle (tunnel ids
#                       43-49): what the others cost a busy one
# and the CPU time of the tunnel processes (both ends, user and system) per
# gigabyte carried, each path from A to B and (but the bare veth) from B to
# A, since a tunnel's two directions run different tasks. Every path is set
# up once; then the rounds ($QUENZO_BENCH_ROUNDS, default 3) measure them
# one after another, round after round, so that a change of the machine's
# load falls on all of them; the medians are reported with the load, every
# ratio as the median of its per-round ratios, and then each path's ping
# round trip. The sandboxes are destroyed at the end; the figures of every
# round and the daemons' and wireguard-go's logs stay in the run's folder
# ($QUENZO_BENCH_RUN_DIR, default build-bench/runs/tunnels-TIME-PID).
#
# Usage (as root): bench/tunnels-lab.sh [DAEMON-BINARY] [SECONDS]
#   DAEMON-BINARY defaults to build/src/daemon/norvane-router; SECONDS (10)
#   is the length of each iperf3 run.
# CPUs: every path gets the same set, $QUENZO_BENCH_SERVER_CPUS: iperf3's
# client and server run there for every path, the veth references too, and
# the tunnel processes (the daemons, wireguard-go) beside them, so a tunnel
# is measured against the veth with the same CPUs to share, never with
# more. $QUENZO_BENCH_CLIENT_CPUS holds what makes the load, if asked:
# QUENZO_BENCH_BUSY=N starts N busy loops there for the whole run ("2x":
# twice the machine's cores), for the load average of a busy machine without
# taking the measured CPUs away from one path more than another. Sandboxes
# "tb-..." ($QUENZO_LAB_PREFIX). See scripts/bench-lib.sh.
set -euo pipefail
REPO=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
SANDBOX=$REPO/tests/lab/sandbox
source "$REPO/scripts/bench-lib.sh"
DAEMON=$(readlink -f "${1:-$REPO/build/src/daemon/norvane-router}")
SECS=${2:-10}
if [[ $# -gt 2 ]]; then
  echo "the rounds are QUENZO_BENCH_ROUNDS=N (3 or more) now, not a third argument" >&2
  exit 2
fi
[[ $SECS =~ ^[0-9]+$ ]] && ((SECS > 0)) || { echo "SECONDS: a number of seconds" >&2; exit 2; }
bench_start tunnels tb
# Our sandboxes name this script as owner, so that a killed run's are
# collected by the next (bench_gc) and a live run's are spared.
export QUENZO_LAB_OWNER_PID=$$
A=$(bench_box a)
B=$(bench_box b)
PASS=bench-admin-pass
PIDS=()
# The daemons' and wireguard-go's output.
LOGS=$RUN_DIR/logs

BUSY=${QUENZO_BENCH_BUSY:-0}
[[ $BUSY != 2x ]] || BUSY=$((2 * $(nproc)))
[[ $BUSY =~ ^[0-9]+$ ]] || { echo "QUENZO_BENCH_BUSY=$BUSY: a number of busy loops, or 2x" >&2; exit 2; }
BUSY_PIDS=()

cleanup() {
  for p in "${PIDS[@]}" "${BUSY_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  "$SANDBOX" destroy "$A" >/dev/null 2>&1 || true
  "$SANDBOX" destroy "$B" >/dev/null 2>&1 || true
}
trap cleanup EXIT

in_a() { "$SANDBOX" exec "$A" -- "$@"; }
in_b() { "$SANDBOX" exec "$B" -- "$@"; }

# CPU seconds (user + system) of a process and its threads.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}

# Runs iperf3 from A to ADDR (with "-R": from ADDR to A); prints
# "bits_per_second bytes".
iperf() {
  local addr=$1
  in_a taskset -c "$SERVER_CPUS" iperf3 -c "$addr" -t "$SECS" -J ${REVERSE:+-R} |
    /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)
if "error" in r:
    sys.exit("iperf3 to '"$addr"': " + r["error"])
e = r["end"]["sum_received"]
print(e["bits_per_second"], e["bytes"])'
}

# Starts the daemon in a sandbox, on the tunnels' CPUs from its first
# instruction (it sizes its threads to them); prints its pid.
start_daemon() {
  local box=$1
  NORVANE_ADMIN_PASSWORD=$PASS taskset -c "$SERVER_CPUS" "$SANDBOX" run-daemon "$box" -- "$DAEMON" -addr :8080 \
    >"$LOGS/$box.daemon.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  for _ in $(seq 100); do
    if "$SANDBOX" exec "$box" -- curl -s -o /dev/null http://127.0.0.1:8080/ 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "$pid"
}

# POSTs a body to the daemon's API inside the sandbox.
api() {
  local box=$1 path=$2 body=$3 token
  token=$("$SANDBOX" exec "$box" -- curl -s -X POST -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$PASS\"}" http://127.0.0.1:8080/api/auth/login |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  "$SANDBOX" exec "$box" -- curl -s -f -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "$body" "http://127.0.0.1:8080$path" >/dev/null
}

wait_ping() {
  for _ in $(seq 100); do
    if in_a ping -c 1 -W 1 "$1" >/dev/null 2>&1; then return 0; fi
  done
  echo "no answer from $1" >&2
  return 1
}

"$SANDBOX" create "$A" >/dev/null
"$SANDBOX" create "$B" >/dev/null
"$SANDBOX" link "$A" eth1 "$B" eth1 10.0.0.1/24 10.0.0.2/24 >/dev/null
"$SANDBOX" link "$A" eth2 "$B" eth2 10.0.1.1/24 10.0.1.2/24 >/dev/null
# ethtool -K eth2 tx off sg off tso off gso off, on both ends (there is no
# ethtool here: the same ioctls from Python).
NO_OFFLOADS='
import array, fcntl, socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for cmd in (0x17, 0x19, 0x1F, 0x24):  # ETHTOOL_STXCSUM, _SSG, _STSO, _SGSO
    value = array.array("I", [cmd, 0])
    fcntl.ioctl(s, 0x8946, struct.pack("16sQ16x", b"eth2", value.buffer_info()[0]))
'
in_a /usr/bin/python3 -c "$NO_OFFLOADS"
in_b /usr/bin/python3 -c "$NO_OFFLOADS"
in_b taskset -c "$SERVER_CPUS" iperf3 -s -D -I /run/iperf3.pid >/dev/null

for _ in $(seq "$BUSY"); do
  taskset -c "$CLIENT_CPUS" sh -c 'while :; do :; done' &
  BUSY_PIDS+=("$!")
done
echo "machine: $(nproc) cores, load $(bench_load); every path (iperf3 and the tunnel processes) on CPUs" \
  "$SERVER_CPUS; $BUSY busy loops on CPUs $CLIENT_CPUS"

# ZoroROV and EoIP between two daemons.
DA=$(start_daemon "$A")
DB=$(start_daemon "$B")
api "$A" /api/vpn/zororov/tunnels '{"name":"zr0","mode":"server","psk":"tunnels bench key","local_address":"10.99.0.1/30","peer_address":"10.99.0.2"}'
api "$B" /api/vpn/zororov/tunnels '{"name":"zr0","mode":"client","psk":"tunnels bench key","remote_endpoint":"10.0.0.1:51830","local_address":"10.99.0.2/30","peer_address":"10.99.0.1"}'
wait_ping 10.99.0.2
api "$A" /api/vpn/eoip '{"name":"eoip-b","tunnel_id":42,"remote_address":"10.0.0.2","ip_address":"10.60.0.1/24","mtu":1458}'
api "$B" /api/vpn/eoip '{"name":"eoip-b","tunnel_id":42,"remote_address":"10.0.0.1","ip_address":"10.60.0.2/24","mtu":1458}'
wait_ping 10.60.0.2
# The seven idle tunnels, disabled (no sockets, no links) until a round
# measures the busy tunnel beside them.
IDLE=(43 44 45 46 47 48 49)
for n in "${IDLE[@]}"; do
  api "$A" /api/vpn/eoip "{\"id\":\"eoip-idle$n\",\"name\":\"eoip-i$n\",\"tunnel_id\":$n,\"remote_address\":\"10.0.0.2\",\"disabled\":true}"
  api "$B" /api/vpn/eoip "{\"id\":\"eoip-idle$n\",\"name\":\"eoip-i$n\",\"tunnel_id\":$n,\"remote_address\":\"10.0.0.1\",\"disabled\":true}"
done
# idle true|false: the seven disabled or running on both hosts.
idle_disabled() {
  for n in "${IDLE[@]}"; do
    api "$A" "/api/vpn/eoip/eoip-idle$n/state" "{\"disabled\":$1}"
    api "$B" "/api/vpn/eoip/eoip-idle$n/state" "{\"disabled\":$1}"
  done
}

# WireGuard in user space (wireguard-go) over the same link, MTU 1420 as the
# ZoroROV tunnel's.
KA=$(wg genkey)
KB=$(wg genkey)
PA=$(echo "$KA" | wg pubkey)
PB=$(echo "$KB" | wg pubkey)
wg_up() {
  local box=$1 key=$2 peer=$3 addr=$4 endpoint=$5
  # `sandbox exec` and env exec: the job's pid is wireguard-go's.
  taskset -c "$SERVER_CPUS" "$SANDBOX" exec "$box" -- env WG_PROCESS_FOREGROUND=1 wireguard-go -f wgb0 \
    >"$LOGS/$box.wg.log" 2>&1 &
  PIDS+=("$!")
  WG_PID=$!
  for _ in $(seq 100); do
    if "$SANDBOX" exec "$box" -- ip link show wgb0 >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  echo "$key" | "$SANDBOX" exec "$box" -- sh -c 'cat > /run/wgb.key'
  "$SANDBOX" exec "$box" -- wg set wgb0 private-key /run/wgb.key listen-port 51820 peer "$peer" allowed-ips 10.98.0.0/30 ${endpoint:+endpoint "$endpoint"}
  "$SANDBOX" exec "$box" -- ip addr add "$addr" dev wgb0
  "$SANDBOX" exec "$box" -- ip link set wgb0 mtu 1420 up
}
wg_up "$A" "$KA" "$PB" 10.98.0.1/30 10.0.0.2:51820
WA=$WG_PID
wg_up "$B" "$KB" "$PA" 10.98.0.2/30 ""
WB=$WG_PID
wait_ping 10.98.0.2

# One run of iperf3 over PATH's address; appends "bits_per_second cpu_s_per_gb"
# to the path's file of figures (CPU: of the tunnel processes given, both ends).
# A path named "*-back" carries the data from B to A.
FIG=$RUN_DIR/figures
mkdir -p "$FIG"
measure() {
  local path=$1 addr=$2 pa=${3:-} pb=${4:-} cpu0=0 cpu1=0 bps bytes
  [[ -z $pa ]] || cpu0=$(echo "$(cpu_of "$pa") + $(cpu_of "$pb")" | bc -l)
  local reverse=''
  [[ $path != *-back ]] || reverse=1
  read -r bps bytes < <(REVERSE=$reverse iperf "$addr")
  [[ -z $pa ]] || cpu1=$(echo "$(cpu_of "$pa") + $(cpu_of "$pb")" | bc -l)
  echo "$bps $(echo "($cpu1 - $cpu0) / ($bytes / 1000000000)" | bc -l)" >>"$FIG/$path"
}
for round in $(seq "$ROUNDS"); do
  echo "round $round of $ROUNDS (load $(bench_load))"
  measure bare 10.0.0.2
  measure flat 10.0.1.2
  measure zr 10.99.0.2 "$DA" "$DB"
  measure wg 10.98.0.2 "$WA" "$WB"
  measure eo 10.60.0.2 "$DA" "$DB"
  idle_disabled false
  measure eo8 10.60.0.2 "$DA" "$DB"
  measure eo8-back 10.60.0.2 "$DA" "$DB"
  idle_disabled true
  measure flat-back 10.0.1.2
  measure zr-back 10.99.0.2 "$DA" "$DB"
  measure wg-back 10.98.0.2 "$WA" "$WB"
  measure eo-back 10.60.0.2 "$DA" "$DB"
done
bps() { cut -d' ' -f1 "$FIG/$1" | bench_median; }
cpu() { cut -d' ' -f2 "$FIG/$1" | bench_median; }
# Ratios taken within each round, then their median: a change of the
# machine's load between rounds falls on both sides of each.
ratio() { bench_ratio_median "$FIG/$1" "$FIG/$2"; }
mbps() { echo "$1 / 1000000" | bc -l; }
echo "medians of $ROUNDS rounds of $SECS s (ratios: the median of the per-round ratios)"
printf '%-24s %10s %12s %12s %14s\n' "path" "Mbit/s" "vs bare veth" "vs no-offl." "CPU s per GB"
printf '%-24s %10.0f %12s %12s %14s\n' "bare veth" "$(mbps "$(bps bare)")" "1.00" "-" "-"
printf '%-24s %10.0f %12.2f %12s %14s\n' "veth, no offloads" "$(mbps "$(bps flat)")" "$(ratio flat bare)" "1.00" "-"
printf '%-24s %10.0f %12.2f %12.2f %14.2f\n' "ZoroROV" "$(mbps "$(bps zr)")" "$(ratio zr bare)" "$(ratio zr flat)" "$(cpu zr)"
printf '%-24s %10.0f %12.2f %12.2f %14.2f\n' "WireGuard (wireguard-go)" "$(mbps "$(bps wg)")" "$(ratio wg bare)" \
  "$(ratio wg flat)" "$(cpu wg)"
printf '%-24s %10.0f %12.2f %12.2f %14.2f\n' "EoIP" "$(mbps "$(bps eo)")" "$(ratio eo bare)" "$(ratio eo flat)" "$(cpu eo)"
# The other direction (B to A): the tunnels' receive and transmit tasks
# swap ends.
echo "B to A:"
printf '%-24s %10.0f %12s %12s %14s\n' "veth, no offloads" "$(mbps "$(bps flat-back)")" "-" "1.00" "-"
printf '%-24s %10.0f %12s %12.2f %14.2f\n' "ZoroROV" "$(mbps "$(bps zr-back)")" "-" "$(ratio zr-back flat-back)" \
  "$(cpu zr-back)"
printf '%-24s %10.0f %12s %12.2f %14.2f\n' "WireGuard (wireguard-go)" "$(mbps "$(bps wg-back)")" "-" \
  "$(ratio wg-back flat-back)" "$(cpu wg-back)"
printf '%-24s %10.0f %12s %12.2f %14.2f\n' "EoIP" "$(mbps "$(bps eo-back)")" "-" "$(ratio eo-back flat-back)" \
  "$(cpu eo-back)"
echo "EoIP beside 7 idle EoIP tunnels:"
printf '%-24s %10.0f %12s %14.2f\n' "A to B" "$(mbps "$(bps eo8)")" "-" "$(cpu eo8)"
printf '%-24s %10.0f %12s %14.2f\n' "B to A" "$(mbps "$(bps eo8-back)")" "-" "$(cpu eo8-back)"
echo "per-round ratios (A to B; B to A):"
line() { printf '  %-38s %s; %s\n' "$1" "$(bench_ratio_line "$FIG/$2" "$FIG/$3")" "$(bench_ratio_line "$FIG/$2-back" "$FIG/$3-back")"; }
line "ZoroROV / wireguard-go" zr wg
line "ZoroROV / veth without offloads" zr flat
line "EoIP / veth without offloads" eo flat
line "EoIP beside 7 idle / alone" eo8 eo
# Round trips: a datapath that holds packets back to hand them over in
# batches shows here, where no throughput figure would show it.
rtt() { (in_a ping -q -c 100 -i 0.01 "$1" || true) | awk -F'[=/ ]+' '/^rtt/ {printf "%.3f / %.3f", $6, $7}'; }
echo "ping round trip, min / avg ms (100 pings, 10 ms apart): veth $(rtt 10.0.1.2); ZoroROV $(rtt 10.99.0.2);" \
  "WireGuard $(rtt 10.98.0.2); EoIP $(rtt 10.60.0.2)"
echo "load after: $(bench_load)"
