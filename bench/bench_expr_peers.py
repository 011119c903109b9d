# The work of bench_expr in Python: prints "name milliseconds" per figure
# (best of three runs).
import time

N = 1000000


def arith(n):
    s = 0
    f = 0.0
    i = 0
    while i < n:
        s = (s + i * 3) % 1000003
        f = f * 0.5 + i / 4.0
        i += 1
    return s, f


def fact(n):
    r = 1
    i = 2
    while i <= n:
        r = r * i
        i += 1
    return r


def pow3(b, e):
    return b ** e


def best(fn, *args):
    times = []
    for _ in range(3):
        t = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t)
    return min(times) * 1000.0


print("arith %.3f" % best(arith, N))
print("fact %.3f" % best(fact, 2000))
print("pow %.3f" % best(pow3, 3, 100000))
