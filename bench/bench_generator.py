import time
def gen():
    i = 0
    while True:
        i += 1
        yield i
g = gen()
t0 = time.perf_counter()
for n in range(1000000):
    next(g)
print("python", time.perf_counter() - t0)
