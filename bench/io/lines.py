# Writes 1,000,000 short lines to a file and reads them back.
import os, tempfile
path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "py-lines-%d.txt" % os.getpid())
with open(path, "w") as f:
    for i in range(1000000):
        print("line %d of the benchmark" % i, file=f)
n = total = 0
with open(path) as f:
    for line in f:
        n += 1
        total += len(line) - 1
os.remove(path)
print(n, total)
