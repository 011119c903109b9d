# String building and string commands: append, length, index, first, range, map.
def run():
    parts = []
    letters = "abcdefghij"
    s = ""
    for i in range(20000):
        s += letters[i % 10]
        if i % 7 == 0:
            s += " "
    n = len(s)
    count = 0
    pos = 0
    while True:
        pos = s.find("cd", pos)
        if pos < 0:
            break
        count += 1
        pos += 1
    up = s[0:30].upper()
    mapped = s[0:30].replace("a", "1").replace("b", "2")
    total = 0
    for i in range(0, n, 3):
        if s[i] == "e":
            total += 1
    return "%d %d %d %s %s" % (n, count, total, up, mapped)
print(run())
