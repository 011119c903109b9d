# Big integers: factorial and powers beyond 64 bits, digit sums.
def run():
    f = 1
    for i in range(2, 801):
        f = f * i
    t = str(f)
    s = 0
    for d in t:
        s += int(d)
    p = 3 ** 500 + 7 ** 300
    m = p % 1000000007
    return "%d %d %d" % (len(t), s, m)
print(run())
