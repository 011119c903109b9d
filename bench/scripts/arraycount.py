# Arrays as counters: incr on elements, array names, array size.
def run():
    a = {}
    seed = 11
    for i in range(100000):
        seed = (seed * 69069 + 1) % 4294967296
        k = seed % 1009
        if k in a:
            a[k] += 1
        else:
            a[k] = 1
    total = 0
    mx = 0
    for k in list(a):
        total += a[k]
        if a[k] > mx:
            mx = a[k]
    return "%d %d %d" % (len(a), total, mx)
print(run())
