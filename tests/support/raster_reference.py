#!/usr/bin/env python3
"""raster_reference.py scene.json out.raw: an exact PICA rasteriser for test scenes.

Written from the hardware's rules, apart from the renderer it checks: window
coordinates and edge functions in fractions.Fraction (the scenes put vertices
on 1/16 steps, so every float is exact), coverage at pixel centres inclusive
on every edge, colours interpolated exactly and stored as floor(c x 255 + 1/2),
the depth test and write on a D24 buffer, blending, the alpha test and the
colour write mask. Geometry must lie inside the view volume (no clipping).
The output is the RGBA8 target as R, G, B, A bytes, window row 0 first.
"""
import json
import math
import struct
import sys
from fractions import Fraction as F


def f32(v):
    return F(struct.unpack("<f", struct.pack("<f", v))[0])


def clamp01(v):
    return min(max(v, F(0)), F(1))


def to_byte(c):
    return math.floor(clamp01(c) * 255 + F(1, 2))


def compare(func, a, b):
    return [False, True, a == b, a != b, a < b, a <= b, a > b, a >= b][func]


def factor(n, k, s, d, c):
    if n == 14:
        return F(1) if k == 3 else min(s[3], 1 - d[3])
    table = {0: F(0), 1: F(1), 2: s[k], 3: 1 - s[k], 4: d[k], 5: 1 - d[k], 6: s[3], 7: 1 - s[3],
             8: d[3], 9: 1 - d[3], 10: c[k], 11: 1 - c[k], 12: c[3], 13: 1 - c[3]}
    return table.get(n, F(1))


def blend(b, src, dst):
    const = [F(v, 255) for v in b.get("constant", [0, 0, 0, 0])]
    out = []
    for k in range(4):
        eq = b["rgb_eq"] if k < 3 else b["a_eq"]
        sf = factor(b["src_rgb"] if k < 3 else b["src_a"], k, src, dst, const)
        df = factor(b["dst_rgb"] if k < 3 else b["dst_a"], k, src, dst, const)
        s, d = src[k], dst[k]
        if eq == 1:
            v = s * sf - d * df
        elif eq == 2:
            v = d * df - s * sf
        elif eq == 3:
            v = min(s, d)
        elif eq == 4:
            v = max(s, d)
        else:
            v = s * sf + d * df
        out.append(clamp01(v))
    return out


def triangles(n, topology):
    if topology == 1:
        return [(i - 2, i - 1, i) if i % 2 == 0 else (i - 1, i - 2, i) for i in range(2, n)]
    if topology == 2:
        return [(0, i - 1, i) for i in range(2, n)]
    return [(3 * k, 3 * k + 1, 3 * k + 2) for k in range(n // 3)]


def main():
    scene = json.load(open(sys.argv[1]))
    w, h = scene["width"], scene["height"]
    colour = [list(scene.get("clear", [0, 0, 0, 0])) for _ in range(w * h)]
    depth = [scene.get("depth_clear", 0) for _ in range(w * h)]
    for draw in scene["draws"]:
        hw, hh = f32(draw["hw"]), f32(draw["hh"])
        verts = []
        for v in draw["vertices"]:
            x, y, z, vw = (f32(c) for c in v[:4])
            assert vw > 0 and -vw <= x <= vw and -vw <= y <= vw and -vw <= z <= 0
            # depth map of the flat state: scale -1, offset 0
            verts.append((((x / vw) + 1) * hw, ((y / vw) + 1) * hh, -z / vw, [clamp01(f32(c)) for c in v[4:8]]))
        dt = draw.get("depth")
        bl = draw.get("blend")
        at = draw.get("alpha_test")
        mask = draw.get("mask", 0xF)
        for (i0, i1, i2) in triangles(len(verts), draw.get("topology", 0)):
            a, b, c = verts[i0], verts[i1], verts[i2]
            # Edge functions in integers at 32 steps a pixel (vertices on 1/16
            # steps, centres on halves); the fractions only for covered pixels.
            P = [(int(v[0] * 32), int(v[1] * 32)) for v in (a, b, c)]
            assert all(v[0] * 32 == int(v[0] * 32) and v[1] * 32 == int(v[1] * 32) for v in (a, b, c))
            (ax, ay), (bx, by), (cx, cy) = P
            area = (cy - ay) * (bx - ax) - (cx - ax) * (by - ay)
            if area == 0:
                continue
            flat = a[2:] == b[2:] == c[2:]
            flat_z, flat_col = clamp01(a[2]), a[3]
            xs, ys = [a[0], b[0], c[0]], [a[1], b[1], c[1]]
            x0, x1 = max(0, math.floor(min(xs))), min(w - 1, math.ceil(max(xs)))
            y0, y1 = max(0, math.floor(min(ys))), min(h - 1, math.ceil(max(ys)))
            for py in range(y0, y1 + 1):
                for px in range(x0, x1 + 1):
                    X, Y = px * 32 + 16, py * 32 + 16
                    e0 = (bx - X) * (cy - Y) - (by - Y) * (cx - X)
                    e1 = (ay - Y) * (cx - X) - (ax - X) * (cy - Y)
                    e2 = area - e0 - e1
                    if area > 0 and (e0 < 0 or e1 < 0 or e2 < 0):
                        continue
                    if area < 0 and (e0 > 0 or e1 > 0 or e2 > 0):
                        continue
                    if flat:  # the weights sum to 1: the same values, exactly
                        z, col = flat_z, list(flat_col)
                    else:
                        w0, w1 = F(e0, area), F(e1, area)
                        w2 = 1 - w0 - w1
                        z = clamp01(w0 * a[2] + w1 * b[2] + w2 * c[2])
                        col = [clamp01(w0 * a[3][k] + w1 * b[3][k] + w2 * c[3][k]) for k in range(4)]
                    at_px = py * w + px
                    if dt and not compare(dt["func"], z, F(depth[at_px], 16777215)):
                        continue
                    if at and not compare(at["func"], to_byte(col[3]), at["ref"]):
                        continue
                    stored = [F(v, 255) for v in colour[at_px]]
                    if bl:
                        col = blend(bl, col, stored)
                    out = [to_byte(col[k]) if mask >> k & 1 else colour[at_px][k] for k in range(4)]
                    colour[at_px] = out
                    if dt and dt.get("write"):
                        depth[at_px] = math.floor(z * 16777215 + F(1, 2))
    with open(sys.argv[2], "wb") as f:
        f.write(bytes(v for px in colour for v in px))


main()
