# switch-based tokenizing of a generated arithmetic text.
def run():
    text = "x1 = (alpha + 42) * beta7 - 3;\n" * 800
    n = len(text)
    idents = numbers = ops = other = 0
    i = 0
    while i < n:
        c = text[i]
        if "a" <= c <= "z":
            idents += 1
            i += 1
            while i < n and text[i].isalnum():
                i += 1
            continue
        elif "0" <= c <= "9":
            numbers += 1
            i += 1
            while i < n and text[i].isdigit():
                i += 1
            continue
        elif c in "+-*=()":
            ops += 1
        elif c == " " or c == "\n":
            pass
        else:
            other += 1
        i += 1
    return "%d %d %d %d" % (idents, numbers, ops, other)
print(run())
