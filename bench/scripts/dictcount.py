# Dictionaries as counters: dict incr, dict get, dict size, dict keys.
def run():
    counts = {}
    seed = 7
    for i in range(100000):
        seed = (seed * 69069 + 1) % 4294967296
        k = "k%d" % (seed % 997)
        counts[k] = counts.get(k, 0) + 1
    best = ""
    best_n = 0
    for k in sorted(counts):
        n = counts[k]
        if n > best_n:
            best_n = n
            best = k
    return "%d %s %d" % (len(counts), best, best_n)
print(run())
