#!/usr/bin/env python3
"""Random drawing cases and the pixels they must give, worked out here from
the rasterisation rules themselves (not from the C++): every single-precision
operation is rounded through struct "f" (exact for + - * / sqrt of singles),
trunc is toward zero, and line ends are clipped in exact integers.
Writes draw_vectors.txt, one case a line:

    PRIMITIVE W H ARGS... : IMAGE

IMAGE is the bitmap's rows joined by '/', run-length coded as COUNT CHAR
('.' untouched, '#' drawn, '1'/'2' the dithered colours, and for the
textured fills the texel index as a character of ALPHABET).
Polygons are given as x,y,w,u,v vertices; textures as TW TH (texel i has
value i + 1 in blue, row-major).
"""
import math
import random
import struct

ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-'


def f32(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def trunc(v, lo=-2**31, hi=2**31 - 1):
    if v != v:
        return 0
    if v >= hi + 1:
        return hi
    if v <= lo:
        return lo
    return int(v)


def trunc64(v):
    return trunc(v, -2**63, 2**63 - 1)


class Image:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.p = [['.'] * w for _ in range(h)]

    def span(self, x1, x2, y, ch='#'):
        if not 0 <= y < self.h:
            return
        x1, x2 = min(x1, x2), max(x1, x2)
        if x2 < 0 or x1 >= self.w:
            return
        for x in range(max(x1, 0), min(x2, self.w - 1) + 1):
            self.p[y][x] = ch

    def vspan(self, x, y1, y2):
        if not 0 <= x < self.w:
            return
        y1, y2 = min(y1, y2), max(y1, y2)
        if y2 < 0 or y1 >= self.h:
            return
        for y in range(max(y1, 0), min(y2, self.h - 1) + 1):
            self.p[y][x] = '#'

    def code(self):
        rows = []
        for r in self.p:
            s, i = '', 0
            while i < len(r):
                j = i
                while j < len(r) and r[j] == r[i]:
                    j += 1
                s += '%d%s' % (j - i, r[i])
                i = j
            rows.append(s)
        return '/'.join(rows)


def line(img, x1, y1, x2, y2):
    w, h = img.w, img.h
    P = [x1, y1, x2, y2]

    # An end moves onto an edge along the line, in exact integers, the
    # quotient truncated toward zero.
    def move(pa, pb, qa, qb, edge):
        n, d = (edge - P[pa]) * (P[qb] - P[pb]), P[qa] - P[pa]
        q = abs(n) // abs(d)
        P[pb] += q if (n < 0) == (d < 0) else -q
        P[pa] = edge

    for axis, edge, outside in ((0, 0, lambda v: v < 0), (0, w - 1, lambda v: v >= w),
                                (1, 0, lambda v: v < 0), (1, h - 1, lambda v: v >= h)):
        a1, b1, a2, b2 = (0, 1, 2, 3) if axis == 0 else (1, 0, 3, 2)
        if outside(P[a1]):
            if outside(P[a2]):
                return
            move(a1, b1, a2, b2, edge)
        elif outside(P[a2]):
            move(a2, b2, a1, b1, edge)
    x1, y1, x2, y2 = P
    dx, dy = x2 - x1, y2 - y1
    if abs(dx) >= abs(dy):
        (x, y), (xe, ye) = ((x1, y1), (x2, y2)) if x2 > x1 else ((x2, y2), (x1, y1))
        err = abs(dx) >> 1
        while x <= xe:
            img.p[y][x] = '#'
            err += abs(dy)
            if err > abs(dx):
                y += 1 if ye > y else -1
                err -= abs(dx)
            x += 1
    else:
        (x, y), (xe, ye) = ((x2, y2), (x1, y1)) if y2 <= y1 else ((x1, y1), (x2, y2))
        err = abs(dy) >> 1
        while y <= ye:
            img.p[y][x] = '#'
            err += abs(dx)
            if err > abs(dy):
                x += 1 if xe > x else -1
                err -= abs(dy)
            y += 1


def rows(img, y, h):
    return range(max(y, 0), min(y + h - 1, img.h - 1) + 1)


def box(img, x, y, w, h):
    if w <= 0 or h <= 0:
        return
    x2, y2 = x + w - 1, y + h - 1
    img.span(x, x2, y)
    img.span(x, x2, y2)
    img.vspan(x, y, y2)
    img.vspan(x2, y, y2)


def boxf(img, x, y, w, h):
    if w <= 0 or h <= 0:
        return
    for j in rows(img, y, h):
        img.span(x, x + w - 1, j)


def trame(img, x, y, w, h, mode):
    if w <= 0 or h <= 0:
        return
    for j in rows(img, y, h):
        odd = j & 1
        if (odd and 1 <= mode <= 3) or (not odd and mode == 2):
            c_odd, c_even = ('1', '2') if odd else ('2', '1')
            x1, x2 = max(x, 0), min(x + w - 1, img.w - 1)
            for i in range(x1, x2 + 1):
                img.p[j][i] = c_odd if i & 1 else c_even
        else:
            img.span(x, x + w - 1, j, '2' if mode <= 1 else '1')


def radii(w, h):
    return f32(f32(f32(float(w)) - f32(0.1)) * 0.5), f32(f32(f32(float(h)) - f32(0.1)) * 0.5)


def half(rx, ry, i):
    d = f32(ry - f32(float(i))) - 0.5
    a = 1.0 - d * d / f32(ry * ry)
    k = math.sqrt(a) if a >= 0 else float('nan')
    return f32(k * rx)


def circlef(img, x, y, w, h):
    if w <= 0 or h <= 0:
        return
    rx, ry = radii(w, h)
    for j in rows(img, y, h):
        hf = half(rx, ry, j - y)
        img.span(x + trunc(f32(rx - hf)), x + trunc(f32(rx + hf)), j)


def circle(img, x, y, w, h):
    if w <= 0 or h <= 0:
        return
    rx, ry = radii(w, h)
    rr = rows(img, y, h)
    if not rr:
        return
    prev = -1.0 if rr[0] == y else half(rx, ry, rr[0] - 1 - y)

    def toward(c, a):
        return c - 1 if c > a else c + 1 if c < a else c

    for j in rr:
        i = j - y
        hf = 0.0 if i == h - 1 else half(rx, ry, i)
        c, a = x + trunc(f32(rx + prev)), x + trunc(f32(rx + hf))
        img.span(toward(c, a), a, j)
        c, a = x + trunc(f32(rx - prev)), x + trunc(f32(rx - hf))
        img.span(toward(c, a), a, j)
        prev = hf


def walk(img, v, nvalues, span):
    """The edge walk; v: list of (x, y, w, u, v)."""
    n = len(v)
    top = min(range(n), key=lambda i: (v[i][1], i))
    ymax = max(p[1] for p in v)
    j0 = max(v[top][1], 0)
    if j0 > ymax or j0 >= img.h:
        return
    vals = lambda p: [f32(float(p[0]))] + [f32(c) for c in p[2:2 + nvalues - 1]]
    walkers = [dict(index=top, edge=False, end=0, value=[0.0] * nvalues, step=[0.0] * nvalues) for _ in range(2)]
    j = j0
    while j <= ymax and j < img.h:
        for side, wk in enumerate(walkers):
            d = 1 if side == 0 else n - 1
            ended = not wk['edge'] or j >= wk['end']
            if j == ymax:
                if not wk['edge'] and v[wk['index']][1] < j:
                    for _ in range(n):
                        if v[wk['index']][1] >= j:
                            break
                        wk['index'] = (wk['index'] + d) % n
                if ended:
                    wk['value'] = vals(v[wk['index']])
                    wk['index'] = (wk['index'] + d) % n
                    wk['edge'] = False
                else:
                    wk['value'] = [f32(a + b) for a, b in zip(wk['value'], wk['step'])]
            elif ended:
                for _ in range(n):
                    a = v[wk['index']]
                    nx = (wk['index'] + d) % n
                    b = v[nx]
                    wk['index'] = nx
                    if b[1] > j:
                        av, bv = vals(a), vals(b)
                        dy = f32(float(b[1] - a[1]))
                        diffs = [f32(float(b[0] - a[0]))] + [f32(bv[k] - av[k]) for k in range(1, nvalues)]
                        wk['step'] = [f32(dd / dy) for dd in diffs]
                        wk['value'] = list(av)
                        if a[1] < j:
                            wk['value'] = [f32(av[k] + f32(wk['step'][k] * f32(float(j - a[1]))))
                                           for k in range(nvalues)]
                        wk['end'] = b[1]
                        wk['edge'] = True
                        break
            else:
                wk['value'] = [f32(a + b) for a, b in zip(wk['value'], wk['step'])]
        span(j, walkers[0]['value'], walkers[1]['value'])
        j += 1


def flatpoly(img, v):
    walk(img, v, 1, lambda j, a, b: img.span(trunc(a[0]), trunc(b[0]), j))


def pos(f):
    p = trunc64(f)
    return max(-2**50, min(2**50, p))


def cdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def texpoly(img, v, tw, th, repeat, key):
    if tw <= 0 or th <= 0:
        return

    def paint(x, j, t, o):
        col, row = t >> 16, o >> 16
        if repeat:
            col, row = col % tw, row % th
        else:
            col, row = min(max(col, 0), tw - 1), min(max(row, 0), th - 1)
        texel = row * tw + col
        if texel + 1 != key:
            img.p[j][x] = ALPHABET[texel]

    def span(j, a, b):
        xa, xb = trunc(a[0]), trunc(b[0])
        if xb <= xa:
            return
        n = f32(float(xb - xa))
        dw = f32(f32(b[1] - a[1]) / n)
        dU = f32(f32(65536.0 * f32(b[2] - a[2])) / n)
        dV = f32(f32(65536.0 * f32(b[3] - a[3])) / n)
        W, U, V = a[1], f32(65536.0 * a[2]), f32(65536.0 * a[3])
        x = xa
        if xa < 0:
            W = f32(a[1] - f32(f32(float(xa)) * dw))
            U = f32(U - f32(f32(float(xa)) * dU))
            V = f32(V - f32(f32(float(xa)) * dV))
            x = 0
        left = min(xb, img.w) - x
        if left <= 0:
            return
        t, o = pos(f32(U / W)), pos(f32(V / W))
        while left >= 16:
            r = f32(1.0 / f32(W + f32(16.0 * dw)))
            t16 = pos(f32(f32(U + f32(16.0 * dU)) * r))
            o16 = pos(f32(f32(V + f32(16.0 * dV)) * r))
            U, V = f32(U + f32(16.0 * dU)), f32(V + f32(16.0 * dV))
            dt, do = (t16 - t) >> 4, (o16 - o) >> 4
            for _ in range(16):
                paint(x, j, t, o)
                x, t, o = x + 1, t + dt, o + do
            for _ in range(16):
                W = f32(W + dw)
            left -= 16
        if left > 0:
            fn = float(left)
            r = f32(1.0 / f32(W + f32(fn * dw)))
            tn = pos(f32(f32(U + f32(fn * dU)) * r))
            on = pos(f32(f32(V + f32(fn * dV)) * r))
            dt, do = cdiv(tn - t, left), cdiv(on - o, left)
            for _ in range(left):
                paint(x, j, t, o)
                x, t, o = x + 1, t + dt, o + do

    walk(img, v, 4, span)


def coord(r, far):
    if far and r.random() < 0.3:
        return r.choice([-1, 1]) * (2**30 + r.randrange(-64, 64))
    return r.randrange(-40, 61)


def main():
    r = random.Random(2026)
    out = []
    for case in range(1650):
        kind = ['line', 'box', 'boxf', 'trame', 'circle', 'circlef', 'flatpoly', 'poly', 'polybigger',
                'polycolorkey', 'polybiggercolorkey'][case % 11]
        w, h = r.randrange(1, 41), r.randrange(1, 41)
        far = case % 5 == 0
        img = Image(w, h)
        if kind == 'line':
            args = [coord(r, far) for _ in range(4)]
            line(img, *args)
        elif kind in ('box', 'boxf', 'circle', 'circlef', 'trame'):
            args = [coord(r, far), coord(r, far), r.randrange(-2, 101), r.randrange(-2, 101)]
            if far and r.random() < 0.3:
                args[2:] = [10**9, 10**9]
            if kind == 'trame':
                args.append(r.randrange(-1, 6))
                trame(img, *args)
            else:
                {'box': box, 'boxf': boxf, 'circle': circle, 'circlef': circlef}[kind](img, *args)
        else:
            n = r.randrange(3, 7)
            tw, th = r.randrange(1, 9), r.randrange(1, 9)
            verts = []
            for _ in range(n):
                wv = 1.0 if r.random() < 0.7 else r.randrange(4, 9) / 4.0
                verts.append((coord(r, far and kind == 'flatpoly'), coord(r, far and kind == 'flatpoly'), wv,
                              r.randrange(-16, 48) / 4.0, r.randrange(-16, 48) / 4.0))
            key = r.randrange(1, tw * th + 1)
            if kind == 'flatpoly':
                flatpoly(img, verts)
                args = []
            else:
                texpoly(img, verts, tw, th, 'bigger' in kind, key if 'colorkey' in kind else -1)
                args = [tw, th, key]
            args += ['%d,%d,%r,%r,%r' % p for p in verts]
        out.append('%s %d %d %s : %s' % (kind, w, h, ' '.join(map(str, args)), img.code()))
    with open(__file__.replace('gen_draw_vectors.py', 'draw_vectors.txt'), 'w') as f:
        f.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
