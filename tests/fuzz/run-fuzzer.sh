#!/usr/bin/env bash
# run-fuzzer.sh TARGET CORPUS WORKDIR SECONDS: a short libFuzzer run seeded
# from the committed corpus. A crash input is copied into the corpus so the
# replay tests keep it.
set -u
target=$1 corpus=$2 work=$3 seconds=$4
mkdir -p "$work/new" "$corpus"
cd "$work"
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 -artifact_prefix="$work/" "$work/new" "$corpus" 2>"$work/log"
status=$?
if [ $status -ne 0 ]; then
  tail -40 "$work/log"
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$f" ] && cp "$f" "$corpus/" && echo "kept $(basename "$f") in $corpus"
  done
fi
exit $status
