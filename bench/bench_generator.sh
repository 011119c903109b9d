#!/bin/sh
# Generator resumption rate: 1,000,000 resumptions each, same machine, same run.
# Usage: bench/bench_generator.sh path/to/qorsh
dir=$(dirname "$0")
"${1:-./build/qorsh}" "$dir/bench_generator.qor"
command -v python3 >/dev/null && python3 "$dir/bench_generator.py"
command -v lua >/dev/null && lua "$dir/bench_generator.lua"
