# The work of bench_format.cc in Python: prints "name milliseconds" lines
# (best of several runs, CPU time), read by format_peers.sh.
import random
import struct
import time


def best(fn, runs=5):
    t = float("inf")
    for _ in range(runs):
        start = time.process_time()
        fn()
        t = min(t, time.process_time() - start)
    return t * 1000.0


N = 1000000


def fmt():
    for i in range(N):
        "%d %s %.3f" % (0, "hello", 3.14159)


def scan():
    for i in range(N):
        a, b, c = "12345 hello 3.142".split()
        int(a), b, float(c)


random.seed(42)
ints = [random.randint(-2**31, 2**31 - 1) for _ in range(N)]
packer = struct.Struct("<%di" % N)
packed = packer.pack(*ints)

print("format", best(fmt))
print("scan", best(scan))
print("binary-format", best(lambda: packer.pack(*ints)))
print("binary-scan", best(lambda: list(packer.unpack(packed))))
