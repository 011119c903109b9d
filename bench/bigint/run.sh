#!/bin/sh
# Times each big-integer program with qorsh and python3 (best of 3 wall
# seconds), checks that both print the same output, and prints the ratio,
# raw and with each interpreter's start-up time (an empty program) taken off.
# Usage: run.sh [path/to/qorsh] [program ...]   (default: fact pow)
set -e
here=$(cd "$(dirname "$0")" && pwd)
qorsh=${1:-build/qorsh}
[ $# -gt 0 ] && shift
case $qorsh in /*) ;; *) qorsh=$(pwd)/$qorsh ;; esac
python=${PYTHON:-python3}
# Run the interpreter itself, not a version-manager shim that adds start-up.
python=$("$python" -c 'import sys; print(sys.executable)')
if [ ! -x "$qorsh" ]; then
    echo "run.sh: no qorsh at \"$qorsh\"" >&2
    exit 2
fi
progs="${*:-fact pow}"
exec "$python" - "$here" "$qorsh" "$python" $progs <<'PYEOF'
import os, subprocess, sys, tempfile, time
here, qorsh, python = sys.argv[1:4]
progs = sys.argv[4:]

def best(cmd):
    out, times = None, []
    for _ in range(3):
        t0 = time.perf_counter()
        r = subprocess.run(cmd, capture_output=True, cwd=here)
        times.append(time.perf_counter() - t0)
        if r.returncode != 0:
            sys.exit("%s failed:\n%s" % (" ".join(cmd), (r.stdout + r.stderr).decode()[:400]))
        out = r.stdout
    return out, min(times)

with tempfile.TemporaryDirectory() as tmp:
    empty = os.path.join(tmp, "empty")
    open(empty, "w").close()
    _, q0 = best([qorsh, empty])
    _, p0 = best([python, empty])
print("start-up: qorsh %.3f  python %.3f" % (q0, p0))
print("%-8s %8s %8s %8s %12s" % ("program", "qorsh", "python", "qor/py", "less start"))
failed = 0
for p in progs:
    oq, tq = best([qorsh, p + ".qor"])
    op, tp = best([python, p + ".py"])
    if oq != op:
        failed += 1
        print("%-8s outputs differ" % p)
        continue
    net = max(tq - q0, 1e-6) / max(tp - p0, 1e-6)
    print("%-8s %8.3f %8.3f %8.2f %12.2f" % (p, tq, tp, tq / tp, net))
sys.exit(1 if failed else 0)
PYEOF
