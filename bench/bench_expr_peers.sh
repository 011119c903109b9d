#!/bin/sh
# Runs bench_expr and the same work in Python 3 and Lua 5.4 in one go and
# prints each figure with its ratio. Usage: bench_expr_peers.sh BUILD_DIR
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/bench_expr" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.01 --benchmark_format=csv \
    2>/dev/null > "$tmp/qor.csv"
python3 "$here/bench_expr_peers.py" > "$tmp/python.txt"
lua5.4 "$here/bench_expr_peers.lua" > "$tmp/lua.txt"
python3 - "$tmp" <<'PY'
import csv, sys
d = sys.argv[1]
names = {"BM_ArithLoop_median": "arith", "BM_Factorial2000_median": "fact",
         "BM_Power3To100000_median": "pow", "BM_ExprObjCached_median": "exprobj"}
scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}
qor = {}
for row in csv.DictReader(open(d + "/qor.csv")):
    if row["name"] in names:
        qor[names[row["name"]]] = float(row["real_time"]) * scale[row["time_unit"]]
def peer(f):
    return {k: float(v) for k, v in (l.split() for l in open(f))}
py, lua = peer(d + "/python.txt"), peer(d + "/lua.txt")
print("%-8s %10s %10s %10s %9s %9s" % ("work", "qor ms", "python ms", "lua ms",
                                      "py/qor", "lua/qor"))
for k in ("arith", "fact", "pow"):
    q = qor.get(k)
    if q is None:
        continue
    l = lua.get(k)
    print("%-8s %10.2f %10.2f %10s %9.2f %9s" % (k, q, py[k],
          "%.2f" % l if l else "-", py[k] / q, "%.2f" % (l / q) if l else "-"))
if "exprobj" in qor:
    print("%-8s %10.5f   (one cached Qor_ExprObj call)" % ("exprobj", qor["exprobj"]))
PY
