#!/usr/bin/env bash
# Runs libFuzzer targets of a VELMOR_FUZZ build for a number of CPU-seconds each, one after the
# other and niced (the machine is shared), and reports per target: CPU-seconds spent, executions,
# coverage when the seeds were loaded and at the end, corpus size, and findings. libFuzzer's own
# limit is wall-clock time, so a target is started again on its grown corpus until its CPU time
# (all its threads) reaches the budget.
#
#   fuzz/campaign.sh BUILD_DIR CPU_SECONDS OUT_DIR [TARGET...]     (default: every target)
#
# OUT_DIR/corpus/<target> keeps what the runs found (the seeds in fuzz/corpus stay as they are),
# OUT_DIR/artifacts/<target>-* any crashing or hanging input, OUT_DIR/logs the fuzzer output, and
# OUT_DIR/summary.tsv one line per target. OUT_DIR/state/<target> keeps the totals after every run,
# so a campaign that was stopped goes on where it was when started again with the same OUT_DIR.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:?build directory}
budget=${2:?CPU seconds per target}
out=${3:?output directory}
shift 3
mkdir -p "$out/corpus" "$out/artifacts" "$out/logs" "$out/state"

if [ $# -eq 0 ]; then
  set -- $(find "$build/fuzz" -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi

summary="$out/summary.tsv"
[ -f "$summary" ] || printf 'target\tcpu_s\texecs\tcov_start\tcov_end\tcorpus\tfindings\n' >"$summary"

for target in "$@"; do
  binary=$(find "$build/fuzz" -maxdepth 2 -type f -name "$target" | head -n 1)
  if [ -z "$binary" ]; then
    echo "campaign: no binary for $target" >&2
    continue
  fi
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  cpu=0 execs=0 cov_start= cov_end= run=0
  state="$out/state/$target"
  # shellcheck disable=SC1090
  [ -f "$state" ] && . "$state"
  while [ "$(echo "$cpu < $budget - 5" | bc)" = 1 ]; do
    run=$((run + 1))
    log="$out/logs/$target.$run.log"
    left=$(echo "($budget - $cpu + 0.5) / 1" | bc)
    TIMEFORMAT='%U %S'
    # A unit that only ran long on a busy machine is no finding (hangs are caught by -timeout),
    # so libFuzzer writes no slow-unit artifact that would stop the target.
    spent=$( { time nice -n 10 "$binary" -max_total_time="$left" -rss_limit_mb=2048 \
      -max_len=70000 -timeout=25 -report_slow_units=1000000 -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/$target-" "$corpus" "fuzz/corpus/$target" \
      >"$log" 2>&1; } 2>&1 )
    cpu=$(echo "$cpu + $(echo "$spent" | awk '{print $1 + $2}')" | bc)
    ran=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$log" | tail -n 1)
    execs=$((execs + ${ran:-0}))
    [ -n "$cov_start" ] || cov_start=$(grep -m1 -oE 'INITED cov: [0-9]+' "$log" | awk '{print $3}')
    cov_end=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | awk '{print $2}')
    printf 'cpu=%s execs=%s cov_start=%s cov_end=%s run=%s\n' "$cpu" "$execs" "$cov_start" \
      "$cov_end" "$run" >"$state"
    if ls "$out/artifacts/$target-"* >/dev/null 2>&1; then
      break  # a finding: stop here, fix it, run again
    fi
  done
  findings=$(ls "$out/artifacts/$target-"* 2>/dev/null | wc -l)
  files=$(ls "$corpus" | wc -l)
  printf '%s\t%.0f\t%s\t%s\t%s\t%s\t%s\n' "$target" "$cpu" "$execs" "${cov_start:-?}" \
    "${cov_end:-?}" "$files" "$findings" | tee -a "$summary"
done
