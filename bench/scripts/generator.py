# Generator resumption: a coroutine yields 1,000,000 values to its caller.
def counter(n):
    for i in range(n):
        yield i

total = 0
count = 0
for v in counter(1000000):
    total += v
    count += 1
print("%d %d" % (count, total))
