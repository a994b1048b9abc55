#!/usr/bin/env python3
"""Reads binary PPM (P6) and PGM (P5) files written from their format alone.

Usage: read_pnm.py FILE...
Prints, a line per file: the magic, width, height, maximum value and the
pixel bytes in hex.
"""
import sys


def read_pnm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(data[start:at].decode("ascii"))
    at += 1  # the single blank after the maximum value
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    channels = {"P6": 3, "P5": 1}[magic]
    pixels = data[at:]
    if len(pixels) != width * height * channels:
        raise SystemExit("%s: %d pixel bytes, want %d" % (path, len(pixels), width * height * channels))
    return "%s %d %d %d %s" % (magic, width, height, maxval, pixels.hex())


def main():
    for path in sys.argv[1:]:
        print(read_pnm(path))


if __name__ == "__main__":
    main()
