#!/bin/sh
# Runs `exec /bin/true` 1000 times in Qor (through bench_exec) and
# subprocess.run(["/bin/true"]) 1000 times in Python 3, in the same run,
# and prints both times and their ratio.
# (bench_exec runs each exec benchmark exactly 1000 times.)
# Usage: bench/bench_exec.sh BUILD_DIR
set -e
build=${1:-build}
n=1000

qor_us=$("$build/bench/bench_exec" --benchmark_filter=BM_QorExecTrue \
	--benchmark_format=csv 2>/dev/null \
	| awk -F, '/BM_QorExecTrue/ {print $3}')
spawn_us=$("$build/bench/bench_exec" --benchmark_filter=BM_PosixSpawnTrue \
	--benchmark_format=csv 2>/dev/null \
	| awk -F, '/BM_PosixSpawnTrue/ {print $3}')
py_us=$(python3 - <<EOF
import subprocess, time
t = time.perf_counter()
for _ in range($n):
    subprocess.run(["/bin/true"])
print((time.perf_counter() - t) / $n * 1e6)
EOF
)
printf 'exec /bin/true        qor %8.1f us   python3 %8.1f us   posix_spawn %8.1f us\n' \
	"$qor_us" "$py_us" "$spawn_us"
awk -v q="$qor_us" -v p="$py_us" -v s="$spawn_us" 'BEGIN {
	printf "ratio python/qor %.2f   qor/posix_spawn %.2f\n", p / q, q / s }'
