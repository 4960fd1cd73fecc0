#!/usr/bin/env python3
"""Pillow's BOX resize of the same 4000x3000 RGBA data (single thread)."""
import sys
import time

from PIL import Image

budget = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
with open(sys.argv[1], 'rb') as f:
    img = Image.frombytes('RGBA', (4000, 3000), f.read())
for w, h in ((1000, 750), (1333, 1000)):
    img.resize((w, h), Image.Resampling.BOX)
    n, start = 0, time.perf_counter()
    while True:
        img.resize((w, h), Image.Resampling.BOX)
        n += 1
        t = time.perf_counter() - start
        if t >= budget:
            break
    print('scale 4000x3000 -> %dx%d  pillow %8.2f ms' % (w, h, t / n * 1e3))
