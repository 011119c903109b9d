# format and scan: numbers to text and back.
def run():
    total = 0
    fsum = 0.0
    last = ""
    for i in range(30000):
        line = "%05d:%x:%.3f:%s" % (i, i * 7, i / 8.0, "item%d" % i)
        f = line.split(":")
        a = int(f[0], 10)
        b = int(f[1], 16)
        c = float(f[2])
        d = f[3]
        total += a + b
        fsum = fsum + c
        last = line
    return "%d %.3f %s" % (total, fsum, last)
print(run())
