# Exceptions in loops: catch and try around failing and succeeding bodies.
def risky(i):
    if i % 3 == 0:
        raise ValueError("bad %d" % i)
    return i * 2

def run():
    ok = 0
    bad = 0
    total = 0
    for i in range(40000):
        try:
            r = risky(i)
        except ValueError:
            bad += 1
        else:
            ok += 1
            total += r
    caught = 0
    for i in range(20000):
        try:
            risky(i)
        except ValueError as e:
            caught += 1
        finally:
            total += 1
    return "%d %d %d %d" % (ok, bad, total, caught)
print(run())
