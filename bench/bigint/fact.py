# Factorial of 2000 by repeated multiplication, converted to decimal text
# each round; prints the total digit count and the last factorial.
import sys
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)

def fact(n):
    f = 1
    for i in range(2, n + 1):
        f = f * i
    return f

total = 0
for k in range(300):
    f = fact(2000)
    total += len(str(f))
print(total)
print(f)
