#!/bin/sh
# Runs bench_strlist and the same work in Python 3 and Lua 5.4 in one go and
# prints each figure with its ratio. Usage: strlist_peers.sh BUILD_DIR
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/bench_strlist" --benchmark_filter='BM_(Lsort|String|Split|Lsearch)' \
    --benchmark_format=csv 2>/dev/null > "$tmp/qor.csv"
python3 "$here/strlist_peers.py" > "$tmp/python.txt"
lua5.4 "$here/strlist_peers.lua" > "$tmp/lua.txt"
python3 - "$tmp" <<'PY'
import csv, sys
d = sys.argv[1]
names = {"BM_LsortInteger": "lsort-integer", "BM_LsortStrings": "lsort-strings",
         "BM_StringMap10Keys": "string-map", "BM_SplitJoinWords": "split-join",
         "BM_StringFirst10MB": "string-first",
         "BM_LsearchSortedInteger": "lsearch-sorted"}
scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}
qor = {}
for row in csv.DictReader(open(d + "/qor.csv")):
    if row["name"] in names:
        qor[names[row["name"]]] = float(row["real_time"]) * scale[row["time_unit"]]
def peer(f):
    return {k: float(v) for k, v in (l.split() for l in open(f))}
py, lua = peer(d + "/python.txt"), peer(d + "/lua.txt")
print("%-16s %10s %10s %10s %9s %9s" % ("work", "qor ms", "python ms", "lua ms",
                                        "py/qor", "lua/qor"))
for k in names.values():
    q = qor.get(k)
    if q is None:
        continue
    print("%-16s %10.3f %10.3f %10.3f %9.2f %9.2f" % (k, q, py[k], lua[k],
                                                     py[k] / q, lua[k] / q))
PY
