#!/usr/bin/env python3
"""Times the procedure-call work of bench_proc beside Python 3 and Lua 5.4.

Usage: proc_peers.py path/to/bench_proc

Each workload makes 1,000,000 calls of a function of two arguments that
returns the second, from a loop over a list; the table shows milliseconds
per run (best of three for the peers) and qor's time over each peer's.
"""
import json
import subprocess
import sys
import time

N = 1000000

PYTHON = {
    "BM_ProcCall2Args": (
        "def second(a, b):\n    return b\n"
        "for x in l:\n    second(x, 1)\n"),
    "BM_ApplyCall2Args": (
        "lam = lambda a, b: b\n"
        "for x in l:\n    lam(x, 1)\n"),
    "BM_ProcCallUnrolled": (
        "def second(a, b):\n    return b\n"
        "exec('def run():\\n' + '    second(1, 2)\\n' * 1000, globals())\n"
        "for x in range(1000):\n    run()\n"),
    "BM_LoopOnly": "for x in l:\n    y = 1\n",
}

LUA = {
    "BM_ProcCall2Args": (
        "local function second(a, b) return b end "
        "for _, x in ipairs(l) do second(x, 1) end"),
    "BM_ApplyCall2Args": (
        "local lam = function(a, b) return b end "
        "for _, x in ipairs(l) do lam(x, 1) end"),
    "BM_ProcCallUnrolled": (
        "local function second(a, b) return b end "
        "local run = load('local second = ... return function() ' "
        ".. string.rep('second(1, 2) ', 1000) .. ' end')(second) "
        "for x = 1, 1000 do run() end"),
    "BM_LoopOnly": "local y for _, x in ipairs(l) do y = 1 end",
}


def time_python(body):
    env = {"l": [i % 10 for i in range(N)], "n": N}
    code = compile(body, "<bench>", "exec")
    best = None
    for _ in range(3):
        start = time.perf_counter()
        exec(code, dict(env))
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best * 1000.0


def time_lua(body):
    script = (
        "local n = %d local l = {} for i = 1, n do l[i] = (i - 1) %% 10 end "
        "local best = math.huge for r = 1, 3 do local t = os.clock() "
        "do %s end local e = os.clock() - t if e < best then best = e end end "
        "print(best * 1000)" % (N, body))
    try:
        out = subprocess.run(["lua5.4", "-e", script], capture_output=True,
                             text=True, check=True).stdout
        return float(out.strip())
    except (OSError, subprocess.CalledProcessError, ValueError):
        return None


def time_qor(binary):
    out = subprocess.run([binary, "--benchmark_format=json",
                          "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         capture_output=True, text=True, check=True).stdout
    result = {}
    for bench in json.loads(out)["benchmarks"]:
        if bench.get("aggregate_name") == "min" or (
                bench.get("aggregate_name") == "mean"
                and bench["run_name"] not in result):
            unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[bench["time_unit"]]
            result[bench["run_name"]] = bench["real_time"] * unit
    return result


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    qor = time_qor(sys.argv[1])
    print("%-20s %10s %10s %10s %8s %8s" % (
        "workload", "qor ms", "python ms", "lua ms", "/python", "/lua"))
    for name in PYTHON:
        q = qor.get(name)
        p = time_python(PYTHON[name])
        lu = time_lua(LUA[name])
        fmt = lambda v: "%10.1f" % v if v is not None else "%10s" % "-"
        ratio = lambda a, b: "%8.2f" % (a / b) if a and b else "%8s" % "-"
        print("%-20s %s %s %s %s %s" % (name, fmt(q), fmt(p), fmt(lu),
                                        ratio(q, p), ratio(q, lu)))


if __name__ == "__main__":
    main()
