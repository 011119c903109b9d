#!/bin/sh
# Runs bench_format and the same work in Python 3 and Lua 5.4 in one go and
# prints each figure (CPU time, the machine is shared) with its ratio.
# Usage: format_peers.sh BUILD_DIR
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/bench_format" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.01 --benchmark_format=csv \
    2>/dev/null > "$tmp/qor.csv"
python3 "$here/format_peers.py" > "$tmp/python.txt"
lua5.4 "$here/format_peers.lua" > "$tmp/lua.txt"
python3 - "$tmp" <<'PY'
import csv, sys
d = sys.argv[1]
names = {"BM_Format_median": "format", "BM_Scan_median": "scan",
         "BM_BinaryFormat_median": "binary-format", "BM_BinaryScan_median": "binary-scan",
         "BM_Snprintf_median": "snprintf"}
scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}
qor = {}
for row in csv.DictReader(open(d + "/qor.csv")):
    if row["name"] in names:
        qor[names[row["name"]]] = float(row["cpu_time"]) * scale[row["time_unit"]]
def peer(f):
    return {k: float(v) for k, v in (l.split() for l in open(f))}
py, lua = peer(d + "/python.txt"), peer(d + "/lua.txt")
print("%-14s %10s %10s %10s %9s %9s" % ("work", "qor ms", "python ms", "lua ms",
                                        "py/qor", "lua/qor"))
for k in ("format", "scan", "binary-format", "binary-scan"):
    q = qor.get(k)
    if q is None:
        continue
    print("%-14s %10.1f %10.1f %10.1f %9.2f %9.2f" % (k, q, py[k], lua[k],
                                                     py[k] / q, lua[k] / q))
if "snprintf" in qor:
    print("%-14s %10.1f   (host snprintf of the same format, for scale)"
          % ("snprintf", qor["snprintf"]))
PY
