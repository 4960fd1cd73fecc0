#!/usr/bin/env python3
"""The colour-space tables from their definitions, and reference values from
the full-range BT.601 (JFIF) formulas, written to colour.txt:

    table NAME v0 ... v255             the 15 tables
    rgb R G B : Y U V                  forward, U and V offset by 128
    yuv Y U V : R G B                  inverse, unclamped
"""
import os

BYTES = [('yuv_yr', 0.299), ('yuv_yg', 0.587), ('yuv_yb', 0.114), ('yuv_ur', -0.169), ('yuv_ug', -0.331),
         ('yuv_ub', 0.5), ('yuv_vr', 0.5), ('yuv_vg', -0.419), ('yuv_vb', -0.081)]
INTS = [('yuv_ru', -0.0009267), ('yuv_rv', 1.4016868), ('yuv_gu', -0.3436954), ('yuv_gv', -0.714169),
        ('yuv_bu', 1.7721604), ('yuv_bv', 0.0009902)]

out = []
for name, k in BYTES:
    out.append('table %s %s' % (name, ' '.join(str(int(i * k) & 255) for i in range(256))))
for name, k in INTS:
    out.append('table %s %s' % (name, ' '.join(str(int((i - 128) * k)) for i in range(256))))
grid = list(range(0, 256, 17))
for r in grid:
    for g in grid:
        for b in grid:
            y = 0.299 * r + 0.587 * g + 0.114 * b
            u = -0.168736 * r - 0.331264 * g + 0.5 * b + 128
            v = 0.5 * r - 0.418688 * g - 0.081312 * b + 128
            out.append('rgb %d %d %d : %.4f %.4f %.4f' % (r, g, b, y, u, v))
for y in grid:
    for u in grid:
        for v in grid:
            out.append('yuv %d %d %d : %.4f %.4f %.4f' % (y, u, v, y + 1.402 * (v - 128),
                                                        y - 0.344136 * (u - 128) - 0.714136 * (v - 128),
                                                        y + 1.772 * (u - 128)))
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'colour.txt'), 'w') as f:
    f.write('\n'.join(out) + '\n')
