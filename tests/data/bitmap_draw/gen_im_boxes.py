#!/usr/bin/env python3
"""Filled rectangles drawn by ImageMagick (`convert -size WxH xc:black
-fill white +antialias -draw "rectangle x0,y0 x1,y1"`, corners inclusive)
for random boxes, clipped ones included, written in the format of
draw_vectors.txt to im_boxes.txt."""
import os
import random
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
r = random.Random(7)
out = []
for _ in range(40):
    w, h = r.randrange(1, 41), r.randrange(1, 41)
    x, y = r.randrange(-10, w), r.randrange(-10, h)
    bw, bh = r.randrange(1, 40), r.randrange(1, 40)
    pgm = subprocess.run(['convert', '-size', '%dx%d' % (w, h), 'xc:black', '-fill', 'white', '+antialias',
                          '-draw', 'rectangle %d,%d %d,%d' % (x, y, x + bw - 1, y + bh - 1), '-depth', '8',
                          'gray:-'], capture_output=True, check=True).stdout
    rows = []
    for j in range(h):
        row = ['#' if pgm[j * w + i] > 127 else '.' for i in range(w)]
        s, i = '', 0
        while i < w:
            k = i
            while k < w and row[k] == row[i]:
                k += 1
            s += '%d%s' % (k - i, row[i])
            i = k
        rows.append(s)
    out.append('boxf %d %d %d %d %d %d : %s' % (w, h, x, y, bw, bh, '/'.join(rows)))
with open(os.path.join(HERE, 'im_boxes.txt'), 'w') as f:
    f.write('\n'.join(out) + '\n')
