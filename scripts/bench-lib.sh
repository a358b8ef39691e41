# What the benchmark drivers (scripts/bench-*, bench/*-lab.sh) share, sourced
# by them: on a machine others use at the same time, a driver names its
# sandboxes with its run's prefix and collects only its own leftovers, keeps
# to the CPUs it is given, and can measure a daemon someone already built.
#
# Environment:
#   QUENZO_LAB_PREFIX         1-4 of [a-z0-9]: names this run's sandboxes
#                             ("<prefix>-..."); each driver has its default
#   QUENZO_BENCH_SERVER_CPUS  "N" or "N-M": the measured programs (the daemon
#                             and its reference alike); default the upper half
#   QUENZO_BENCH_CLIENT_CPUS  "N" or "N-M": the load generators; default the
#                             lower half (QUENZO_BENCH_WRK_CPUS is read too)
#   QUENZO_BENCH_BUILD_DIR    an existing build folder whose
#                             src/daemon/norvane-router is measured as it is:
#                             no build of the daemon is made
#   QUENZO_JOBS               build jobs (default 3)

# bench_prefix DEFAULT: exports QUENZO_LAB_PREFIX, the caller's or DEFAULT.
bench_prefix() {
  export QUENZO_LAB_PREFIX=${QUENZO_LAB_PREFIX:-$1}
  if [[ ! $QUENZO_LAB_PREFIX =~ ^[a-z0-9]{1,4}$ ]]; then
    echo "QUENZO_LAB_PREFIX: use 1 to 4 of [a-z0-9]" >&2
    exit 2
  fi
}

# bench_gc: destroys the sandboxes an earlier, killed run of this driver left
# (its prefix, an owner that is gone); other runs' sandboxes are not touched.
bench_gc() {
  bash "$(dirname "${BASH_SOURCE[0]}")/../tests/lab/sandbox" gc --dead-owners --prefix "$QUENZO_LAB_PREFIX-" \
    >/dev/null 2>&1 || true
}

# bench_box ROLE: prints a sandbox name of this run: "<prefix>-<role><pid>",
# the pid in base 36 so that the name fits the lab's 12 characters. Export
# QUENZO_LAB_OWNER_PID=$$ before `sandbox create` so bench_gc can tell a
# killed run's sandboxes from a live one's.
bench_box() {
  local n=$$ digits=0123456789abcdefghijklmnopqrstuvwxyz out=''
  while ((n > 0)); do
    out=${digits:n%36:1}$out
    n=$((n / 36))
  done
  echo "$QUENZO_LAB_PREFIX-$1$out"
}

# bench_cpus: sets SERVER_CPUS and CLIENT_CPUS ("N" or "N-M") from the
# environment, or to the upper and the lower half of the machine.
bench_cpus() {
  local n half v
  n=$(nproc)
  half=$((n / 2 > 0 ? n / 2 : 1))
  SERVER_CPUS=${QUENZO_BENCH_SERVER_CPUS:-$((n > 1 ? half : 0))-$((n - 1))}
  CLIENT_CPUS=${QUENZO_BENCH_CLIENT_CPUS:-${QUENZO_BENCH_WRK_CPUS:-0-$((n > 1 ? half - 1 : 0))}}
  for v in "$SERVER_CPUS" "$CLIENT_CPUS"; do
    if [[ ! $v =~ ^[0-9]+(-[0-9]+)?$ ]]; then
      echo "CPU set '$v': use N or N-M" >&2
      exit 2
    fi
  done
}

# bench_daemon DEFAULT-BUILD-DIR: sets DAEMON to the daemon to measure. With
# QUENZO_BENCH_BUILD_DIR that folder's binary is used as it is; otherwise
# the daemon is built as it ships (Release) in DEFAULT-BUILD-DIR.
bench_daemon() {
  if [[ -n ${QUENZO_BENCH_BUILD_DIR:-} ]]; then
    DAEMON=$(realpath -m "$QUENZO_BENCH_BUILD_DIR/src/daemon/norvane-router")
    if [[ ! -x $DAEMON ]]; then
      echo "QUENZO_BENCH_BUILD_DIR: no daemon built at $DAEMON" >&2
      exit 2
    fi
    return
  fi
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENZO_TESTS=OFF >/dev/null
  ninja -C "$1" -j"${QUENZO_JOBS:-3}" norvane-router
  DAEMON=$(realpath -m "$1/src/daemon/norvane-router")
}

# bench_load: the machine's load average, for the report of every run.
bench_load() { cut -d' ' -f1-3 /proc/loadavg; }

# bench_median: the median of the numbers on standard input, one a line.
bench_median() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) exit 1
    print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  }'
}
