#!/usr/bin/env python3
"""relocate.py LIBRARY FIELD_SIZE OLD NEW: rewrites a build-time directory
kept in a fixed-size, zero-filled field of the library file (the default
script-library directory), so an installed library looks in its installed
directory and the build tree keeps using the source tree."""
import sys

def main():
    path, size, old, new = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode(), sys.argv[4].encode()
    if len(new) >= size:
        sys.exit("relocate: %s is too long for the %d-byte field" % (new.decode(), size))
    data = bytearray(open(path, "rb").read())
    field = old + b"\0" * (size - len(old))
    count = 0
    start = 0
    while True:
        i = data.find(field, start)
        if i < 0:
            break
        data[i:i + size] = new + b"\0" * (size - len(new))
        count += 1
        start = i + size
    if count == 0:
        sys.exit("relocate: no %d-byte field holding %s in %s" % (size, old.decode(), path))
    open(path, "wb").write(bytes(data))

main()
