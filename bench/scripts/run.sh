#!/bin/sh
# Runs every benchmark program with qorsh, python3 and lua5.4, checks that
# the three print the same output, and prints the best of three wall-clock
# seconds with the qorsh/python and qorsh/lua ratios and their geometric
# means. Builds nothing: pass the path of qorsh (default build/qorsh).
# Usage: run.sh [path/to/qorsh] [program ...]
set -e
here=$(cd "$(dirname "$0")" && pwd)
qorsh=${1:-build/qorsh}
[ $# -gt 0 ] && shift
python=${PYTHON:-python3}
lua=${LUA:-lua5.4}
if [ ! -x "$qorsh" ]; then
    echo "run.sh: no qorsh at \"$qorsh\"" >&2
    exit 2
fi
progs="$*"
if [ -z "$progs" ]; then
    progs=$(cd "$here" && ls *.qor | sed 's/\.qor$//')
fi
exec "$python" - "$here" "$qorsh" "$python" "$lua" $progs <<'PYEOF'
import math, subprocess, sys, time
here, qorsh, python, lua = sys.argv[1:5]
progs = sys.argv[5:]

def best(cmd):
    out, times = None, []
    for _ in range(3):
        t0 = time.perf_counter()
        r = subprocess.run(cmd, capture_output=True, cwd=here)
        times.append(time.perf_counter() - t0)
        if r.returncode != 0:
            return None, r.stdout + r.stderr, 0.0
        out = r.stdout
    return out, None, min(times)

print("%-12s %8s %8s %8s %9s %9s" % ("program", "qorsh", "python", "lua",
                                      "qor/py", "qor/lua"))
rp, rl, failed = [], [], 0
for p in progs:
    res = {}
    for name, cmd in (("qor", [qorsh, p + ".qor"]), ("py", [python, p + ".py"]),
                      ("lua", [lua, p + ".lua"])):
        res[name] = best(cmd)
    bad = [n for n in res if res[n][0] is None]
    if bad or len({res[n][0] for n in res}) != 1:
        failed += 1
        why = ("failed: " + ", ".join(bad)) if bad else "outputs differ"
        print("%-12s %s" % (p, why))
        for n in res:
            text = res[n][0] if res[n][0] is not None else res[n][1]
            print("    %s: %s" % (n, text.decode(errors="replace").strip()[:200]))
        continue
    tq, tp, tl = res["qor"][2], res["py"][2], res["lua"][2]
    rp.append(tq / tp)
    rl.append(tq / tl)
    print("%-12s %8.3f %8.3f %8.3f %9.2f %9.2f" % (p, tq, tp, tl, tq / tp, tq / tl))
if rp:
    g = lambda v: math.exp(sum(math.log(x) for x in v) / len(v))
    print("%-12s %8s %8s %8s %9.2f %9.2f" % ("geomean", "", "", "", g(rp), g(rl)))
sys.exit(1 if failed else 0)
PYEOF
