#!/usr/bin/env python3
"""Python's json as the oracle for the launcher's JSON code.

  json_oracle.py parse FILE   one hex-encoded document a line; prints, a line
                              each, "fail" or "ok " and the value's canonical
                              form (below)
  json_oracle.py quote FILE   lines "INPUT_HEX OUTPUT_HEX": the output must be
                              valid UTF-8, a JSON string whose value is the
                              input with each byte that does not open a valid
                              sequence replaced by U+FFFD; prints "ok" or why

Canonical form: n, t, f; d + 16 hex digits of the double's bits (-0 as 0);
s + hex of the UTF-8 bytes + ";"; [ items ]; { (k hex ; value)* }.
"""
import json
import struct
import sys

WS = " \t\n\r"


def hexs(text):
    return text.encode("utf-8", "surrogatepass").hex()


def canon(v):
    if v is None:
        return "n"
    if v is True:
        return "t"
    if v is False:
        return "f"
    if isinstance(v, (int, float)):
        x = float(v)
        if x == 0:
            x = 0.0
        return "d" + struct.pack(">d", x).hex()
    if isinstance(v, str):
        return "s" + hexs(v) + ";"
    if isinstance(v, list) and (not v or not isinstance(v[0], tuple)):
        return "[" + "".join(canon(i) for i in v) + "]"
    raise TypeError(v)


def canon_pairs(pairs):
    return "{" + "".join("k" + hexs(k) + ";" + canon(val) for k, val in pairs) + "}"


class Obj(list):
    pass


def parse(path):
    decoder = json.JSONDecoder(object_pairs_hook=Obj, strict=False)

    def canon_any(v):
        if isinstance(v, Obj):
            return "{" + "".join("k" + hexs(k) + ";" + canon_any(val) for k, val in v) + "}"
        if isinstance(v, list):
            return "[" + "".join(canon_any(i) for i in v) + "]"
        return canon(v)

    for line in open(path):
        doc = bytes.fromhex(line.strip()).decode("utf-8", "surrogateescape")
        i = 0
        while i < len(doc) and doc[i] in WS:
            i += 1
        try:
            value, _ = decoder.raw_decode(doc, i)
        except (ValueError, RecursionError):
            print("fail")
            continue
        print("ok " + canon_any(value))


def seq_len(b, i):
    lead = b[i]
    n = 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else 4 if 0xF0 <= lead <= 0xF4 else 0
    if n == 0 or i + n > len(b):
        return 0
    if any(b[i + k] & 0xC0 != 0x80 for k in range(1, n)):
        return 0
    return n


def replaced(b):
    out = bytearray()
    i = 0
    while i < len(b):
        if b[i] < 0x80:
            out.append(b[i])
            i += 1
            continue
        n = seq_len(b, i)
        if n:
            out += b[i:i + n]
            i += n
        else:
            out += b"\xef\xbf\xbd"
            i += 1
    return out.decode("utf-8")


def quote(path):
    for line in open(path):
        src_hex, out_hex = line.split()
        src, out = bytes.fromhex(src_hex), bytes.fromhex(out_hex)
        try:
            text = out.decode("utf-8")
            value = json.loads(text)
        except ValueError as e:
            print("bad %s: %s" % (src_hex, e))
            continue
        want = replaced(src)
        print("ok" if value == want else "differs %s: %r, wanted %r" % (src_hex, value, want))


if __name__ == "__main__":
    {"parse": parse, "quote": quote}[sys.argv[1]](sys.argv[2])
