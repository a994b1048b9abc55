#!/usr/bin/env python3
"""raster_reference.py scene.json out.raw [depth.raw]: an exact PICA rasteriser for test scenes.

Written from the hardware's rules, apart from the renderer it checks: window
coordinates and edge functions in fractions.Fraction (the scenes put vertices
on 1/16 steps, so every float is exact), coverage at pixel centres inclusive
on every edge, colours interpolated exactly and stored as floor(c x 255 + 1/2),
the depth test and write on a D24S8 buffer, the stencil test and its
operations, blending, the alpha test, fog by its table and the colour write
mask. A draw may light its fragments instead of using the vertex colour: one
directional light, diffuse and ambient only, the normal from the interpolated
quaternion (in floats, as the hardware does). Geometry must lie inside the
view volume (no clipping). The output is the RGBA8 target as R, G, B, A
bytes, window row 0 first; with a third argument the 24-bit depth buffer as
well, a little-endian 32-bit word a pixel in the same order.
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


def stencil_op(op, s, ref):
    return [s, 0, ref, min(s + 1, 255), max(s - 1, 0), ~s & 255, (s + 1) & 255, (s - 1) & 255][op]


def fog_factor(lut, d):
    sd = d * 128
    i = min(max(math.floor(sd), 0), 127)
    e = lut[i]
    diff = e & 0x1FFF
    if diff >= 0x1000:
        diff -= 0x2000
    return F((e >> 13) & 0x7FF, 2047) + (sd - i) * F(diff, 2047)


def rotate(q, v):
    def cross(a, b):
        return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]
    inner = [c + q[3] * x for c, x in zip(cross(q[:3], v), v)]
    return [x + 2 * o for x, o in zip(v, cross(q[:3], inner))]


def lit(light, q):
    ln = math.sqrt(sum(c * c for c in q))
    if ln > 0:
        q = [c / ln for c in q]
    n = rotate(q, [0.0, 0.0, 1.0])
    ld = light["dir"]
    dl = math.sqrt(sum(c * c for c in ld))
    nl = max(sum(a / dl * b for a, b in zip(ld, n)), 0.0)
    out = [light["global"][k] / 255 + light["diffuse"][k] / 255 * nl + light["ambient"][k] / 255 for k in range(3)]
    # Exact from here on: the float result as a fraction.
    return [F(min(max(c, 0.0), 1.0)) for c in out] + [F(1)]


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
    stencil = [scene.get("stencil_clear", 0) for _ in range(w * h)]
    for draw in scene["draws"]:
        hw, hh = f32(draw["hw"]), f32(draw["hh"])
        verts = []
        for v in draw["vertices"]:
            x, y, z, vw = (f32(c) for c in v[:4])
            assert vw > 0 and -vw <= x <= vw and -vw <= y <= vw and -vw <= z <= 0
            # depth map of the flat state: scale -1, offset 0
            verts.append((((x / vw) + 1) * hw, ((y / vw) + 1) * hh, -z / vw, [clamp01(f32(c)) for c in v[4:8]],
                          [float(f32(c)) for c in v[8:12]]))
        dt = draw.get("depth")
        st = draw.get("stencil")
        fog = draw.get("fog")
        light = draw.get("light")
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
            flat = a[2:4] == b[2:4] == c[2:4] and not light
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
                        if light:
                            fw = [float(w0), float(w1), float(w2)]
                            q = [fw[0] * a[4][k] + fw[1] * b[4][k] + fw[2] * c[4][k] for k in range(4)]
                            col = lit(light, q)
                    at_px = py * w + px
                    depth_ok = not dt or compare(dt["func"], z, F(depth[at_px], 16777215))
                    if not st and not depth_ok:
                        continue
                    if at and not compare(at["func"], to_byte(col[3]), at["ref"]):
                        continue
                    if fog:
                        d = 1 - z if fog.get("flip") else z
                        f = fog_factor(fog["lut"], d)
                        fc = [F(v, 255) for v in fog["colour"]]
                        if f < 0:
                            col = fc + [col[3]]
                        elif f <= 1:
                            col = [col[k] * f + fc[k] * (1 - f) for k in range(3)] + [col[3]]
                    if st:
                        sv, sm, ref, wm = stencil[at_px], st["mask"], st["ref"], st["write_mask"]
                        passed = compare(st["func"], ref & sm, sv & sm)
                        op = st["pass"] if passed and depth_ok else st["zfail"] if passed else st["fail"]
                        stencil[at_px] = (stencil_op(op, sv, ref) & wm) | (sv & ~wm & 255)
                        if not (passed and depth_ok):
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
    if len(sys.argv) > 3:
        with open(sys.argv[3], "wb") as f:
            f.write(b"".join(struct.pack("<I", v) for v in depth))


main()
