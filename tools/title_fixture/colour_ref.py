#!/usr/bin/env python3
"""Float32 reference of the two colour maps of the recolouring engine.

Writes, for every RGB565 colour, the result of each fixed style 0..4 and of
each attribute pair (source, target) with source != target, in source-major
order: 35 maps of 65,536 little-endian u16, each followed by 65,536 bytes of
rounding flags (bit c set: channel c, red green blue, lies within 1e-5 of a
rounding step). Usage: colour_ref.py OUT
"""
import sys

import numpy as np

f = np.float32


def clamp(x):
    return np.clip(x, f(0), f(1)).astype(np.float32)


def smooth(e0, e1, x):
    d = f(e1) - f(e0)
    t = clamp((x - f(e0)) / d)
    return (t * t * (f(3) - f(2) * t)).astype(np.float32)


def analyse(c):
    r = ((c >> 11) & 31).astype(np.float32) / f(31)
    g = ((c >> 5) & 63).astype(np.float32) / f(63)
    b = (c & 31).astype(np.float32) / f(31)
    mx = np.maximum(r, np.maximum(g, b))
    mn = np.minimum(r, np.minimum(g, b))
    d = mx - mn
    s = np.where(mx > f(1e-6), d / np.where(mx > 0, mx, f(1)), f(0)).astype(np.float32)
    dd = np.where(d > f(1e-6), d, f(1)).astype(np.float32)
    hr = f(60) * np.fmod((g - b) / dd, f(6))
    hg = f(60) * ((b - r) / dd + f(2))
    hb = f(60) * ((r - g) / dd + f(4))
    h = np.where(mx == r, hr, np.where(mx == g, hg, hb)).astype(np.float32)
    h = np.where(h < 0, h + f(360), h)
    h = np.where(d > f(1e-6), h, f(0)).astype(np.float32)
    return r, g, b, h, s, mx


def hsv_rgb(hue, s, v):
    hue = np.broadcast_to(np.asarray(hue, np.float32), s.shape).astype(np.float32)
    h = np.fmod(hue, f(360))
    h = np.where(h < 0, h + f(360), h).astype(np.float32)
    c = s * v
    x = c * (f(1) - np.abs(np.fmod(h / f(60), f(2)) - f(1)))
    m = v - c
    z = np.zeros_like(c)
    sel = [h < 60, h < 120, h < 180, h < 240, h < 300]
    rr = np.select(sel, [c, x, z, z, x], c)
    gg = np.select(sel, [x, c, c, x, z], z)
    bb = np.select(sel, [z, z, x, c, c], x)
    return (rr + m).astype(np.float32), (gg + m).astype(np.float32), (bb + m).astype(np.float32)


def shift(hue, s, v):
    return hsv_rgb(hue, clamp(s), clamp(v))


def quant(x, scale):
    y = np.minimum(x, f(1)) * f(scale) + f(0.5)
    q = np.where(x < 0, 0, np.floor(y)).astype(np.int64)
    near = (x >= 0) & (np.abs(y - np.round(y)) < f(1e-5) * f(scale))
    return q, near


def pack(rgb):
    r, nr = quant(rgb[0], 31)
    g, ng = quant(rgb[1], 63)
    b, nb = quant(rgb[2], 31)
    return (r << 11 | g << 5 | b).astype(np.uint16), (nr | ng << 1 | nb << 2).astype(np.uint8)


def choose(cases, default, c):
    """cases: list of (mask, (r, g, b) or None for 'unchanged'); first match wins."""
    out = [np.array(x, copy=True) for x in default]
    unchanged = np.zeros(c.shape, bool)
    taken = np.zeros(c.shape, bool)
    for mask, rgb in cases:
        m = mask & ~taken
        if rgb is None:
            unchanged |= m
        else:
            for i in range(3):
                out[i] = np.where(m, rgb[i], out[i]).astype(np.float32)
        taken |= m
    return out, unchanged


def style_map(c, style):
    r, g, b, H, S, V = analyse(c)
    green = (S >= f(0.06)) & (H >= 55) & (H <= 205)
    red = (S >= f(0.12)) & ((H < 45) | (H >= 325))
    k = np.minimum(V * f(0.46), f(1))
    grey = (clamp(f(0.95) * k), clamp(f(0.86) * k), clamp(f(1.06) * k))
    ident = (r, g, b)
    if style == 0:
        t = smooth(75, 165, H)
        gr = shift(f(198) + f(22) * t, S * (f(1.16) + f(0.14) * t), V * (f(0.98) + f(0.04) * t))
        rd = shift(np.where(V > f(0.55), f(46), f(192)), np.minimum(S * f(0.95), f(1)), V)
        other = (np.minimum(r * f(0.94), f(1)), np.minimum(g * f(0.98), f(1)), np.minimum(b * f(1.03), f(1)))
        rgb, keep = choose([(green, gr), (red, rd)], other, c)
    elif style == 1:
        m = smooth(0.42, 0.78, V)
        t = smooth(130, 175, H)
        gr = shift(f(270) + f(8) * m + f(24) * t, S * (f(0.35) + f(0.55) * m + f(0.25) * t),
                   V * (f(0.38) + f(0.26) * m + f(0.12) * t))
        rd = shift(np.full_like(S, f(312)), np.minimum(np.maximum(S, f(0.7)), f(1)), np.minimum(V * f(0.95), f(1)))
        rgb, keep = choose([(green, gr), (red, rd)], grey, c)
    elif style == 2:
        t = smooth(185, 225, H)
        sh = shift(f(122) + f(38) * t, S * (f(0.94) - f(0.06) * t), V * (f(1.02) - f(0.10) * t))
        rgb, keep = choose([((S >= f(0.08)) & (H >= 155) & (H <= 265), sh)], ident, c)
        keep = keep | ~((S >= f(0.08)) & (H >= 155) & (H <= 265))
    elif style == 3:
        a = (S < f(0.08)) | ((H >= 90) & (H <= 165))
        b1 = (V > f(0.45)) & (H >= 46) & (H < 90)
        s1 = shift(np.full_like(S, f(46)), np.minimum(S * f(0.95), f(1)), np.minimum(V * f(1.04), f(1)))
        m = smooth(0.42, 0.82, V)
        c2 = (H < 55) | (H >= 340)
        s2 = shift(f(222) - f(20) * m, np.maximum(S * f(1.18), f(0.55) * m), V * (f(1.28) + f(0.12) * m))
        rgb, keep = choose([(a, None), (b1, s1), (c2, s2)], ident, c)
        keep = keep | ~(a | b1 | c2)
    else:
        tv = smooth(0.45, 0.82, V)
        ts = smooth(0.35, 0.72, S)
        sh = shift(f(272) + f(26) * ts, S * (f(0.35) + f(0.5) * ts + f(0.15) * tv),
                   V * (f(0.4) + f(0.24) * tv + f(0.14) * ts))
        rgb, keep = choose([(S < f(0.06), grey), (~((H < 70) | (H >= 335)), None)], sh, c)
    out, near = pack(rgb)
    dark = V < f(0.07)
    keep = keep | dark
    return np.where(keep, c, out).astype(np.uint16), np.where(keep, 0, near).astype(np.uint8)


FI, WA, EA, LI, DA, WI = range(6)


def main_rgb(dst, v, o):
    u = smooth(0.38, 0.86, v)
    if dst == FI:
        return shift(f(358) + f(10) * u, o * f(1.06), v * f(0.94))
    if dst == WA:
        return shift(f(216) - f(20) * u, o * f(1.15), v * f(0.92))
    if dst == EA:
        return shift(f(27) + f(8) * u, o * f(0.78), v * f(0.96))
    if dst == LI:
        return shift(np.full_like(v, f(202)), f(0.18) - f(0.06) * u, f(0.86) * np.power(v, f(0.62)))
    if dst == DA:
        g = smooth(0.62, 0.92, v)
        return shift(f(264) + f(14) * g, f(0.14) + f(0.44) * g, f(0.3) * v + f(0.32) * g)
    return shift(f(150) + f(26) * u, o * f(0.96), v * f(0.94))


def accent_rgb(dst, v, S):
    table = {FI: (32, 0.74), WA: (183, 0.78), EA: (38, 0.62), LI: (50, 0.68), DA: (268, 0.58), WI: (176, 0.66)}
    h, smin = table[dst]
    if dst in (FI, WA, WI):
        val = v * f(1.02)
    elif dst == EA:
        val = v
    elif dst == LI:
        val = f(0.88) * np.power(v, f(0.7))
    else:
        val = f(0.28) + f(0.52) * v
    return shift(np.full_like(v, f(h)), np.maximum(S, f(smin)), val)


def neutral_rgb(dst, r, g, b, S, V):
    if dst == DA:
        k = np.minimum(V * f(0.36), f(1))
        n = (clamp(f(0.94) * k), clamp(f(0.88) * k), clamp(f(1.06) * k))
    elif dst == LI:
        k = clamp(f(0.86) * np.power(V, f(0.68)))
        n = (clamp(f(0.95) * k), clamp(f(0.98) * k), clamp(f(1.02) * k))
    else:
        return (r, g, b)
    low = S < f(0.25)
    return tuple(np.where(low, n[i], (r, g, b)[i]).astype(np.float32) for i in range(3))


def attr_map(c, src, dst):
    r, g, b, H, S, V = analyse(c)
    floor0 = f(0.015) if src == DA else f(0.04)
    q = smooth(0.015, 0.055, V) if src == DA else smooth(0.04, 0.13, V)
    green_keep = (V >= f(0.25)) & (src != WI) & (S >= f(0.42)) & (H >= 108) & (H <= 155)
    o0 = np.minimum(np.maximum(S, f(0.56)), f(1))
    neu = neutral_rgb(dst, r, g, b, S, V)

    def ob(x):
        return clamp(f(0.62) + f(0.2) * smooth(0.16, 0.75, x))

    if src == FI:
        cases = [((S >= f(0.16)) & ((H < 20) | (H >= 332)), main_rgb(dst, V, o0)),
                 ((V >= f(0.25)) & (S >= f(0.28)) & (H >= 20) & (H <= 66), None)]
        default = neu
    elif src in (WA, WI):
        if src == WA:
            m1 = (S >= f(0.14)) & (H >= 155) & (H <= 315)
            k1 = (V >= f(0.28)) & (S >= f(0.28)) & (H >= 22) & (H <= 66)
            ac = (H < 22) | (H >= 320)
        else:
            m1 = (S >= f(0.12)) & (H >= 72) & (H <= 204)
            k1 = (V >= f(0.28)) & (S >= f(0.28)) & (H >= 22) & (H <= 68)
            ac = (H < 22) | (H >= 325)
        cases = [(m1, main_rgb(dst, V, o0)), (k1, None), (S < f(0.24), neu), (ac, accent_rgb(dst, V, S))]
        default = neu
    elif src == EA:
        cases = [((V >= f(0.72)) & (S >= f(0.54)) & (H >= 40) & (H <= 56), None), (S < f(0.12), neu),
                 ((H < 108) | (H >= 338), main_rgb(dst, V, o0))]
        default = neu
    elif src == LI:
        bb = clamp(f(0.94) * np.power(V, f(1.08)))
        cases = [((V >= f(0.28)) & (S >= f(0.26)) & (H >= 30) & (H <= 68), None),
                 ((S >= f(0.28)) & ((H >= 285) | (H < 28)), accent_rgb(dst, bb, S))]
        default = main_rgb(dst, bb, ob(bb))
    else:
        bb = clamp(f(0.86) * np.power(V, f(0.62)) + f(0.14) * smooth(0.015, 0.08, V))
        cases = [((V >= f(0.28)) & (S >= f(0.3)) & (H >= 32) & (H <= 66), None),
                 ((S >= f(0.3)) & (V >= f(0.18)) & ((H < 20) | (H >= 305)), accent_rgb(dst, bb, S))]
        default = main_rgb(dst, bb, ob(bb))
    n, keep = choose(cases, default, c)
    blend = [(ch + (nn - ch) * q).astype(np.float32) for ch, nn in zip((r, g, b), n)]
    out, near = pack(blend)
    keep = keep | (V <= floor0) | green_keep
    return np.where(keep, c, out).astype(np.uint16), np.where(keep, 0, near).astype(np.uint8)


def main():
    c = np.arange(65536, dtype=np.int64)
    with np.errstate(all="ignore"), open(sys.argv[1], "wb") as out:
        for style in range(5):
            v, near = style_map(c, style)
            out.write(v.astype("<u2").tobytes())
            out.write(near.tobytes())
        for src in range(6):
            for dst in range(6):
                if src != dst:
                    v, near = attr_map(c, src, dst)
                    out.write(v.astype("<u2").tobytes())
                    out.write(near.tobytes())


if __name__ == "__main__":
    main()
