# A prime sieve over a list: lrepeat, lset, lindex and a word join.
def run(n):
    flags = [1] * (n + 1)
    flags[0] = 0
    flags[1] = 0
    i = 2
    while i * i <= n:
        if flags[i]:
            j = i * i
            while j <= n:
                flags[j] = 0
                j += i
        i += 1
    count = 0
    last = 0
    i = 0
    for f in flags:
        if f:
            count += 1
            last = i
        i += 1
    return "%d %d" % (count, last)
print(run(200000))
