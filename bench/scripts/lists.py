# List building and sorting: lappend, lindex, llength, lsort, lrange.
def run():
    seed = 12345
    l = []
    for i in range(60000):
        seed = (seed * 1103515245 + 12345) % 2147483648
        l.append(seed % 100000)
    s = sorted(l)
    total = 0
    for x in s:
        total += x
    words = []
    for x in s[0:1000]:
        words.append("w%d" % x)
    words.sort()
    return "%d %d %d %d %s %s" % (len(s), s[0], s[-1], total, words[0], words[-1])
print(run())
