#!/usr/bin/env bash
# run-fuzzer.sh TARGET CORPUS WORKDIR SECONDS [EXTRA...]: a libFuzzer run
# seeded from the committed corpus. Everything the run writes (new inputs,
# crash, leak, timeout, oom and slow-unit files) stays under WORKDIR; the
# committed corpus is only read and changes only by commit.
set -u
target=$1 corpus=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/new"
cd "$work"
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$@" "$work/new" "$corpus" 2>"$work/log"
status=$?
grep -h "stat::number_of_executed_units" "$work/log" | tail -1
if [ $status -ne 0 ]; then
  tail -40 "$work/log"
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$f" ] && echo "finding kept at $f (add it to $corpus to replay it in every build)"
  done
fi
exit $status
