# Integer loops: nested for/while with modular arithmetic.
def run():
    s = 0
    for i in range(2000):
        j = 0
        while j < 1000:
            s = (s + i * j + 7) % 1000003
            j += 1
    return s
print(run())
