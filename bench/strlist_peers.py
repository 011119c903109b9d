# The work of bench_strlist.cc in Python: prints "name milliseconds" lines
# (best of several runs), read by strlist_peers.sh.
import bisect
import random
import time


def best(fn, runs=5):
    t = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - start)
    return t * 1000.0


random.seed(42)
ints = [random.randint(-1000000000, 1000000000) for _ in range(1000000)]
letters = "abcdefghijklmnopqrstuvwxyz"
strings = ["".join(random.choice(letters) for _ in range(random.randint(4, 16)))
           for _ in range(1000000)]
words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta",
         "theta", "iota", "kappa", "lambda", "mu"]
parts = []
size = 0
while size < 10 * 1024 * 1024:
    w = words[random.randrange(12)]
    parts.append(w)
    size += len(w) + 1
text = " ".join(parts) + " needle"
pairs = [("alpha", "A"), ("beta", "B"), ("gamma", "G"), ("delta", "D"),
         ("epsilon", "E"), ("zeta", "Z"), ("theta", "T"), ("iota", "I"),
         ("kappa", "K"), ("lambda", "L")]
wtext = " ".join("w%d" % (i % 1000) for i in range(1000000))
sorted_list = list(range(0, 2000000, 2))
patterns = [random.randrange(2000000) for _ in range(1000)]


def replace_chain():
    s = text
    for k, v in pairs:
        s = s.replace(k, v)
    return s


def split_join():
    return " ".join(wtext.split(" "))


def searches():
    for p in patterns:
        bisect.bisect_left(sorted_list, p)


print("lsort-integer %.3f" % best(lambda: sorted(ints)))
print("lsort-strings %.3f" % best(lambda: sorted(strings)))
print("string-map %.3f" % best(replace_chain))
print("split-join %.3f" % best(split_join))
print("string-first %.3f" % best(lambda: text.find("needle")))
print("lsearch-sorted %.3f" % best(searches))
