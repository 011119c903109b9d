# Powers of 3 near 3**100000 computed and converted to decimal text in
# full; prints the total digit count and the last power.
import sys
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)

total = 0
for k in range(8):
    p = str(3 ** (100000 + k))
    total += len(p)
print(total)
print(p)
