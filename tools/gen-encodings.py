#!/usr/bin/env python3
"""Generates library/encoding/NAME.enc from the host's glibc iconv tables.

Every table is read by asking iconv (through ctypes, so the C library's own
converters are used) to decode each external code and to encode each 16-bit
character; only one-to-one mappings into 16-bit characters are kept. The
output depends only on the iconv tables, so a rerun reproduces the committed
files byte for byte.

usage: gen-encodings.py [OUTDIR] [NAME ...]   (default OUTDIR: library/encoding)
"""

import ctypes
import ctypes.util
import errno
import os
import sys

libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                       ctypes.POINTER(ctypes.c_size_t),
                       ctypes.POINTER(ctypes.c_char_p),
                       ctypes.POINTER(ctypes.c_size_t)]
libc.iconv_close.argtypes = [ctypes.c_void_p]

ICONV_FAIL = ctypes.c_size_t(-1).value


class Converter:
    """One iconv descriptor; convert() resets the state before each call."""

    def __init__(self, to, frm):
        self.cd = libc.iconv_open(to.encode(), frm.encode())
        if self.cd is None or self.cd == ICONV_FAIL:
            raise SystemExit("iconv has no converter from %s to %s" % (frm, to))
        self.out = ctypes.create_string_buffer(64)

    def convert(self, data):
        """Returns the output bytes, or None when iconv rejects or wants more."""
        libc.iconv(self.cd, None, None, None, None)
        inbuf = ctypes.create_string_buffer(data, len(data))
        inptr = ctypes.c_char_p(ctypes.addressof(inbuf))
        inleft = ctypes.c_size_t(len(data))
        outptr = ctypes.c_char_p(ctypes.addressof(self.out))
        outleft = ctypes.c_size_t(len(self.out))
        r = libc.iconv(self.cd, ctypes.byref(inptr), ctypes.byref(inleft),
                       ctypes.byref(outptr), ctypes.byref(outleft))
        if r == ICONV_FAIL or inleft.value != 0:
            return None
        # Flush a shift state, if the converter has one.
        r = libc.iconv(self.cd, None, None, ctypes.byref(outptr),
                       ctypes.byref(outleft))
        if r == ICONV_FAIL:
            return None
        return self.out.raw[:len(self.out) - outleft.value]

    def incomplete(self, data):
        """True when iconv reports that data is the start of a character."""
        libc.iconv(self.cd, None, None, None, None)
        inbuf = ctypes.create_string_buffer(data, len(data))
        inptr = ctypes.c_char_p(ctypes.addressof(inbuf))
        inleft = ctypes.c_size_t(len(data))
        outptr = ctypes.c_char_p(ctypes.addressof(self.out))
        outleft = ctypes.c_size_t(len(self.out))
        r = libc.iconv(self.cd, ctypes.byref(inptr), ctypes.byref(inleft),
                       ctypes.byref(outptr), ctypes.byref(outleft))
        return r == ICONV_FAIL and ctypes.get_errno() == errno.EINVAL

    def close(self):
        libc.iconv_close(self.cd)


def one_char(utf32):
    """The single 16-bit character of a UTF-32LE result, or None."""
    if utf32 is None or len(utf32) != 4:
        return None
    ch = int.from_bytes(utf32, "little")
    if ch > 0xFFFF or 0xD800 <= ch <= 0xDFFF:
        return None
    return ch


def decode_table(charset, kind, prefix=b"", offset=0):
    """Maps external code -> character.

    kind "S": codes 0x00-0xFF are single bytes. "M": single bytes plus
    two-byte codes for the lead bytes iconv reports as incomplete. "D": the
    94x94 set reached through prefix + (code + offset) bytes in charset.
    """
    dec = Converter("UTF-32LE", charset)
    table = {}
    try:
        if kind == "D":
            for hi in range(0x21, 0x7F):
                for lo in range(0x21, 0x7F):
                    ch = one_char(dec.convert(prefix + bytes([hi + offset, lo + offset])))
                    if ch:
                        table[(hi << 8) | lo] = ch
            return table
        for b in range(256):
            ch = one_char(dec.convert(bytes([b])))
            if ch is not None and (ch or b == 0):
                table[b] = ch
            elif kind == "M" and b >= 0x80 and dec.incomplete(bytes([b])):
                for t in range(256):
                    ch = one_char(dec.convert(bytes([b, t])))
                    if ch:
                        table[(b << 8) | t] = ch
    finally:
        dec.close()
    return table


def reverse_entries(charset, kind, table, prefix=b"", offset=0):
    """Characters iconv encodes one way only (to a code that decodes to
    another character): code -> [characters]."""
    mapped = set(table.values())
    enc = Converter(charset, "UTF-32LE")
    extra = {}
    try:
        for ch in range(1, 0x10000):
            if ch in mapped or 0xD800 <= ch <= 0xDFFF:
                continue
            out = enc.convert(ch.to_bytes(4, "little"))
            if out is None:
                continue
            if kind == "D":
                if not out.startswith(prefix) or len(out) != len(prefix) + 2:
                    continue
                hi, lo = out[-2] - offset, out[-1] - offset
                if not (0x21 <= hi < 0x7F and 0x21 <= lo < 0x7F):
                    continue
                code = (hi << 8) | lo
            elif len(out) == 1:
                code = out[0]
            elif len(out) == 2 and kind == "M":
                code = (out[0] << 8) | out[1]
            else:
                continue
            if code in table:
                extra.setdefault(code, []).append(ch)
    finally:
        enc.close()
    return extra


def write_table(path, name, charset, kind, prefix=b"", offset=0):
    table = decode_table(charset, kind, prefix, offset)
    extra = reverse_entries(charset, kind, table, prefix, offset)
    inverse = {}
    for code in sorted(table):
        inverse[table[code]] = code
    fallback = inverse.get(0x3F) if kind != "D" else None
    if fallback is None:
        fallback = inverse.get(0xFF1F, 0)
    pages = sorted({code >> 8 for code in table} | ({0} if kind != "D" else set()))
    lines = ["# Encoding file: %s, %s" % (name, {"S": "single-byte", "D": "double-byte",
                                                  "M": "multi-byte"}[kind]),
             "# Generated by tools/gen-encodings.py from the iconv charset %s" % charset,
             kind,
             "%04X 0 %d" % (fallback, len(pages))]
    for page in pages:
        lines.append("%02X" % page)
        for row in range(16):
            lines.append("".join("%04X" % table.get((page << 8) | (row * 16 + col), 0)
                                 for col in range(16)))
    if extra:
        lines.append("R")
        for code in sorted(extra):
            lines.append("%04X" % code + "".join(" %04X" % ch for ch in sorted(extra[code])))
    with open(path, "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def write_escape(path, name, init, final, subtables, source):
    lines = ["# Encoding file: %s, escape-driven" % name,
             "# Sequences as used by the iconv charset %s" % source,
             "E",
             "name %s" % name,
             "init %s" % (init or "{}"),
             "final %s" % (final or "{}")]
    for sub, seq in subtables:
        lines.append("%s %s" % (sub, seq))
    with open(path, "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


# name -> (iconv charset, kind[, prefix, offset]).
TABLES = {
    "ascii": ("ASCII", "S"),
    "ebcdic": ("CP037", "S"),
    "gb1988": ("GB_1988-80", "S"),
    "tis-620": ("TIS-620", "S"),
    "koi8-r": ("KOI8-R", "S"),
    "koi8-u": ("KOI8-U", "S"),
    "macRoman": ("MACINTOSH", "S"),
    "macCentEuro": ("MAC-CENTRALEUROPE", "S"),
    "macCyrillic": ("MAC-CYRILLIC", "S"),
    "macIceland": ("MAC-IS", "S"),
    "macUkraine": ("MACUKRAINIAN", "S"),
    "shiftjis": ("SHIFT_JIS", "M"),
    "euc-jp": ("EUC-JP", "M"),
    "euc-kr": ("EUC-KR", "M"),
    "euc-cn": ("EUC-CN", "M"),
    "gb2312": ("EUC-CN", "M"),
    "big5": ("BIG5", "M"),
    "cp932": ("CP932", "M"),
    "cp936": ("CP936", "M"),
    "cp949": ("CP949", "M"),
    "jis0208": ("EUC-JP", "D", b"", 0x80),
    "jis0212": ("EUC-JP", "D", b"\x8f", 0x80),
    "ksc5601": ("EUC-KR", "D", b"", 0x80),
    "gb2312-raw": ("EUC-CN", "D", b"", 0x80),
}
for n in list(range(1, 12)) + list(range(13, 17)):
    TABLES["iso8859-%d" % n] = ("ISO-8859-%d" % n, "S")
for n in range(1250, 1259):
    TABLES["cp%d" % n] = ("CP%d" % n, "S")
for n in (437, 737, 775, 850, 852, 855, 857, 860, 861, 862, 863, 864, 865,
          866, 869, 874):
    TABLES["cp%d" % n] = ("CP%d" % n, "S")

ESCAPES = {
    "iso2022-jp": ("", "", [("ascii", r"\x1b(B"), ("jis0201", r"\x1b(J"),
                            ("jis0208", r"\x1b$B"), ("jis0208", r"\x1b$@"),
                            ("jis0212", r"\x1b$(D")], "ISO-2022-JP"),
    "iso2022-kr": (r"\x1b$)C", "", [("ascii", r"\x0f"), ("ksc5601", r"\x0e")],
                   "ISO-2022-KR"),
}


def write_jis0201(path):
    """JIS X 0201: the Roman half from its own charset, katakana from EUC-JP."""
    roman = decode_table("JIS_C6220-1969-RO", "S")
    kana = Converter("UTF-32LE", "EUC-JP")
    table = dict(roman)
    try:
        for b in range(0xA1, 0xE0):
            ch = one_char(kana.convert(bytes([0x8E, b])))
            if ch:
                table[b] = ch
    finally:
        kana.close()
    inverse = {table[c]: c for c in sorted(table)}
    lines = ["# Encoding file: jis0201, single-byte",
             "# Generated by tools/gen-encodings.py from the iconv charsets "
             "JIS_C6220-1969-RO and EUC-JP",
             "S", "%04X 0 1" % inverse.get(0x3F, 0), "00"]
    for row in range(16):
        lines.append("".join("%04X" % table.get(row * 16 + col, 0) for col in range(16)))
    with open(path, "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    outdir = argv[1] if len(argv) > 1 else os.path.join(here, "..", "library", "encoding")
    wanted = set(argv[2:])
    os.makedirs(outdir, exist_ok=True)
    for name in sorted(TABLES):
        if not wanted or name in wanted:
            spec = TABLES[name]
            write_table(os.path.join(outdir, name + ".enc"), name, *spec)
    if not wanted or "jis0201" in wanted:
        write_jis0201(os.path.join(outdir, "jis0201.enc"))
    for name in sorted(ESCAPES):
        if not wanted or name in wanted:
            write_escape(os.path.join(outdir, name + ".enc"), name, *ESCAPES[name])


if __name__ == "__main__":
    main(sys.argv)
