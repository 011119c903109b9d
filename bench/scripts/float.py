# Floating-point loops: a series for pi and a small Mandelbrot count.
def series(n):
    s = 0.0
    sign = 1.0
    for k in range(n):
        s = s + sign / (2.0 * k + 1.0)
        sign = -sign
    return 4.0 * s

def mandel(size):
    count = 0
    for y in range(size):
        ci = 2.0 * y / size - 1.0
        for x in range(size):
            cr = 2.5 * x / size - 2.0
            zr = 0.0
            zi = 0.0
            i = 0
            while i < 50 and zr * zr + zi * zi < 4.0:
                t = zr * zr - zi * zi + cr
                zi = 2.0 * zr * zi + ci
                zr = t
                i += 1
            if i == 50:
                count += 1
    return count
print("%.9f" % series(1000000))
print(mandel(200))
