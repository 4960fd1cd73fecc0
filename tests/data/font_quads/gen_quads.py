#!/usr/bin/env python3
"""Expected GL quads of texts in the built-in font, from the layout rules
alone: glyph widths (7, 4 for code 127, 2 for 129, 141, 143, 144 and 157),
atlas lines of L = 1024 - 7 strip columns, H + 1 = 12 rows each, atlas
1024 x 32; every value rounded through single precision and stored as a
language float (lowest bit cleared). Writes quads.txt:

    TEXT-HEX ENCODING X Y RIGHT BOTTOM : WORD...   (30 words per quad)
"""
import struct

H, L, AW, AH = 11, 1017, 1024.0, 32.0


def f32(v):
    return struct.unpack('<f', struct.pack('<f', v))[0]


def word(v):
    return struct.unpack('<I', struct.pack('<f', v))[0] & ~1


def width(code):
    return 4 if code == 127 else 2 if code in (129, 141, 143, 144, 157) else 7


OFFSETS = [0]
for c in range(32, 256):
    OFFSETS.append(OFFSETS[-1] + width(c))


def codes(text, encoding):
    if encoding == 8:
        return [ord(ch) for ch in text.decode('utf-8')]
    if encoding == 16:
        if len(text) % 2:
            return []   # the table size counts no character in an odd length
        return [text[i] | text[i + 1] << 8 for i in range(0, len(text), 2)]
    return list(text)


def quads(text, encoding, x, y, right, bottom):
    out = []
    x, y, right, bottom = f32(x), f32(y), f32(right), f32(bottom)
    for c in codes(text, encoding):
        g = c - 32 if 0 <= c - 32 < 224 else 0
        s = OFFSETS[g]
        wg = float(OFFSETS[g + 1] - s)
        acol, arow = float(s % L), float((s // L) * (H + 1))
        left, r = max(x, 0.0), min(right, f32(x + wg))
        top, b = max(y, 0.0), min(bottom, f32(y + H))
        if left < r and top < b:
            vtx = [left, top, r, top, r, b, left, top, r, b, left, b]
            s0 = f32(f32(acol + (-x if x < 0 else 0.0)) / AW)
            t0 = f32(f32(arow + (-y if y < 0 else 0.0)) / AH)
            xr = f32(x + wg)
            yb = f32(y + H)
            s1 = f32(f32(f32(acol + wg) + (f32(right - xr) if right < xr else 0.0)) / AW)
            t1 = f32(f32(f32(arow + H) + (f32(bottom - yb) if bottom < yb else 0.0)) / AH)
            for i in range(6):
                out += [vtx[2 * i], vtx[2 * i + 1], 0.0]
            out += [s0, t0, s1, t0, s1, t1, s0, t0, s1, t1, s0, t1]
        x = f32(x + wg)
    return out


CASES = [
    (b'AB', 0, 10, 20, 640, 480),
    (b'\xb5', 0, 0, 0, 640, 480),
    (b'Hi!', 0, -9.5, -3.25, 12, 5),
    ('é€x'.encode('utf-8'), 8, 1, 2, 100, 100),
    (b'A\x00\x81\x00', 16, 3, 4, 50, 50),
    (b'A\x00\x81', 16, 3, 4, 50, 50),
    (b'\x7f\x81 ', 0, 1000.75, 7, 1005, 8),
]

with open(__file__.replace('gen_quads.py', 'quads.txt'), 'w') as f:
    for text, enc, x, y, right, bottom in CASES:
        q = quads(text, enc, x, y, right, bottom)
        # Vertices first, then the texture coordinates, each quad's in a row.
        n = len(q) // 30
        vt = [v for k in range(n) for v in q[30 * k:30 * k + 18]]
        tc = [v for k in range(n) for v in q[30 * k + 18:30 * k + 30]]
        f.write('%s %d %r %r %r %r : %s\n' % (text.hex() or '-', enc, x, y, right, bottom,
                                              ' '.join('%08x' % word(v) for v in vt + tc)))
