#!/usr/bin/env python3
"""Reference scalings by ImageMagick (`convert -scale WxH!`, a box average):
an opaque 37x29 colour picture (smooth gradients with some texture) and a
grey picture used as the alpha channel, scaled up and down at odd ratios.
Writes source.ppm, alpha.pgm and, for each size, WxH.ppm and WxH.pgm."""
import math
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 37, 29
SIZES = [(11, 7), (25, 19), (53, 41), (100, 77), (37, 13), (12, 29)]


def picture():
    rgb, grey = bytearray(), bytearray()
    for y in range(H):
        for x in range(W):
            r = int(127.5 + 127.5 * math.sin(x / 6.0 + y / 11.0))
            g = int(255 * x / (W - 1))
            b = int(127.5 + 127.5 * math.cos((x * y) / 90.0))
            rgb += bytes((r, g, b))
            grey.append(int(255 * y / (H - 1)) ^ (x & 8) * 4)
    return rgb, grey


rgb, grey = picture()
with open(os.path.join(HERE, 'source.ppm'), 'wb') as f:
    f.write(b'P6\n%d %d\n255\n' % (W, H) + bytes(rgb))
with open(os.path.join(HERE, 'alpha.pgm'), 'wb') as f:
    f.write(b'P5\n%d %d\n255\n' % (W, H) + bytes(grey))
for w, h in SIZES:
    for src, ext in (('source.ppm', 'ppm'), ('alpha.pgm', 'pgm')):
        subprocess.run(['convert', os.path.join(HERE, src), '-scale', '%dx%d!' % (w, h),
                        os.path.join(HERE, '%dx%d.%s' % (w, h, ext))], check=True)
