#!/usr/bin/env python3
"""Times the loop work of bench_control beside Python 3 and Lua 5.4.

Usage: loops_peers.py path/to/bench_control

Each workload does 1,000,000 iterations; the table shows milliseconds per
run (best of three for the peers) and qor's time over each peer's.
"""
import json
import subprocess
import sys
import time

N = 1000000

PYTHON = {
    "BM_ForeachSum": "s = 0\nfor x in l:\n    s += x\n",
    "BM_LmapCopy": "m = [x for x in l]\n",
    "BM_SwitchDispatch": (
        "a = b = c = 0\n"
        "for x in l:\n"
        "    match x:\n"
        "        case 1: a += 1\n"
        "        case 2: b += 1\n"
        "        case _: c += 1\n"),
    "BM_WhileCount": "i = 0\nwhile i < n:\n    i += 1\n",
    "BM_ForeachSumProc": (
        "def f(l):\n    s = 0\n    for x in l:\n        s += x\n    return s\n"
        "f(l)\n"),
    "BM_WhileCountProc": (
        "def g(n):\n    i = 0\n    while i < n:\n        i += 1\n"
        "g(n)\n"),
}

LUA = {
    "BM_ForeachSum": "local s = 0 for _, x in ipairs(l) do s = s + x end",
    "BM_LmapCopy": "local m = {} for k, x in ipairs(l) do m[k] = x end",
    "BM_SwitchDispatch": (
        "local a, b, c = 0, 0, 0 for _, x in ipairs(l) do "
        "if x == 1 then a = a + 1 elseif x == 2 then b = b + 1 "
        "else c = c + 1 end end"),
    "BM_WhileCount": "local i = 0 while i < n do i = i + 1 end",
    "BM_ForeachSumProc": (
        "local function f(l) local s = 0 for _, x in ipairs(l) do s = s + x "
        "end return s end f(l)"),
    "BM_WhileCountProc": (
        "local function g(n) local i = 0 while i < n do i = i + 1 end end g(n)"),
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
