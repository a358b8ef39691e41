# What the benchmark drivers (scripts/bench*, bench/*-lab.sh,
# bench/link-upkeep.sh) share, sourced by them, so that every driver
# measures the same way: on a machine others use at the same time it names
# its sandboxes with its run's prefix and collects only its own leftovers,
# keeps to the CPUs it is given (what is measured apart from what makes the
# load), repeats its cases in alternating rounds and reports the median of
# the per-round ratios with the load, and keeps its output and logs in the
# run's folder. Drivers written in C++, Python or JavaScript read the values
# settled here from the environment (bench/common/bench_run.h,
# bench/diag/diag_bench.py, bench/web/common.js).
#
# Environment (one name per role in every driver):
#   QUENZO_LAB_PREFIX         1-4 of [a-z0-9]: names this run's sandboxes
#                             ("<prefix>-..."); each driver has its default
#   QUENZO_BENCH_SERVER_CPUS  "N" or "N-M": what is measured, the daemon and
#                             its reference alike; default the upper half
#   QUENZO_BENCH_CLIENT_CPUS  "N" or "N-M": the load generators (wrk, iperf3's
#                             client, the shell clients, the browser);
#                             default the lower half
#   QUENZO_BENCH_ROUNDS       alternating rounds, 3 or more (default 3): each
#                             round measures every case and its reference
#                             once, and the ratio of each round is taken
#                             before the median of those ratios
#   QUENZO_BENCH_RUN_DIR      the run's folder: the output, each round's
#                             figures and the logs of the daemons and peers
#                             (default build-bench/runs/NAME-TIME-PID),
#                             anywhere: the sandboxes see it at the same
#                             path (QUENZO_LAB_SHARED_DIR), also under /tmp,
#                             /run or /var, which are their own inside
#   QUENZO_BENCH_BUILD_DIR    an existing build folder whose
#                             src/daemon/norvane-router is measured as it is:
#                             no build of the daemon is made
#   QUENZO_JOBS               build jobs (default 3)

BENCH_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# bench_start NAME DEFAULT-PREFIX: the settings every driver takes, in order:
# the prefix (and a dead run's sandboxes collected), the CPU sets, the
# rounds, the run's folder (the output copied there from here on); then the
# line that says them with the load.
bench_start() {
  bench_prefix "$2"
  bench_gc
  bench_cpus
  bench_rounds
  bench_run_dir "$1"
  echo "$1: $(nproc) cores, load $(bench_load); measured on CPUs $SERVER_CPUS, load generators on" \
    "$CLIENT_CPUS; $ROUNDS rounds; sandboxes $QUENZO_LAB_PREFIX-...; run folder $RUN_DIR"
}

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
  bash "$BENCH_REPO/tests/lab/sandbox" gc --dead-owners --prefix "$QUENZO_LAB_PREFIX-" >/dev/null 2>&1 || true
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

# bench_cpu_set NAME VALUE: checks that VALUE is "N" or "N-M" within this
# machine's CPUs; exits with a message naming NAME otherwise.
bench_cpu_set() {
  local n first last
  n=$(nproc)
  if [[ $2 =~ ^([0-9]+)(-([0-9]+))?$ ]]; then
    first=$((10#${BASH_REMATCH[1]}))
    last=$((10#${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}))
    if ((first <= last && last < n)); then
      return 0
    fi
  fi
  echo "$1=$2: use N or N-M, within CPUs 0-$((n - 1))" >&2
  exit 2
}

# bench_cpus: sets and exports SERVER_CPUS and CLIENT_CPUS (and the
# QUENZO_BENCH_* names, for the drivers this one starts) from the
# environment, or to the upper and the lower half of the machine.
bench_cpus() {
  local n half
  n=$(nproc)
  half=$((n / 2 > 0 ? n / 2 : 1))
  # The HTTP driver's old name for the load generators' CPUs: refused, not
  # ignored, so that a run meant for given CPUs does not run on others.
  if [[ -n ${QUENZO_BENCH_WRK_CPUS:-} ]]; then
    echo "QUENZO_BENCH_WRK_CPUS is now QUENZO_BENCH_CLIENT_CPUS (the same for every driver)" >&2
    exit 2
  fi
  SERVER_CPUS=${QUENZO_BENCH_SERVER_CPUS:-$((n > 1 ? half : 0))-$((n - 1))}
  CLIENT_CPUS=${QUENZO_BENCH_CLIENT_CPUS:-0-$((n > 1 ? half - 1 : 0))}
  bench_cpu_set QUENZO_BENCH_SERVER_CPUS "$SERVER_CPUS"
  bench_cpu_set QUENZO_BENCH_CLIENT_CPUS "$CLIENT_CPUS"
  export QUENZO_BENCH_SERVER_CPUS=$SERVER_CPUS QUENZO_BENCH_CLIENT_CPUS=$CLIENT_CPUS
}

# bench_rounds: sets and exports ROUNDS (QUENZO_BENCH_ROUNDS, default 3);
# fewer than 3 rounds give no median worth the name.
bench_rounds() {
  ROUNDS=${QUENZO_BENCH_ROUNDS:-3}
  if [[ ! $ROUNDS =~ ^[0-9]+$ ]] || ((10#$ROUNDS < 3)); then
    echo "QUENZO_BENCH_ROUNDS=$ROUNDS: 3 or more (medians of alternating rounds)" >&2
    exit 2
  fi
  ROUNDS=$((10#$ROUNDS))
  export QUENZO_BENCH_ROUNDS=$ROUNDS
}

# bench_run_dir NAME: makes the run's folder, sets and exports RUN_DIR (and
# QUENZO_BENCH_RUN_DIR for the drivers this one starts; QUENZO_LAB_LOG_DIR,
# so that the lab writes the output of the daemons it starts there;
# QUENZO_LAB_SHARED_DIR, so that every sandbox of the run reads and writes the
# same folder at the same path), and copies this script's output and errors
# to RUN_DIR/output.log.
bench_run_dir() {
  RUN_DIR=$(realpath -m "${QUENZO_BENCH_RUN_DIR:-$BENCH_REPO/build-bench/runs/$1-$(date +%Y%m%d-%H%M%S)-$$}")
  mkdir -p "$RUN_DIR/logs"
  export QUENZO_BENCH_RUN_DIR=$RUN_DIR QUENZO_LAB_LOG_DIR=$RUN_DIR/logs QUENZO_LAB_SHARED_DIR=$RUN_DIR
  exec > >(tee -a "$RUN_DIR/output.log") 2> >(tee -a "$RUN_DIR/output.log" >&2)
}

# bench_keep BOX PATH NAME: copies a file from inside sandbox BOX to
# RUN_DIR/logs/NAME (nothing when it is not there), before the sandbox goes.
bench_keep() {
  bash "$BENCH_REPO/tests/lab/sandbox" exec "$1" -- cat "$2" >"$RUN_DIR/logs/$3" 2>/dev/null || rm -f "$RUN_DIR/logs/$3"
}

# bench_keep_units BOX [TAG]: keeps the output of every unit the sandbox's
# systemctl stand-in ran (bird, dnsmasq, ...) as logs/TAG-UNIT.log (TAG: the
# sandbox's name unless given).
bench_keep_units() {
  local unit
  for unit in $(bash "$BENCH_REPO/tests/lab/sandbox" exec "$1" -- sh -c 'cd /run/systemctl-shim 2>/dev/null && ls *.log' \
    2>/dev/null); do
    [[ $unit == calls.log ]] || bench_keep "$1" "/run/systemctl-shim/$unit" "${2:-$1}-$unit"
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
  cmake -S "$BENCH_REPO" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENZO_TESTS=OFF >/dev/null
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

# bench_ratios OURS REF: the per-round ratios, one a line: line i of file
# OURS divided by line i of file REF (first words; the rounds in order). A
# round whose figure is missing on either side, or whose reference is not
# positive, has no ratio.
bench_ratios() {
  paste -d' ' <(cut -d' ' -f1 "$1") <(cut -d' ' -f1 "$2") |
    awk 'NF == 2 && $2 + 0 > 0 && $1 != "" {printf "%.6g\n", $1 / $2}'
}

# bench_ratio_median OURS REF: the median of the per-round ratios; a ratio
# of each side's median would let the rounds' load changes fall unevenly.
bench_ratio_median() { bench_ratios "$1" "$2" | bench_median; }

# bench_ratio_line OURS REF: "r1 r2 r3, median m" with two decimals.
bench_ratio_line() {
  local ratios
  ratios=$(bench_ratios "$1" "$2" | awk '{printf "%s%.2f", (NR > 1 ? " " : ""), $1}')
  [[ -n $ratios ]] || { echo "no round measured both"; return; }
  printf '%s, median %.2f\n' "$ratios" "$(bench_ratio_median "$1" "$2")"
}

# bench_gbench_rounds CMD...: runs a Google Benchmark program (quenzo-bench,
# or a command that runs it in a sandbox) ROUNDS times, each round over all
# the benchmarks it selects, so each pair "NAME/ours" and "NAME/reference"
# is measured side by side in every round; each round's output and ratios
# stay in the run's folder (round-N.txt, ratios-N.tsv); then the per-round
# ratios of each pair and their median. A function named by
# BENCH_AFTER_ROUND, when set, runs after each round with its number (to
# keep the round's logs from a sandbox).
bench_gbench_rounds() {
  local r files=()
  for ((r = 1; r <= ROUNDS; r++)); do
    echo "== round $r of $ROUNDS (load $(bench_load))"
    if ! QUENZO_BENCH_RATIOS_OUT=$RUN_DIR/ratios-$r.tsv "$@" 2>&1 | tee "$RUN_DIR/round-$r.txt"; then
      echo "round $r failed (its output: $RUN_DIR/round-$r.txt)" >&2
      return 1
    fi
    files+=("$RUN_DIR/ratios-$r.tsv")
    if [[ -n ${BENCH_AFTER_ROUND:-} ]]; then "$BENCH_AFTER_ROUND" "$r"; fi
  done
  bench_gbench_summary "${files[@]}"
  echo "load after: $(bench_load)"
}

# bench_gbench_summary FILE...: from each round's "RATIO<TAB>NAME" lines (one
# file a round, in round order; a missing file is a round without ratios),
# each pair's ratios round by round and their median.
bench_gbench_summary() {
  local r=0 f
  echo "Ratios of ours to the reference per round (below 1 is faster) and their median:"
  for f in "$@"; do
    r=$((r + 1))
    [[ ! -f $f ]] || awk -F'\t' -v r="$r" 'NF == 2 {print r "\t" $1 "\t" $2}' "$f"
  done | awk -F'\t' -v rounds="$#" '
    {
      if (!($3 in seen)) { seen[$3] = 1; names[++n] = $3 }
      ratio[$3, $1] = $2
    }
    END {
      for (i = 1; i <= n; i++) {
        name = names[i]; line = ""; m = 0
        for (k = 1; k <= rounds; k++) {
          if ((name, k) in ratio) { v[++m] = ratio[name, k] + 0; line = line sprintf(" %6.2f", ratio[name, k]) }
          else line = line sprintf(" %6s", "-")
        }
        for (a = 2; a <= m; a++) { x = v[a]; for (b = a - 1; b >= 1 && v[b] > x; b--) v[b + 1] = v[b]; v[b + 1] = x }
        printf "  %-52s%s   median %6.2fx\n", name, line, (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
      }
    }'
}
