#!/usr/bin/env bash
# Installs what building and testing need, quietly and only when something is missing.
# Usage: scripts/deps.sh [build|test|lab|bench]   (default: test)
set -euo pipefail
what=${1:-test}

build_pkgs=(build-essential cmake ninja-build ccache lld pkg-config git
  nlohmann-json3-dev libcpp-httplib-dev libboost1.81-dev libssl-dev libssh-dev
  libnl-3-dev libnl-route-3-dev liblz4-dev libcrypt-dev zlib1g-dev
  libspdlog-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev)
lab_pkgs=(iproute2 iputils-ping util-linux procps psmisc kmod
  iptables ipset conntrack bird2 dnsmasq keepalived isc-dhcp-client ifupdown
  wireguard-tools wireguard-go traceroute iputils-tracepath mtr-tiny dnsutils
  openssh-client telnet openssl pebble ca-certificates
  python3 python3-cryptography python3-lz4 iperf3
  strongswan-swanctl charon-systemd libcharon-extra-plugins ppp xl2tpd pptpd pptp-linux pppoe)
test_pkgs=(chromium cppcheck clang-format-14 curl)
# The benchmarks: the sandbox tools, the HTTP load generator and the static
# server measured against (scripts/bench-http), the SSH server measured
# against (scripts/bench-cli), and the throughput yardstick and the ping the
# diagnostics are measured against (scripts/bench-diag); the tunnels'
# benchmark (bench/tunnels-lab.sh) also measures wireguard-go and computes
# its ratios with bc.
bench_pkgs=(iproute2 util-linux procps wrk nginx openssh-server openssh-client iperf3 iputils-ping python3 curl
  wireguard-tools wireguard-go bc)

pkgs=("${build_pkgs[@]}")
case "$what" in
  build) ;;
  lab) pkgs+=("${lab_pkgs[@]}") ;;
  test) pkgs+=("${lab_pkgs[@]}" "${test_pkgs[@]}") ;;
  bench) pkgs+=("${bench_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test|lab|bench]" >&2; exit 2 ;;
esac

# Node.js may come with its own npm; Debian's npm only when there is none.
# Every build needs npm: the web interface's style engine comes pinned from
# the npm registry (package-lock.json), and the browser tests' driver with it.
if ! command -v npm >/dev/null 2>&1; then
  pkgs+=(nodejs npm)
fi

missing=()
for p in "${pkgs[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  echo "installing: ${missing[*]}"
  apt-get update -qq >/dev/null
  # Package scripts that try to start services fail harmlessly without systemd;
  # without systemd but with init scripts (nginx) they would start a server on
  # this machine's own ports: a policy that refuses every start prevents that
  # for the length of the install.
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The pinned npm packages, installed again only when the lock file changed.
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ! -f $root/node_modules/.package-lock.json || $root/package-lock.json -nt $root/node_modules/.package-lock.json ]]; then
  echo "npm ci"
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
