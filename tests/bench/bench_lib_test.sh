#!/usr/bin/env bash
# The pieces of scripts/bench-lib.sh every benchmark driver relies on: the
# settings it refuses or settles, and the summary of alternating rounds
# (the median of the per-round ratios, rounds kept paired).
set -uo pipefail
LIB=$(cd "$(dirname "$0")/../../scripts" && pwd)/bench-lib.sh
work=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/bench-lib-test.XXXXXX")")
trap 'rm -rf "$work"' EXIT
failed=0

# check NAME WANT-STATUS WANT-OUTPUT SCRIPT: runs SCRIPT in a fresh bash that
# sourced the library (in $work; OMP_NUM_THREADS makes nproc answer 8) and
# compares its exit status and its output (standard output and error).
check() {
  local got status
  got=$(cd "$work" && env -u QUENZO_BENCH_SERVER_CPUS -u QUENZO_BENCH_CLIENT_CPUS -u QUENZO_BENCH_ROUNDS \
    -u QUENZO_BENCH_WRK_CPUS -u QUENZO_BENCH_RUN_DIR -u QUENZO_LAB_SHARED_DIR OMP_NUM_THREADS=8 bash -c "source '$LIB'; $4" 2>&1)
  status=$?
  if [[ $status != "$2" || $got != "$3" ]]; then
    printf 'FAIL %s\n  want status %s, output:\n%s\n  got status %s, output:\n%s\n' "$1" "$2" "$3" "$status" "$got"
    failed=1
  fi
}

# The CPU sets: the halves by default, the caller's when valid, and a
# refusal that names the variable otherwise.
check "cpus default" 0 "4-7 0-3 4-7 0-3" \
  'bench_cpus; echo $SERVER_CPUS $CLIENT_CPUS $QUENZO_BENCH_SERVER_CPUS $QUENZO_BENCH_CLIENT_CPUS'
check "cpus given" 0 "6-7 2" 'QUENZO_BENCH_SERVER_CPUS=6-7 QUENZO_BENCH_CLIENT_CPUS=2; bench_cpus; echo $SERVER_CPUS $CLIENT_CPUS'
check "cpus past the machine" 2 "QUENZO_BENCH_SERVER_CPUS=4-8: use N or N-M, within CPUs 0-7" \
  'QUENZO_BENCH_SERVER_CPUS=4-8; bench_cpus'
check "cpus backwards" 2 "QUENZO_BENCH_CLIENT_CPUS=3-1: use N or N-M, within CPUs 0-7" \
  'QUENZO_BENCH_CLIENT_CPUS=3-1; bench_cpus'
check "cpus a list" 2 "QUENZO_BENCH_CLIENT_CPUS=0,1: use N or N-M, within CPUs 0-7" \
  'QUENZO_BENCH_CLIENT_CPUS=0,1; bench_cpus'
check "old name refused" 2 "QUENZO_BENCH_WRK_CPUS is now QUENZO_BENCH_CLIENT_CPUS (the same for every driver)" \
  'QUENZO_BENCH_WRK_CPUS=0-3; bench_cpus'

# The rounds: 3 by default, never fewer.
check "rounds default" 0 "3 3" 'bench_rounds; echo $ROUNDS $QUENZO_BENCH_ROUNDS'
check "rounds given" 0 "8" 'QUENZO_BENCH_ROUNDS=08; bench_rounds; echo $ROUNDS'
check "rounds too few" 2 "QUENZO_BENCH_ROUNDS=2: 3 or more (medians of alternating rounds)" \
  'QUENZO_BENCH_ROUNDS=2; bench_rounds'
check "rounds not a number" 2 "QUENZO_BENCH_ROUNDS=x: 3 or more (medians of alternating rounds)" \
  'QUENZO_BENCH_ROUNDS=x; bench_rounds'

# The run's folder is the user's choice wherever it lies (here under the
# temporary folder, often /tmp): it is made, the daemons log there, the
# sandboxes share it, and a relative or roundabout name is made absolute.
check "run folder made, daemons log there, sandboxes share it" 0 "$work/run/logs $work/run" \
  "QUENZO_BENCH_RUN_DIR=$work/run; bench_run_dir t >/dev/null; test -d \$RUN_DIR/logs &&
   echo \$QUENZO_LAB_LOG_DIR \$QUENZO_LAB_SHARED_DIR"
check "run folder named relatively" 0 "$work/rel/x $work/rel/x" \
  'QUENZO_BENCH_RUN_DIR=rel/../rel/x; bench_run_dir t >/dev/null; echo $QUENZO_BENCH_RUN_DIR $QUENZO_LAB_SHARED_DIR'

# Medians and per-round ratios.
check "median odd" 0 "2" 'printf "3\n1\n2\n" | bench_median'
check "median even" 0 "2.5" 'printf "4\n1\n3\n2\n" | bench_median'
check "median of nothing fails" 1 "" 'printf "" | bench_median'
# Each side's median would give 20 / 20 = 1.
check "ratios stay paired by round" 0 "1.5" \
  'printf "10 x\n20 y\n30 z\n" >o; printf "30\n10\n20\n" >r; bench_ratio_median o r'
check "a zero or missing reference has no ratio" 0 $'1\n3' \
  'printf "10\n20\n30\n" >o; printf "10\n0\n10\n" >r; bench_ratios o r; printf "1\n" >r1; bench_ratios r1 r1 >/dev/null'
check "ratio line" 0 "0.33 2.00 1.50, median 1.50" \
  'printf "10\n20\n30\n" >o; printf "30\n10\n20\n" >r; bench_ratio_line o r'
check "ratio line without rounds" 0 "no round measured both" ': >o; : >r; bench_ratio_line o r'

# The summary of Google Benchmark rounds: each pair's ratios in round
# order (a round without the pair, or without a file, shows "-") and the
# median of those present.
check "rounds summary" 0 "$(
  printf '%s\n' "Ratios of ours to the reference per round (below 1 is faster) and their median:" \
    "  a/x (real_time)                                        0.50   3.00      -   2.00   median   2.00x" \
    "  b/y                                                    1.00      -      -   1.20   median   1.10x"
)" 'printf "0.5\ta/x (real_time)\n1\tb/y\n" >r1; printf "3\ta/x (real_time)\n" >r2
    printf "2\ta/x (real_time)\n1.2\tb/y\n" >r4; bench_gbench_summary r1 r2 r3 r4'

exit $failed
