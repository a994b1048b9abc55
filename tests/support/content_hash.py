#!/usr/bin/env python3
"""The renderer's 64-bit content hash, written from its algorithm alone.

Usage: content_hash.py DATA RANGES
DATA is a binary file; RANGES has one "offset length" pair a line. Prints one
hash a line, as 16 hex digits.
"""
import struct
import sys

M = (1 << 64) - 1
P = 0x100000001B3
K0, K1, K2, K3 = 0x9E3779B97F4A7C15, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x27D4EB2F165667C5


def content_hash(data):
    n = len(data)
    lanes = [n ^ K0, K1, K2, K3]
    whole = n - n % 32
    for at in range(0, whole, 32):
        words = struct.unpack_from("<4Q", data, at)
        for i in range(4):
            v = ((lanes[i] ^ words[i]) * P) & M
            lanes[i] = v ^ (v >> 29)
    a, b, c, d = lanes
    h = a ^ ((b * K0) & M) ^ ((c * K1) & M) ^ ((d * K2) & M)
    for byte in data[whole:]:
        h = ((h ^ byte) * P) & M
    return h


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    out = []
    with open(sys.argv[2]) as f:
        for line in f:
            if not line.strip():
                continue
            offset, length = (int(x) for x in line.split())
            out.append("%016x" % content_hash(data[offset:offset + length]))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
