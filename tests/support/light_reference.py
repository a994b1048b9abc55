#!/usr/bin/env python3
"""Float reference of one PICA fragment-lighting scene with one light.

Arguments: px py pz directional two_sided geo0 geo1 clamp qx qy qz qw vx vy vz
dist_on bias scale. Every table holds the same ramp: entry i is min(16 i, 4095)
with a difference of +8 to the next. Tables: D0 on N.H (abs), D1 on N.V (abs,
scale 0.5), FR on V.H (abs) into both alphas, RR on L.N (signed), RG on
cos phi (abs), RB on N.V (abs, scale 2); spotlight off. Prints the primary and
secondary colours, eight numbers."""
import math
import sys


def lut(index, frac):
    entry = min(16 * index, 4095)
    return entry / 4095 + frac * 8 / 2047


def by_abs(x, two_sided):
    x = abs(x) if two_sided else max(x, 0.0)
    s = x * 256
    i = min(math.floor(s), 255)
    return lut(i, s - i)


def by_sign(x):
    s = x * 128
    i = max(-128, min(math.floor(s), 127))
    return lut(i & 0xFF, s - i)


def norm(v):
    ln = math.sqrt(sum(c * c for c in v))
    return [c / ln for c in v] if ln > 0 else list(v)


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def rotate(q, v):
    qv, w = q[:3], q[3]
    inner = [c + w * x for c, x in zip(cross(qv, v), v)]
    outer = cross(qv, inner)
    return [x + 2 * o for x, o in zip(v, outer)]


def main():
    a = [float(x) for x in sys.argv[1:]]
    pos, directional, two, geo0, geo1, clamp = a[0:3], a[3], a[4], a[5], a[6], a[7]
    q, view, dist_on, bias, scale = a[8:12], a[12:15], a[15], a[16], a[17]
    ql = math.sqrt(dot(q, q))
    if ql > 0:
        q = [c / ql for c in q]
    n = rotate(q, [0.0, 0.0, 1.0])
    t = rotate(q, [1.0, 0.0, 0.0])
    vn = norm(view)
    light = pos if directional else [p + v for p, v in zip(pos, view)]
    ln = norm(light)
    h = [x + y for x, y in zip(ln, vn)]
    hn = norm(h)
    proj = norm([hc - nc * dot(n, h) for hc, nc in zip(h, n)])
    cos_phi = dot(proj, t)
    att = 1.0
    if dist_on:
        d = bias + scale * math.sqrt(dot([p + v for p, v in zip(pos, view)], [p + v for p, v in zip(pos, view)]))
        d = min(max(d, 0.0), 1.0)
        s = d * 256
        i = min(math.floor(s), 255)
        att = lut(i, s - i)
    d0 = by_abs(dot(n, hn), two)
    d1 = by_abs(dot(n, vn), two) * 0.5
    fr = by_abs(dot(vn, hn), two)
    rr = by_sign(dot(ln, n))
    rg = by_abs(cos_phi, two)
    rb = by_abs(dot(n, vn), two) * 2
    nl = dot(ln, n)
    nl = abs(nl) if two else max(nl, 0.0)
    spec0 = [255 / 255, 128 / 255, 0.0]
    spec1 = [0.0, 64 / 255, 255 / 255]
    diffuse = [200 / 255, 100 / 255, 50 / 255]
    ambient = [10 / 255, 20 / 255, 30 / 255]
    s0 = [c * d0 for c in spec0]
    s1 = [spec1[0] * rr * d1, spec1[1] * rg * d1, spec1[2] * rb * d1]
    h2 = dot(h, h)
    g = 0.0 if h2 == 0 else min(nl / h2, 1.0)
    if geo0:
        s0 = [c * g for c in s0]
    if geo1:
        s1 = [c * g for c in s1]
    k = 0.0 if clamp and nl == 0 else att
    spec = [(x + y) * k for x, y in zip(s0, s1)]
    dif = [(dc * nl + ac) * att for dc, ac in zip(diffuse, ambient)]
    glob = 5 / 255
    c01 = lambda v: min(max(v, 0.0), 1.0)
    out = [c01(glob + x) for x in dif] + [c01(fr)] + [c01(x) for x in spec] + [c01(fr)]
    print(" ".join("%.9f" % v for v in out))


main()
