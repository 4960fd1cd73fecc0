#!/usr/bin/env python3
"""Writes host/host_font_system.cpp, the built-in font as "FNT0" data, from the
glyph text in scripts/font_system.txt. With --sheet FILE it also writes a PGM
sheet of all glyphs (16 per row, 2x magnified) for review.

    python3 scripts/gen_font_system.py [--sheet glyphs.pgm]
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HEIGHT = 11
LEVEL = {'.': 0, '#': 255, '+': 128}


def cell(top, rows):
    """A glyph as HEIGHT rows of coverage lists."""
    width = 7 if not rows or len(rows[0]) == 5 else len(rows[0])
    out = [[0] * width for _ in range(HEIGHT)]
    for i, row in enumerate(rows):
        if len(row) == 5:
            row = '.' + row + '.'
        if len(row) != width or top + i >= HEIGHT:
            raise ValueError('bad row %r' % row)
        out[top + i] = [LEVEL[c] for c in row]
    return out


def ink_rows(g):
    return [r for r in range(HEIGHT) if any(g[r])]


def compose(base, accent, below):
    """The base with the accent's two rows just above its ink, or from row 9."""
    g = [list(r) for r in base]
    start = 9 if below else ink_rows(base)[0] - 2
    for i in range(2):
        for c, v in enumerate(accent[i]):
            if v:
                g[start + i][c] = v
    return g


ACCENTS = {}


def load():
    plain, composed = {}, {}
    with open(os.path.join(HERE, 'font_system.txt')) as f:
        for line in f:
            if line.startswith('#'):
                continue
            parts = line.split()
            if not parts:
                continue
            name = parts[0]
            if parts[1] == '=':
                composed[int(name)] = (parts[2], parts[3])
                continue
            g = cell(int(parts[1]), parts[2:])
            if name.isdigit():
                plain[int(name)] = g
            else:
                ACCENTS[name] = g
    glyphs = dict(plain)
    for code, (base, accent) in composed.items():
        b = plain[int(base)] if base.isdigit() else ACCENTS[base]
        glyphs[code] = compose(b, ACCENTS[accent], accent == 'cedilla')
    missing = [c for c in range(32, 256) if c not in glyphs]
    if missing:
        raise SystemExit('missing glyphs %r' % missing)
    return [glyphs[c] for c in range(32, 256)]


def fnt0(glyphs):
    offsets = [0]
    for g in glyphs:
        offsets.append(offsets[-1] + len(g[0]))
    width = offsets[-1]
    data = b'FNT0' + struct.pack('<i', len(glyphs))
    data += b''.join(struct.pack('<i', o) for o in offsets)
    data += struct.pack('<ii', width, HEIGHT)
    for r in range(HEIGHT):
        data += bytes(v for g in glyphs for v in g[r])
    return data


def source(data):
    lines = ['// Written by scripts/gen_font_system.py from scripts/font_system.txt: do not edit.',
             '// The glyphs were drawn for this project; none is copied or converted from an',
             '// existing font.',
             '#include "host_font_system.h"',
             '',
             'const uint8_t font_form[%d] = {' % len(data)]
    for i in range(0, len(data), 16):
        lines.append('    ' + ' '.join('%d,' % b for b in data[i:i + 16]))
    lines.append('};')
    return '\n'.join(lines) + '\n'


def sheet(glyphs, path):
    cols, scale, cw, ch = 16, 2, 9, HEIGHT + 2
    rows = (len(glyphs) + cols - 1) // cols
    w, h = cols * cw * scale, rows * ch * scale
    img = bytearray([40] * (w * h))
    for i, g in enumerate(glyphs):
        ox, oy = (i % cols) * cw + 1, (i // cols) * ch + 1
        for y in range(HEIGHT):
            for x in range(len(g[0])):
                v = 255 - g[y][x]
                for dy in range(scale):
                    for dx in range(scale):
                        img[((oy + y) * scale + dy) * w + (ox + x) * scale + dx] = v
    with open(path, 'wb') as f:
        f.write(b'P5\n%d %d\n255\n' % (w, h) + bytes(img))


def main():
    glyphs = load()
    data = fnt0(glyphs)
    if '--sheet' in sys.argv:
        sheet(glyphs, sys.argv[sys.argv.index('--sheet') + 1])
    out = os.path.join(ROOT, 'host', 'host_font_system.cpp')
    if '--print' in sys.argv:
        sys.stdout.write(source(data))
        return
    with open(out, 'w') as f:
        f.write(source(data))


if __name__ == '__main__':
    main()
