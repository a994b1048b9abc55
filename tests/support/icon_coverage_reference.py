#!/usr/bin/python3
"""Stroke coverage drawn by Cairo, for the icon rasteriser's tests.

Reads a scene (lines "size W H", "half H", "seg x0 y0 x1 y1",
"ring cx cy r", "rect cx cy w h r") and prints, for each pixel row, the
number of the pixel's 4 x 4 samples that the strokes cover: the scene is
drawn four times larger without antialiasing (Cairo then fills the pixels
whose centres lie inside), round caps and joins, line width 2 x half.
"""
import math
import sys

import cairo


def main():
    width = height = 0
    half = 1.0
    shapes = []
    with open(sys.argv[1]) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "size":
                width, height = int(words[1]), int(words[2])
            elif words[0] == "half":
                half = float(words[1])
            else:
                shapes.append((words[0], [float(w) for w in words[1:]]))
    surface = cairo.ImageSurface(cairo.FORMAT_A8, width * 4, height * 4)
    ctx = cairo.Context(surface)
    ctx.set_antialias(cairo.ANTIALIAS_NONE)
    ctx.set_tolerance(0.005)
    ctx.scale(4, 4)
    ctx.set_line_width(2 * half)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.set_line_join(cairo.LINE_JOIN_ROUND)
    ctx.set_source_rgba(0, 0, 0, 1)
    for kind, v in shapes:
        ctx.new_path()
        if kind == "seg":
            ctx.move_to(v[0], v[1])
            ctx.line_to(v[2], v[3])
        elif kind == "ring":
            ctx.arc(v[0], v[1], v[2], 0, 2 * math.pi)
            ctx.close_path()
        elif kind == "rect":
            cx, cy, w, h, r = v
            ax, ay = w / 2 - r, h / 2 - r
            ctx.arc(cx + ax, cy - ay, r, -math.pi / 2, 0)
            ctx.arc(cx + ax, cy + ay, r, 0, math.pi / 2)
            ctx.arc(cx - ax, cy + ay, r, math.pi / 2, math.pi)
            ctx.arc(cx - ax, cy - ay, r, math.pi, 3 * math.pi / 2)
            ctx.close_path()
        ctx.stroke()
    surface.flush()
    data = surface.get_data()
    stride = surface.get_stride()
    out = []
    for py in range(height):
        row = []
        for px in range(width):
            n = 0
            for i in range(4):
                base = (py * 4 + i) * stride + px * 4
                for j in range(4):
                    n += 1 if data[base + j] >= 128 else 0
            row.append(str(n))
        out.append(" ".join(row))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
